// Parsing JSON text: a validating parser finds where every token of the
// text is (and checks its UTF-8) in one pass; our walk then reads each
// token once, in order, into our tree, unescaping a long string straight
// into the string that holds it. A large text's long strings may be taken
// out first (JSONLongStrings.h), and the walk puts them in their places.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <boost/make_shared.hpp>

#include "JSONLongStrings.h"
#include "orvcore/BestFit.h"
#include "orvcore/JSON.h"

namespace orvcore {
namespace serialization {
namespace {

namespace od = simdjson::ondemand;

typedef utility::SmallBlockAllocator::STLAllocator<boost::any> AnyAllocator;

// Texts up to this size are parsed by a parser of the thread's own; larger
// ones by a parser from LargeParsers.
constexpr std::size_t kKeptParserCapacity = 256 * 1024;

// A string whose text, with what follows it up to the next token, is longer
// than this is unescaped straight into its own Utf8String (made large
// enough for the parser's block writes, then cut to size); a shorter one
// into the parser's buffer and then copied, so that it may be held inline.
constexpr std::size_t kShortString = 256;

template <class T>
JSONValue Hold(T&& value) {
  return boost::allocate_shared<boost::any>(AnyAllocator(), std::forward<T>(value));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What may follow a text's value: space, and the NUL a sender ends with.
bool IsTrailer(char c) {
  return c == '\0' || IsSpace(c);
}

// One member of an object being built; mKey lies in the parser's buffer.
struct Member {
  std::string_view mKey;
  JSONValue mValue;
};

// Byte order, as std::less<Utf8String> has it, without a call per compare.
bool KeyLess(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) {
      return x < y;
    }
  }
  return a.size() < b.size();
}

// A parser and the scratch stacks of object members and array items, all
// reused from text to text, and the buffer a text up to
// kKeptParserCapacity is copied into when it has no room past its end.
// mValues and mStringBytes: what the last build counted of what the parse
// wrote into the parser's buffers (see LargeParsers).
// mTaken: while a text whose long strings were taken out is parsed, those
// strings (the walk takes each in the place of its empty stand-in) and the
// text left, which the walk reads; mNextTaken, the first not yet passed.
struct ParseState {
  od::parser mParser;
  std::vector<Member> mMembers;
  std::vector<JSONValue> mItems;
  std::vector<char> mCopy;
  std::size_t mValues = 0;
  std::size_t mStringBytes = 0;
  detail::TextWithoutLongStrings* mTaken = nullptr;
  std::size_t mNextTaken = 0;
};

// LargeParsers — parsers for texts above kKeptParserCapacity, kept for the
// next large text of any thread: a parser takes about 6 times its capacity
// in buffers (the pages it writes are faulted in afresh by a new parser,
// and given back when it goes). At most kCount are kept, each for texts up
// to kMostCapacity, and only one whose parses wrote at most kMostTouched of
// its buffers: a text of many small values writes about 8 bytes per value
// into them, which is not kept for good. Thread-safe; mMutex guards mKept
// and is held only to move a parser in or out (none is destroyed under it).
class LargeParsers {
 public:
  static LargeParsers& Instance() {
    static LargeParsers* parsers = new LargeParsers;  // never destroyed: threads may outlive statics
    return *parsers;
  }

  // A kept parser, the one with the least capacity that fits length bytes
  // (else the largest, which grows), or a new one.
  std::unique_ptr<ParseState> Take(std::size_t length) {
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mKept
      if (!mKept.empty()) {
        const auto capacity = [](const std::unique_ptr<ParseState>& kept) {
          return kept->mParser.capacity();
        };
        std::size_t best = utility::SmallestThatHolds(mKept, length, capacity);
        if (best == mKept.size())
          best = utility::Largest(mKept, capacity);
        std::unique_ptr<ParseState> state = std::move(mKept[best]);
        mKept.erase(mKept.begin() + static_cast<std::ptrdiff_t>(best));
        return state;
      }
    }
    return std::unique_ptr<ParseState>(new ParseState);
  }

  // Keeps state for the next large text, or lets it go (after the lock).
  void Give(std::unique_ptr<ParseState> state) {
    if (state->mParser.capacity() > kMostCapacity ||
        kBytesPerValue * state->mValues + state->mStringBytes > kMostTouched)
      return;
    std::lock_guard<std::mutex> lock(mMutex);  // guards mKept
    if (mKept.size() < kCount)
      mKept.push_back(std::move(state));
  }  // a parser not kept goes with the parameter, after the lock is released

