// Serialising JSON values to compact UTF-8 text.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <cxxabi.h>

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

// Appends to a string through a raw cursor; the string grows by doubling and
// is cut to the written length at the end.
class TextWriter {
 public:
  TextWriter() : mText(256, '\0'), mNext(&mText[0]), mEnd(mNext + mText.size()) {}

  void Reserve(std::size_t count) {
    if (static_cast<std::size_t>(mEnd - mNext) < count) {
      Grow(count);
    }
  }
  // Only after Reserve.
  void PutReserved(char c) { *mNext++ = c; }
  void PutReserved(const char* text, std::size_t count) {
    std::memcpy(mNext, text, count);
    mNext += count;
  }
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
  char* Cursor() { return mNext; }
  void Advance(char* to) { mNext = to; }

  Utf8String Finish() {
    mText.resize(static_cast<std::size_t>(mNext - mText.data()));
    return std::move(mText);
  }

 private:
  void Grow(std::size_t count) {
    const std::size_t used = static_cast<std::size_t>(mNext - mText.data());
    std::size_t size = mText.size() * 2;
    while (size - used < count) {
      size *= 2;
    }
    mText.resize(size);
    mNext = &mText[0] + used;
    mEnd = &mText[0] + size;
  }

  std::string mText;
  char* mNext;
  char* mEnd;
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

// Valid UTF-8 is written as it is; an ill-formed sequence as \ufffd (one per
// maximal subpart, as the converters do), so that the text is always valid
// JSON that a peer can parse.
void WriteString(const Utf8String& text, TextWriter& out) {
  static const char* const escapes = EscapeTable();
  // The longest form: every byte as a six-character escape, plus the quotes.
  out.Reserve(text.size() * 6 + 2);
  out.PutReserved('"');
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
      out.PutReserved("\\ufffd", 6);
      p += sequence.mLength - 1;
      run = p + 1;
      continue;
    }
    out.PutReserved(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    out.PutReserved('\\');
    out.PutReserved(escape);
    if (escape == 'u') {
      const unsigned char c = static_cast<unsigned char>(*p);
      const char digits[4] = {'0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.PutReserved(digits, sizeof digits);
    }
  }
  out.PutReserved(run, static_cast<std::size_t>(end - run));
  out.PutReserved('"');
}

template <class Integer>
void WriteInteger(Integer value, TextWriter& out) {
  out.Reserve(24);
  out.Advance(std::to_chars(out.Cursor(), out.Cursor() + 24, value).ptr);
}

// Shortest text that reads back as the same double. An integral value keeps a
// ".0" so that it reads back as a double, not an integer. JSON has no NaN or
// infinity: those are written as null.
void WriteDouble(double value, TextWriter& out) {
  if (!std::isfinite(value)) {
    out.PutLiteral("null");
    return;
  }
  out.Reserve(40);
  char* const start = out.Cursor();
  char* const end = std::to_chars(start, start + 38, value).ptr;
  out.Advance(end);
  for (const char* p = start; p != end; ++p) {
    if (*p == '.' || *p == 'e') {
      return;
    }
  }
  out.PutReserved(".0", 2);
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
