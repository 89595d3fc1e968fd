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
#include "JSONStringCopy.h"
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
  // Capacity for count more bytes, none of it filled: for a long string,
  // whose room is then reserved (and filled) a piece at a time.
  void ReserveCapacity(std::size_t count) {
    const std::size_t used = Used();
    if (mText.capacity() - used >= count)
      return;
    mText.resize(used);
    mText.reserve(used + count);
    mNext = &mText[0] + used;
    mEnd = mNext;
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
  std::size_t Used() const { return static_cast<std::size_t>(mNext - mText.data()); }
  // Forgets what was written after the first `used` bytes.
  void Rewind(std::size_t used) { mNext = &mText[0] + used; }
  void Finish() { mText.resize(Used()); }

 private:
  static constexpr std::size_t kInitialRoom = 256;
  static constexpr std::size_t kFillStep = 4096;

  void Grow(std::size_t count) {
    const std::size_t used = Used();
    mText.resize(used);
    const std::size_t needed = used + count;
    // An eighth more than a large request asks: the escapes of a string
    // each ask again for room for the rest of their piece.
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

// A long string is written a piece of at most this many bytes at a time:
// each piece's room is filled just before the piece is written into it, and
// a piece with bytes above ASCII is checked as UTF-8 while its bytes are
// still in the cache. Pieces never cut a UTF-8 sequence of the string.
constexpr std::size_t kPieceSize = 16u << 10;
// Room asked for beyond a string's bytes: its quotes and what usually
// follows it.
constexpr std::size_t kRoomAfter = 64;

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
// piece and the closing quote), which the caller then writes unchecked.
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

// The end of the piece that starts at p: kPieceSize bytes on, moved back to
// the start of the sequence it would cut (a continuation byte is never the
// first of a piece, unless four or more of them follow one another, which is
// ill-formed either way).
const char* PieceEnd(const char* p, const char* end) {
  if (static_cast<std::size_t>(end - p) <= kPieceSize)
    return end;
  const char* q = p + kPieceSize;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(*q) & 0xC0) == 0x80; ++back)
    --q;
  return q;
}

// Writes the piece [p, pieceEnd) with its escapes, scanning and copying in
// one pass; false when the piece is not valid UTF-8 (what it wrote is then
// to be dropped). The closing quote has room after it.
bool WritePiece(const char* p, const char* const pieceEnd, TextWriter& out) {
  static const detail::CopyUnescapedFunction copyWide = detail::CopyUnescaped();
  static const char* const escapes = EscapeTable();
  const char* const start = p;
  bool aboveAscii = false;
  out.Reserve(static_cast<std::size_t>(pieceEnd - p) + 1);
  for (;;) {
    // The first 16 bytes inline, then the wide kernel: a short string, or
    // the bytes after an escape where the next one is often near (a string
    // of JSON text), costs no call.
    const std::size_t left = static_cast<std::size_t>(pieceEnd - p);
    std::size_t plain = detail::CopyUnescapedFirst16(p, left, out.Cursor(), &aboveAscii);
    if (plain == 16 && left > 16)
      plain += copyWide(p + 16, left - 16, out.Cursor() + 16, &aboveAscii);
    out.Advance(out.Cursor() + plain);
    p += plain;
    if (p == pieceEnd)
      break;
    const unsigned char c = static_cast<unsigned char>(*p);
    PutEscape(escapes[c], c, static_cast<std::size_t>(pieceEnd - p), out);
    ++p;
  }
  // Bytes of ASCII only are valid as they are.
  return !aboveAscii || simdjson::validate_utf8(start, static_cast<std::size_t>(pieceEnd - start));
}

// Writes [run, end) byte by byte, each ill-formed sequence as \ufffd (one per
// maximal subpart, as the converters do).
void WriteReplacingIllFormed(const char* run, const char* const end, TextWriter& out) {
  static const char* const escapes = EscapeTable();
  // Room for the text as it is and the closing quote; each escape or
  // replacement reserves its own room and again room for what follows it.
  out.Reserve(static_cast<std::size_t>(end - run) + 1);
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
}

// Valid UTF-8 is written as it is; an ill-formed sequence as \ufffd, so that
// the text is always valid JSON that a peer can parse. Each byte is looked
// at once (and a piece with bytes above ASCII once more, by the UTF-8 check,
// while it is in the cache); a piece that is not valid UTF-8 is written
// again, with its replacements, and so is all that follows it.
void WriteString(const Utf8String& text, TextWriter& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (text.size() > kPieceSize)
    out.ReserveCapacity(text.size() + kRoomAfter);
  out.Reserve(std::min(text.size(), kPieceSize) + kRoomAfter);
  out.PutReserved('"');
  while (p != end) {
    const char* const pieceEnd = PieceEnd(p, end);
    const std::size_t written = out.Used();
    if (!WritePiece(p, pieceEnd, out)) {
      out.Rewind(written);
      WriteReplacingIllFormed(p, end, out);
      break;
    }
    p = pieceEnd;
  }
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