 private:
  static const std::size_t kCount = 2;
  static const std::size_t kMostCapacity = 32u << 20;
  static const std::size_t kMostTouched = 48u << 20;
  static const std::size_t kBytesPerValue = 8;  // structural indexes: the value's and its separator's
  std::mutex mMutex;
  std::vector<std::unique_ptr<ParseState> > mKept;  // under mMutex
};

// The long string's text, when it has no backslash, is copied into *to a
// piece at a time, each looked at for one just before its copy, so the text
// is read from memory once (the copy reads the piece from the first-level
// cache); false at the first backslash (what was copied is then dropped).
constexpr std::size_t kCopyPiece = 16u << 10;

bool CopyWithoutBackslash(std::string_view text, Utf8String* to) {
  to->reserve(text.size());
  for (std::size_t at = 0; at < text.size(); at += kCopyPiece) {
    const std::size_t piece = std::min(kCopyPiece, text.size() - at);
    if (std::memchr(text.data() + at, '\\', piece) != nullptr)
      return false;
    to->append(text.data() + at, piece);
  }
  return true;
}

// The walk: each function reads one value from where the parser stands and
// gives an empty value for anything the parser refuses, or for nesting
// deeper than kMaxDepth. (Every value we build is non-empty, null included.)
JSONValue Build(ParseState& state, od::value value, int depth);

// The string taken out whose stand-in's token begins at token, or null.
Utf8String* TakenAt(ParseState& state, std::string_view token) {
  detail::TextWithoutLongStrings* const taken = state.mTaken;
  if (taken == nullptr)
    return nullptr;
  const std::size_t at = static_cast<std::size_t>(token.data() - taken->mText.data());
  // The walk reads every value, in the order of the text; the look-up goes
  // by place all the same, so that a stand-in passed unread (a walk that
  // stopped at a refusal) never hands its string to another.
  while (state.mNextTaken < taken->mTaken.size() && taken->mTaken[state.mNextTaken].mAt < at)
    ++state.mNextTaken;
  if (state.mNextTaken == taken->mTaken.size() || taken->mTaken[state.mNextTaken].mAt != at)
    return nullptr;
  return &taken->mTaken[state.mNextTaken++].mText;
}

JSONValue BuildString(ParseState& state, od::value& value) {
  std::string_view token = value.raw_json_token();
  if (Utf8String* const taken = TakenAt(state, token)) {
    state.mStringBytes += taken->size();
    return Hold(std::move(*taken));
  }
  const std::size_t room = token.size();
  if (room <= kShortString) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      return JSONValue();
    }
    state.mStringBytes += text.size();
    return Hold(Utf8String(text));
  }
  od::raw_json_string raw;
  if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) {
    return JSONValue();
  }
  // A long string without escapes (a payload, as a rule) is its text: taken
  // as it is, in one copy. The first pass has checked its UTF-8 and refused
  // control characters; its token ends at the closing quote and what space
  // follows, and with no backslash in it that quote is the last one.
  while (!token.empty() && IsSpace(token.back()))
    token.remove_suffix(1);
  if (token.size() >= 2 && token.back() == '"') {
    Utf8String copied;
    if (CopyWithoutBackslash(token.substr(1, token.size() - 2), &copied))
      return Hold(std::move(copied));
  }
  // The unescaped string is no longer than its text, quotes included; the
  // parser writes whole blocks, up to SIMDJSON_PADDING bytes past its end.
  Utf8String text(room + simdjson::SIMDJSON_PADDING, '\0');
  std::uint8_t* end = reinterpret_cast<std::uint8_t*>(&text[0]);
  std::string_view unescaped;
  if (state.mParser.unescape(raw, end).get(unescaped) != simdjson::SUCCESS) {
    return JSONValue();
  }
  text.resize(unescaped.size());
  return Hold(std::move(text));
}

// A number as the parser's number routine writes it. That routine is the
// one the parser's own tree used, so numbers read as they always did; the
// parser's number class is not used because the routine writes a double it
// reads the slow way (more than 19 digits) into a copy of its writer, and
// the class, written in place, would read as 0.
struct NumberWriter {
  enum Kind { kSigned, kUnsigned, kDouble };
  struct Number {
    Kind mKind = kDouble;
    std::int64_t mSigned = 0;
    std::uint64_t mUnsigned = 0;
    double mDouble = 0;
  };
  Number* mNumber;  // the copies all write here

  void append_s64(std::int64_t value) { mNumber->mKind = kSigned, mNumber->mSigned = value; }
  void append_u64(std::uint64_t value) { mNumber->mKind = kUnsigned, mNumber->mUnsigned = value; }
  void append_double(double value) { mNumber->mKind = kDouble, mNumber->mDouble = value; }
  void skip_double() {}
};

// The number is read where it stands; the walk steps over its token.
JSONValue BuildNumber(od::value& value) {
  NumberWriter::Number number;
  NumberWriter writer{&number};
  const std::uint8_t* const at = reinterpret_cast<const std::uint8_t*>(value.raw_json_token().data());
  if (simdjson::SIMDJSON_BUILTIN_IMPLEMENTATION::numberparsing::parse_number(at, writer) !=
      simdjson::SUCCESS) {
    return JSONValue();
  }
  switch (number.mKind) {
    case NumberWriter::kSigned:
      return Hold(number.mSigned);
    case NumberWriter::kUnsigned:
      return Hold(number.mUnsigned);
    case NumberWriter::kDouble:
      break;
  }
  return Hold(number.mDouble);
}

