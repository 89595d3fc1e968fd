// Parsing JSON text: a validating parser reads the text into its own compact
// form, which is then turned into our tree in one walk.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <boost/make_shared.hpp>

#include "orvcore/BestFit.h"
#include "orvcore/JSON.h"

namespace orvcore {
namespace serialization {
namespace {

typedef utility::SmallBlockAllocator::STLAllocator<boost::any> AnyAllocator;

// Texts up to this size are parsed by a parser of the thread's own; larger
// ones by a parser from LargeParsers.
constexpr std::size_t kKeptParserCapacity = 256 * 1024;

// The parser counts a scalar inside the innermost container as one more
// level; our own walk applies the exact limit.
constexpr std::size_t kParserDepth = kMaxDepth + 1;

template <class T>
JSONValue Hold(T&& value) {
  return boost::allocate_shared<boost::any>(AnyAllocator(), std::forward<T>(value));
}

// One member of an object being built.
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

// A parser and the scratch stack of object members, both reused from text
// to text. mTouched: what the last build estimated the parse wrote into the
// parser's buffers (see LargeParsers).
struct ParseState {
  simdjson::dom::parser mParser;
  std::vector<Member> mMembers;
  std::size_t mValues = 0;
  std::size_t mStringBytes = 0;
};

// LargeParsers — parsers for texts above kKeptParserCapacity, kept for the
// next large text of any thread: a parser takes about 14 times its capacity
// in buffers (the pages it writes are faulted in afresh by a new parser,
// and given back when it goes). At most kCount are kept, each for texts up
// to kMostCapacity, and only one whose parses wrote at most kMostTouched of
// its buffers: a text of many small values writes about 16 bytes per value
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
  static const std::size_t kBytesPerValue = 16;  // tape (8) and structural indexes (2 x 4)
  std::mutex mMutex;
  std::vector<std::unique_ptr<ParseState> > mKept;  // under mMutex
};

JSONValue Build(ParseState& state, simdjson::dom::element element, int depth);

// Members are gathered, put in key order (stable, so that the last of a
// repeated key comes last) and then appended to the map, each insertion at
// its end.
JSONValue BuildObject(ParseState& state, simdjson::dom::object object, int depth) {
  std::vector<Member>& stack = state.mMembers;
  const std::size_t frame = stack.size();
  for (simdjson::dom::key_value_pair member : object) {
    JSONValue item = Build(state, member.value, depth + 1);
    if (!item) {
      return item;
    }
    stack.push_back(Member{member.key, std::move(item)});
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

// Builds our tree; an empty result means the nesting went deeper than
// kMaxDepth. (Every value we build is non-empty, null included.)
JSONValue Build(ParseState& state, simdjson::dom::element element, int depth) {
  ++state.mValues;
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT:
      if (depth > kMaxDepth) {
        return JSONValue();
      }
      return BuildObject(state, simdjson::dom::object(element), depth);
    case simdjson::dom::element_type::ARRAY: {
      if (depth > kMaxDepth) {
        return JSONValue();
      }
      simdjson::dom::array elements(element);
      JSONArray items;
      items.reserve(elements.size());
      for (simdjson::dom::element child : elements) {
        JSONValue item = Build(state, child, depth + 1);
        if (!item) {
          return item;
        }
        items.push_back(std::move(item));
      }
      return Hold(std::move(items));
    }
    case simdjson::dom::element_type::STRING: {
      const std::string_view text(element);
      state.mStringBytes += text.size();
      return Hold(Utf8String(text));
    }
    case simdjson::dom::element_type::INT64:
      return Hold(std::int64_t(element));
    case simdjson::dom::element_type::UINT64:
      return Hold(std::uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
      return Hold(double(element));
    case simdjson::dom::element_type::BOOL:
      return Hold(bool(element));
    case simdjson::dom::element_type::NULL_VALUE:
      return boost::allocate_shared<boost::any>(AnyAllocator());
  }
  return JSONValue();
}

bool IsTrailer(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

JSONValue ParseWith(ParseState& state, const char* text, std::size_t length, bool padded) {
  simdjson::dom::element root;
  if (state.mParser.parse(text, length, !padded).get(root) != simdjson::SUCCESS) {
    return JSONValue();
  }
  state.mMembers.clear();  // members left behind by a build that threw
  state.mValues = 0;
  state.mStringBytes = 0;
  JSONValue value = Build(state, root, 1);
  state.mMembers.clear();  // members left behind by a failed build
  return value;
}

}  // namespace

JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity) {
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
    if (length > kKeptParserCapacity) {
      LargeParsers& parsers = LargeParsers::Instance();
      std::unique_ptr<ParseState> state = parsers.Take(length);
      if (state->mParser.max_depth() != kParserDepth || state->mParser.capacity() < length) {
        if (state->mParser.allocate(length, kParserDepth) != simdjson::SUCCESS) {
          return JSONValue();
        }
      }
      JSONValue value = ParseWith(*state, text, length, padded);
      parsers.Give(std::move(state));
      return value;
    }
    thread_local ParseState tState;
    if (tState.mParser.max_depth() != kParserDepth &&
        tState.mParser.allocate(4096, kParserDepth) != simdjson::SUCCESS) {
      return JSONValue();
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
