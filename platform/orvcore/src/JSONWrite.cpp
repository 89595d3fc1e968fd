// Serialising JSON values to compact UTF-8 text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <cxxabi.h>

#include <simdjson.h>

#include "HeldKind.h"
#include "Utf8Sequence.h"
#include "orvcore/JSON.h"

namespace orvcore {
namespace serialization {
namespace {

// The readable name of a held type, for error texts.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// Appends to a string. Reserve makes room ahead (growing by doubling) and
// PutReserved then writes without a check; nothing is zero-filled, so a large
// value costs only the pages its text takes.
class TextWriter {
 public:
  TextWriter() { mText.reserve(256); }

  void Reserve(std::size_t count) {
    const std::size_t needed = mText.size() + count;
    if (needed > mText.capacity()) {
      mText.reserve(std::max(needed, 2 * mText.capacity()));
    }
  }
  // Only after Reserve.
  void PutReserved(char c) { mText.push_back(c); }
  void PutReserved(const char* text, std::size_t count) { mText.append(text, count); }
  void Put(char c) {
    Reserve(1);
    PutReserved(c);
  }
  void Put(const char* text, std::size_t count) {
    Reserve(count);
    PutReserved(text, count);
  }
  template <std::size_t N>
  void PutLiteral(const char (&text)[N]) {
    Put(text, N - 1);
  }

  Utf8String Finish() { return std::move(mText); }