// Items are gathered on the state's stack and moved into an array of their
// exact number.
JSONValue BuildArray(ParseState& state, od::array elements, int depth) {
  std::vector<JSONValue>& stack = state.mItems;
  const std::size_t frame = stack.size();
  for (simdjson::simdjson_result<od::value> child : elements) {
    od::value element;
    if (std::move(child).get(element) != simdjson::SUCCESS) {
      return JSONValue();
    }
    JSONValue item = Build(state, element, depth + 1);
    if (!item) {
      return item;
    }
    stack.push_back(std::move(item));
  }
  JSONArray items;
  items.reserve(stack.size() - frame);
  std::move(stack.begin() + static_cast<std::ptrdiff_t>(frame), stack.end(),
            std::back_inserter(items));
  stack.resize(frame);
  return Hold(std::move(items));
}

// Members are gathered, put in key order (stable, so that the last of a
// repeated key comes last) and then appended to the map, each insertion at
// its end.
JSONValue BuildObject(ParseState& state, od::object object, int depth) {
  std::vector<Member>& stack = state.mMembers;
  const std::size_t frame = stack.size();
  for (simdjson::simdjson_result<od::field> result : object) {
    od::field member;
    std::string_view key;
    if (std::move(result).get(member) != simdjson::SUCCESS ||
        member.unescaped_key().get(key) != simdjson::SUCCESS) {
      return JSONValue();
    }
    state.mStringBytes += key.size();
    JSONValue item = Build(state, member.value(), depth + 1);
    if (!item) {
      return item;
    }
    stack.push_back(Member{key, std::move(item)});
  }
  const std::vector<Member>::iterator first = stack.begin() + static_cast<std::ptrdiff_t>(frame);
  const auto less = [](const Member& a, const Member& b) { return KeyLess(a.mKey, b.mKey); };
  if (stack.size() - frame < 2) {
    // Nothing to order.
  } else if (stack.size() - frame <= 16) {
    // Insertion sort: few members, and often already in order.
    for (std::vector<Member>::iterator i = first + 1; i < stack.end(); ++i) {
      for (std::vector<Member>::iterator j = i; j != first && less(*j, *(j - 1)); --j) {
        std::swap(*j, *(j - 1));
      }
    }
  } else {
    std::stable_sort(first, stack.end(), less);
  }
  JSONObject members;
  for (std::vector<Member>::iterator i = first; i != stack.end(); ++i) {
    if (i + 1 != stack.end() && i->mKey == (i + 1)->mKey) {
      continue;  // a repeated key: the last one wins
    }
    members.emplace_hint(members.end(), std::piecewise_construct,
                         std::forward_as_tuple(i->mKey.data(), i->mKey.size()),
                         std::forward_as_tuple(std::move(i->mValue)));
  }
  stack.resize(frame);
  return Hold(std::move(members));
}

JSONValue Build(ParseState& state, od::value value, int depth) {
  ++state.mValues;
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) {
    return JSONValue();
  }
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (depth > kMaxDepth || value.get_object().get(object) != simdjson::SUCCESS) {
        return JSONValue();
      }
      return BuildObject(state, object, depth);
    }
    case od::json_type::array: {
      od::array elements;
      if (depth > kMaxDepth || value.get_array().get(elements) != simdjson::SUCCESS) {
        return JSONValue();
      }
      return BuildArray(state, elements, depth);
    }
    case od::json_type::string:
      return BuildString(state, value);
    case od::json_type::number:
      return BuildNumber(value);
    case od::json_type::boolean: {
      bool flag;
      if (value.get_bool().get(flag) != simdjson::SUCCESS) {
        return JSONValue();
      }
      return Hold(flag);
    }
    case od::json_type::null: {
      bool isNull;
      if (value.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
        return JSONValue();
      }
      return boost::allocate_shared<boost::any>(AnyAllocator());
    }
  }
  return JSONValue();
}

