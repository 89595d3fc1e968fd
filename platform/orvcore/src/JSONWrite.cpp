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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Appends to a string through a raw cursor. Only the room about to be
// written is filled (a resize zeroes what it adds), never the whole capacity,
// so that a string kept from text to text costs nothing for its size; the
// capacity grows by doubling, or at once to what a large value needs. The
// string is cut to the written length at the end.
class TextWriter {
 public:
  explicit TextWriter(std::string& text)
      : mText(text), mNext(&text[0] + text.size()), mEnd(mNext) {
    Reserve(kInitialRoom);
  }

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
  // Appends a long run in one copy, without filling its room first; room
  // for what usually follows is reserved with it, so that the next bytes do
  // not move it again.
  void PutLong(const char* text, std::size_t count) {
    mText.resize(Used());
    if (mText.capacity() < mText.size() + count + kInitialRoom) {
      mText.reserve(mText.size() + count + kInitialRoom);
    }
    mText.append(text, count);
    mNext = &mText[0] + mText.size();
    mEnd = mNext;
  }
  char* Cursor() { return mNext; }
  void Advance(char* to) { mNext = to; }
  std::size_t Used() const { return static_cast<std::size_t>(mNext - mText.data()); }
  void Finish() { mText.resize(Used()); }

 private:
  static constexpr std::size_t kInitialRoom = 256;
  static constexpr std::size_t kFillStep = 4096;

  void Grow(std::size_t count) {
    const std::size_t used = Used();
    mText.resize(used);
    const std::size_t needed = used + count;
    // An eighth more than a large request asks: the escapes of a long
    // string each ask again for room for all that follows them.
    const std::size_t wanted = needed + count / 8;
    if (mText.capacity() < needed) {
      mText.reserve(std::max({mText.capacity() * 2, wanted, kInitialRoom}));
    }
    mText.resize(std::min(mText.capacity(), std::max(wanted, used + kFillStep)));
    mNext = &mText[0] + used;
    mEnd = &mText[0] + mText.size();
  }

  std::string& mText;
  char* mNext;
  char* mEnd;
};

const char kHex[] = "0123456789abcdef";

// Strings this long are looked at as a whole before they are written.
constexpr std::size_t kBulkCheckSize = 256;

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

// An escape for c: \\X for a short one, \\u00XX otherwise. It reserves room
// for itself and for the rest bytes that still follow it (the rest of the
// text and the closing quote), which the caller then writes unchecked.
void PutEscape(char escape, unsigned char c, std::size_t rest, TextWriter& out) {
  out.Reserve(6 + rest);
  if (escape == 'u') {
    const char sequence[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.PutReserved(sequence, sizeof sequence);
  } else {
    const char sequence[2] = {'\\', escape};
    out.PutReserved(sequence, sizeof sequence);
  }
}

// The offset in text[0, size) of the first control character, '"' or '\\'
// (size when there is none), 16 bytes at a time; *nonAscii is set when a
// byte of 0x80 or above was among the bytes looked at (the block holding the
// escape included).
std::size_t FindEscape(const char* text, std::size_t size, bool* nonAscii) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    seen = _mm_or_si128(seen, bytes);
    // A control character is one that the unsigned minimum with 0x1F leaves as it is.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
    const __m128i special = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) {
      *nonAscii = *nonAscii || _mm_movemask_epi8(seen) != 0;
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  *nonAscii = *nonAscii || _mm_movemask_epi8(seen) != 0;
#endif
  for (; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      return i;
    }
    *nonAscii = *nonAscii || c >= 0x80;
  }
  return size;
}

// Text already known to be valid UTF-8: only escapes to write. The caller
// reserved room for the text and the quotes.
void WriteValidString(const char* run, const char* const end, TextWriter& out) {
  static const char* const escapes = EscapeTable();
  bool nonAscii = false;
  for (;;) {
    const char* const p = run + FindEscape(run, static_cast<std::size_t>(end - run), &nonAscii);
    out.PutReserved(run, static_cast<std::size_t>(p - run));
    if (p == end) {
      return;
    }
    PutEscape(escapes[static_cast<unsigned char>(*p)], static_cast<unsigned char>(*p),
              static_cast<std::size_t>(end - p), out);
    run = p + 1;
  }
}

