#include "JSONStringCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvcore {
namespace detail {
namespace {

// Guard bytes around the output: a kernel writes none of them.
constexpr std::size_t kGuard = 64;
constexpr char kGuardByte = '\x5A';

struct Copied {
  std::size_t plain;
  bool aboveAscii;
  std::string out;  // the size bytes the kernel may write
  bool guardsKept;
};

Copied CopyWith(const CopyUnescapedKernel& kernel, const std::string& from) {
  // The input in a buffer of its own size, so that a read past it is
  // reported by the address sanitizer.
  std::vector<char> input(from.begin(), from.end());
  std::vector<char> output(from.size() + 2 * kGuard, kGuardByte);
  Copied copied{};
  copied.plain = kernel.mCopy(input.data(), input.size(), output.data() + kGuard,
                              &copied.aboveAscii);
  copied.out.assign(output.data() + kGuard, from.size());
  copied.guardsKept = true;
  for (std::size_t i = 0; i < kGuard; ++i) {
    copied.guardsKept = copied.guardsKept && output[i] == kGuardByte &&
                        output[kGuard + from.size() + i] == kGuardByte;
  }
  return copied;
}

// Every kernel this processor runs (the test names them in its output),
// the chosen one first.
TEST(JSONStringCopy, TheWidestKernelIsTheOneChosen) {
  const std::vector<CopyUnescapedKernel>& kernels = CopyUnescapedKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front().mCopy, CopyUnescaped());
  EXPECT_STREQ("bytes", kernels.back().mName);
  std::string names;
  for (const CopyUnescapedKernel& kernel : kernels)
    names += std::string(names.empty() ? "" : ", ") + kernel.mName;
  RecordProperty("kernels", names);
  std::printf("kernels: %s\n", names.c_str());
}

// One byte that needs an escape, or one above ASCII, at every place of
// plain strings of every length up to past two blocks of the widest kernel,
// and after a byte above ASCII earlier in the string.
TEST(JSONStringCopy, EveryKernelStopsAtTheFirstEscapeAndNotesBytesAboveAscii) {
  const struct {
    const char* name;
    char byte;
    bool stops;
    bool aboveAscii;
  } specials[] = {
      {"NUL", '\0', true, false},         {"control 0x1F", '\x1F', true, false},
      {"quote", '"', true, false},        {"backslash", '\\', true, false},
      {"space", ' ', false, false},       {"DEL", '\x7F', false, false},
      {"byte 0x80", '\x80', false, true}, {"byte 0xFF", '\xFF', false, true},
  };
  for (const CopyUnescapedKernel& kernel : CopyUnescapedKernels()) {
    for (const auto& special : specials) {
      for (std::size_t length = 1; length <= 200; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
          std::string from(length, 'a');
          for (std::size_t i = 0; i < length; ++i)
            from[i] = static_cast<char>('a' + i % 26);
          from[at] = special.byte;
          const Copied copied = CopyWith(kernel, from);
          const std::size_t plain = special.stops ? at : length;
          const bool ok = copied.plain == plain && copied.guardsKept &&
                          copied.out.compare(0, plain, from, 0, plain) == 0 &&
                          (!special.aboveAscii || copied.aboveAscii) &&
                          (special.aboveAscii || !copied.aboveAscii);
          if (!ok) {
            ADD_FAILURE() << kernel.mName << ": " << special.name << " at " << at << " of "
                          << length << " gave " << copied.plain << (copied.aboveAscii ? " above" : "")
                          << (copied.guardsKept ? "" : ", guard bytes written");
            break;
          }
        }
      }
    }
  }
}

// A byte above ASCII before the escape is always noted; an escape and a
// second one after it; an empty string; a flag set before the call stays.
TEST(JSONStringCopy, EveryKernelNotesAboveAsciiBeforeTheEscapeAndKeepsASetFlag) {
  for (const CopyUnescapedKernel& kernel : CopyUnescapedKernels()) {
    for (std::size_t length = 2; length <= 200; ++length) {
      for (std::size_t escape = 1; escape < length; ++escape) {
        std::string from(length, 'b');
        from[escape - 1] = '\xC3';
        from[escape] = '"';
        from[length - 1] = length - 1 == escape ? '"' : '\n';
        const Copied copied = CopyWith(kernel, from);
        if (copied.plain != escape || !copied.aboveAscii || !copied.guardsKept) {
          ADD_FAILURE() << kernel.mName << ": escape at " << escape << " of " << length;
          break;
        }
      }
    }
    bool aboveAscii = true;
    char out = kGuardByte;
    EXPECT_EQ(0u, kernel.mCopy("", 0, &out, &aboveAscii)) << kernel.mName;
    EXPECT_TRUE(aboveAscii) << kernel.mName;
    EXPECT_EQ(kGuardByte, out) << kernel.mName;
    const std::string plain(1000, 'p');
    std::string to(plain.size(), '\0');
    EXPECT_EQ(plain.size(), kernel.mCopy(plain.data(), plain.size(), &to[0], &aboveAscii));
    EXPECT_TRUE(aboveAscii) << kernel.mName;
    EXPECT_EQ(plain, to) << kernel.mName;
  }
}

// The serialiser's inline first look: no more than 16 bytes, counted as a
// kernel counts them, and only those before the escape for the flag.
TEST(JSONStringCopy, TheFirstLookCopiesAtMostSixteenBytes) {
  const CopyUnescapedKernel first16 = {"first 16", &CopyUnescapedFirst16};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string from(length, 'c');
      if (at < length)
        from[at] = '"';
      if (at > 0)
        from[at - 1] = '\xE9';
      const Copied copied = CopyWith(first16, from);
      const std::size_t plain = std::min<std::size_t>(at, 16);
      EXPECT_TRUE(copied.plain == plain && copied.guardsKept &&
                  copied.out.compare(0, plain, from, 0, plain) == 0 &&
                  copied.aboveAscii == (at > 0 && at <= 16))
          << "quote at " << at << " of " << length << " gave " << copied.plain;
    }
  }
}

}  // namespace
}  // namespace detail
}  // namespace orvcore