// Parses a text that opens with an object or an array (after whitespace)
// and has kParsePadding readable bytes past its end. The root is opened by
// the parser's root calls, which check that the text closes it; what
// follows the root's end is refused.
JSONValue ParseContainer(ParseState& state, const char* text, std::size_t length, int depth) {
  od::document document;
  od::json_type type;
  if (state.mParser.iterate(text, length, length + kParsePadding).get(document) !=
          simdjson::SUCCESS ||
      document.type().get(type) != simdjson::SUCCESS) {
    return JSONValue();
  }
  state.mMembers.clear();  // members and items left behind by a build that threw
  state.mItems.clear();
  state.mValues = 0;
  state.mStringBytes = 0;
  JSONValue value;
  if (type == od::json_type::object) {
    od::object object;
    if (document.get_object().get(object) == simdjson::SUCCESS)
      value = BuildObject(state, object, depth);
  } else if (type == od::json_type::array) {
    od::array elements;
    if (document.get_array().get(elements) == simdjson::SUCCESS)
      value = BuildArray(state, elements, depth);
  }
  state.mMembers.clear();  // members and items left behind by a failed build
  state.mItems.clear();
  if (value && document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return JSONValue();  // more after the root
  }
  return value;
}

// A text at the root of which is a scalar is read as the one item of an
// array, "[" text "]", so that a scalar goes through the same checks as in
// a container; more than one item means the text went on after its value.
// Text without room past its end is copied into a buffer with that room.
JSONValue ParseWith(ParseState& state, const char* text, std::size_t length, bool padded) {
  std::size_t first = 0;
  while (first < length && IsSpace(text[first])) {
    ++first;
  }
  const bool container = first < length && (text[first] == '{' || text[first] == '[');
  if (container && padded) {
    return ParseContainer(state, text, length, 1);
  }
  const std::size_t open = container ? 0 : 1;  // the "[" before a scalar
  const std::size_t copied = length + 2 * open;
  std::unique_ptr<char[]> large;
  char* at;
  if (copied <= kKeptParserCapacity) {
    if (state.mCopy.size() < copied + kParsePadding)
      state.mCopy.resize(copied + kParsePadding);
    at = state.mCopy.data();
  } else {
    large.reset(new char[copied + kParsePadding]);
    at = large.get();
  }
  std::memcpy(at + open, text, length);
  if (!container) {
    at[0] = '[';
    at[copied - 1] = ']';
  }
  std::memset(at + copied, ' ', kParsePadding);
  if (container) {
    return ParseContainer(state, at, copied, 1);
  }
  const JSONValue wrapper = ParseContainer(state, at, copied, 0);
  const JSONArray* items = AsArray(wrapper);
  return items != nullptr && items->size() == 1 ? items->front() : JSONValue();
}

// The text (an object or an array, after space) parsed as the text left
// once its long strings are taken out; an empty value when none could be
// (the text is then parsed as it is: a text the walk refuses is, too, so a
// refusal is always the whole text's).
JSONValue ParseWithoutLongStrings(ParseState& state, const char* text, std::size_t length,
                                  Utf8String* spare) {
  std::size_t first = 0;
  while (first < length && IsSpace(text[first]))
    ++first;
  if (first == length || (text[first] != '{' && text[first] != '['))
    return JSONValue();
  thread_local detail::TextWithoutLongStrings tLeft;
  if (!detail::TakeOutLongStrings(text, length, &tLeft, spare)) {
    tLeft.mTaken.clear();  // what a refused text had taken out is not kept
    return JSONValue();
  }
  // The strings go with the value (or with the refusal); the text left's
  // buffer is kept for the next text.
  struct Taking {
    ParseState& mState;
    ~Taking() {
      mState.mTaken->mTaken.clear();
      mState.mTaken = nullptr;
    }
  } taking{state};
  state.mTaken = &tLeft;
  state.mNextTaken = 0;
  return ParseContainer(state, tLeft.mText.data(), tLeft.mLength, 1);
}

}  // namespace

JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity) {
  return JSONParse(text, length, capacity, nullptr);
}

JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity,
                    Utf8String* spare) {
  // Whitespace and NUL bytes may follow the value: a received message ends
  // with the sender's NUL.
  const std::size_t readable = capacity;
  while (length > 0 && IsTrailer(text[length - 1])) {
    --length;
  }
  if (length == 0) {
    return JSONValue();
  }
  static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING, "the parser reads this far past the text");
  const bool padded = readable >= length + kParsePadding;
  try {
    thread_local ParseState tState;
    if (length >= detail::kTakeOutLeast) {
      // What is left of a text of a few long strings is parsed by the
      // thread's parser, which it fits.
      const JSONValue value = ParseWithoutLongStrings(tState, text, length, spare);
      if (value)
        return value;
    }
    if (length > kKeptParserCapacity) {
      LargeParsers& parsers = LargeParsers::Instance();
      std::unique_ptr<ParseState> state = parsers.Take(length);
      JSONValue value = ParseWith(*state, text, length, padded);
      parsers.Give(std::move(state));
      return value;
    }
    return ParseWith(tState, text, length, padded);
  } catch (const std::exception&) {
    // Out of memory while building the tree.
    return JSONValue();
  }
}

JSONValue JSONParse(const Utf8String& text) {
  return JSONParse(text.data(), text.size(), text.capacity());
}

}  // namespace serialization
}  // namespace orvcore