// A long text: copied at once, then looked at for escapes and bytes above
// ASCII; text of ASCII only is valid as it is and needs no UTF-8 check. False
// (and nothing written) when the text is not valid UTF-8.
bool WriteLongString(const Utf8String& text, TextWriter& out) {
  bool nonAscii = false;
  const std::size_t escape = FindEscape(text.data(), text.size(), &nonAscii);
  if ((nonAscii || escape != text.size()) &&
      !simdjson::validate_utf8(text.data(), text.size())) {
    return false;
  }
  out.Put('"');
  if (escape == text.size()) {
    out.PutLong(text.data(), text.size());
    out.Put('"');
    return true;
  }
  out.Reserve(text.size() + 64);
  out.PutReserved(text.data(), escape);
  WriteValidString(text.data() + escape, text.data() + text.size(), out);
  out.PutReserved('"');
  return true;
}

// Valid UTF-8 is written as it is; an ill-formed sequence as \ufffd (one per
// maximal subpart, as the converters do), so that the text is always valid
// JSON that a peer can parse.
void WriteString(const Utf8String& text, TextWriter& out) {
  static const char* const escapes = EscapeTable();
  // A long text is checked as a whole (the checks are fast, but have a
  // fixed cost a short text does not repay).
  if (text.size() >= kBulkCheckSize && WriteLongString(text, out)) {
    return;
  }
  // Room for the text as it is, the quotes, and what usually follows; each
  // escape or replacement reserves its own room and again room for what
  // follows it.
  out.Reserve(text.size() + 64);
  out.PutReserved('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  // What lies before the first escape is skipped 16 bytes at a time when
  // it is ASCII only (a message's strings mostly are, end to end).
  const char* start = run;
  if (text.size() >= 16) {
    bool nonAscii = false;
    const std::size_t clean = FindEscape(text.data(), text.size(), &nonAscii);
    if (!nonAscii)
      start = run + clean;
  }
  for (const char* p = start; p != end; ++p) {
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
      // Room for the replacement, the rest of the text and the quote.
      out.Reserve(6 + static_cast<std::size_t>(end - (p + sequence.mLength)) + 1);
      out.PutReserved("\\ufffd", 6);
      p += sequence.mLength - 1;
      run = p + 1;
      continue;
    }
    out.PutReserved(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    PutEscape(escape, static_cast<unsigned char>(*p), static_cast<std::size_t>(end - p), out);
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
  Utf8String text;
  AppendJSONUTF8String(value, text);
  return text;
}

void AppendJSONUTF8String(const boost::any& value, Utf8String& text) {
  TextWriter out(text);
  try {
    WriteAny(value, out);
  } catch (...) {
    out.Finish();
    throw;
  }
  out.Finish();
}

std::size_t JSONStringPrefixFitting(const Utf8String& text, std::size_t room) {
  static const char* const escapes = EscapeTable();
  const unsigned char* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  std::size_t written = 0;
  const unsigned char* p = begin;
  while (p != end) {
    const char escape = escapes[*p];
    std::size_t length = 1;
    std::size_t cost = 1;
    if (escape == 'v') {
      const detail::Utf8Sequence sequence = detail::ReadUtf8Sequence(p, end);
      length = sequence.mLength;
      cost = sequence.mValid ? sequence.mLength : 6;  // \ufffd
    } else if (escape == 'u') {
      cost = 6;
    } else if (escape != 0) {
      cost = 2;
    }
    if (cost > room - written)
      break;
    written += cost;
    p += length;
  }
  return static_cast<std::size_t>(p - begin);
}

}  // namespace serialization
}  // namespace orvcore