 private:
  std::string mText;
};

const char kHex[] = "0123456789abcdef";

// 0: written as is; otherwise the letter of a short escape, 'u' for \u00XX,
// or 'v' for the lead of a multi-byte sequence, which is checked.
const char* EscapeTable() {
  static const char* table = [] {
    static char codes[256] = {};
    for (int c = 0; c < 0x20; ++c) {
      codes[c] = 'u';
    }
    for (int c = 0x80; c < 0x100; ++c) {
      codes[c] = 'v';
    }
    codes[static_cast<unsigned char>('"')] = '"';
    codes[static_cast<unsigned char>('\\')] = '\\';
    codes[static_cast<unsigned char>('\n')] = 'n';
    codes[static_cast<unsigned char>('\r')] = 'r';
    codes[static_cast<unsigned char>('\t')] = 't';
    codes[static_cast<unsigned char>('\b')] = 'b';
    codes[static_cast<unsigned char>('\f')] = 'f';
    return codes;
  }();
  return table;
}

// True when one of the 8 bytes in word is a control character, '"' or '\\'.
bool NeedsEscape(std::uint64_t word) {
  const std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t highs = 0x8080808080808080ull;
  const auto hasZero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const bool control = ((word - 0x20 * ones) & ~word & highs) != 0;
  return control || hasZero(word ^ (0x22 * ones)) || hasZero(word ^ (0x5C * ones));
}

// Text already known to be valid UTF-8: only escapes to write, found eight
// bytes at a time.
void WriteValidString(const char* run, const char* const end, TextWriter& out) {
  static const char* const escapes = EscapeTable();
  const char* p = run;
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (!NeedsEscape(word)) {
        p += 8;
        continue;
      }
    }
    const char escape = escapes[static_cast<unsigned char>(*p)];
    if (escape == 0 || escape == 'v') {
      ++p;
      continue;
    }
    out.PutReserved(run, static_cast<std::size_t>(p - run));
    if (escape == 'u') {
      const unsigned char c = static_cast<unsigned char>(*p);
      const char sequence[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.Put(sequence, sizeof sequence);
    } else {
      const char sequence[2] = {'\\', escape};
      out.Put(sequence, sizeof sequence);
    }
    run = ++p;
  }
  out.PutReserved(run, static_cast<std::size_t>(end - run));
}

// Valid UTF-8 is written as it is; an ill-formed sequence as \ufffd (one per
// maximal subpart, as the converters do), so that the text is always valid
// JSON that a peer can parse.
void WriteString(const Utf8String& text, TextWriter& out) {
  static const char* const escapes = EscapeTable();
  // Room for the text as it is and what usually follows it (a large value
  // then needs no second buffer); escapes reserve their own.
  out.Reserve(text.size() + 64);
  out.PutReserved('"');
  if (simdjson::validate_utf8(text.data(), text.size())) {
    WriteValidString(text.data(), text.data() + text.size(), out);
    out.PutReserved('"');
    return;
  }
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const char escape = escapes[static_cast<unsigned char>(*p)];
    if (escape == 0) {
      continue;
    }
    if (escape == 'v') {
      const detail::Utf8Sequence sequence = detail::ReadUtf8Sequence(
          reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (sequence.mValid) {
        p += sequence.mLength - 1;
        continue;
      }
      out.PutReserved(run, static_cast<std::size_t>(p - run));
      out.Put("\\ufffd", 6);
      p += sequence.mLength - 1;
      run = p + 1;
      continue;
    }
    out.PutReserved(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (escape == 'u') {
      const unsigned char c = static_cast<unsigned char>(*p);
      const char sequence[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.Put(sequence, sizeof sequence);
    } else {
      const char sequence[2] = {'\\', escape};
      out.Put(sequence, sizeof sequence);
    }
  }
  out.PutReserved(run, static_cast<std::size_t>(end - run));
  out.PutReserved('"');
}

template <class Integer>
void WriteInteger(Integer value, TextWriter& out) {
  char digits[24];
  out.Put(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// Shortest text that reads back as the same double. An integral value keeps a
// ".0" so that it reads back as a double, not an integer. JSON has no NaN or
// infinity: those are written as null.
void WriteDouble(double value, TextWriter& out) {
  if (!std::isfinite(value)) {
    out.PutLiteral("null");
    return;
  }
  char digits[40];
  char* const end = std::to_chars(digits, digits + 38, value).ptr;
  const bool plain = std::find_if(digits, end, [](char c) { return c == '.' || c == 'e'; }) == end;
  if (plain) {
    *end = '.';
    end[1] = '0';
  }
  out.Put(digits, static_cast<std::size_t>(end - digits) + (plain ? 2 : 0));
}

void WriteAny(const boost::any& value, TextWriter& out);

void WriteValue(const JSONValue& value, TextWriter& out) {
  if (!value) {
    // An absent element or member has no text of its own; null is nearest.
    out.PutLiteral("null");
    return;
  }
  WriteAny(*value, out);
}

void WriteAny(const boost::any& value, TextWriter& out) {
  switch (detail::KindOf(value)) {
    case detail::HeldKind_kNull:
      out.PutLiteral("null");
      return;
    case detail::HeldKind_kString:
      WriteString(*boost::unsafe_any_cast<Utf8String>(&value), out);
      return;
    case detail::HeldKind_kInt:
      WriteInteger(*boost::unsafe_any_cast<std::int64_t>(&value), out);
      return;
    case detail::HeldKind_kObject: {
      out.Put('{');
      bool first = true;
      for (const JSONObject::value_type& member : *boost::unsafe_any_cast<JSONObject>(&value)) {
        if (!first) {
          out.Put(',');
        }
        first = false;
        WriteString(member.first, out);
        out.Put(':');
        WriteValue(member.second, out);
      }
      out.Put('}');
      return;
    }
    case detail::HeldKind_kArray: {
      out.Put('[');
      bool first = true;
      for (const JSONValue& element : *boost::unsafe_any_cast<JSONArray>(&value)) {
        if (!first) {
          out.Put(',');
        }
        first = false;
        WriteValue(element, out);
      }
      out.Put(']');
      return;
    }
    case detail::HeldKind_kBool:
      if (*boost::unsafe_any_cast<bool>(&value)) {
        out.PutLiteral("true");
      } else {
        out.PutLiteral("false");
      }
      return;
    case detail::HeldKind_kUInt:
      WriteInteger(*boost::unsafe_any_cast<std::uint64_t>(&value), out);
      return;
    case detail::HeldKind_kDouble:
      WriteDouble(*boost::unsafe_any_cast<double>(&value), out);
      return;
    case detail::HeldKind_kUnknown:
      break;
  }
  throw std::invalid_argument("GetJSONUTF8String: cannot serialise a value of type " +
                              TypeName(value.type()));
}

}  // namespace

Utf8String GetJSONUTF8String(const boost::any& value) {
  TextWriter out;
  WriteAny(value, out);
  return out.Finish();
}

}  // namespace serialization
}  // namespace orvcore
