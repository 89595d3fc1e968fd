// Parsing JSON text: a validating parser reads the text into its own compact
// form, which is then turned into our tree in one walk.
#include <cstddef>
#include <string_view>
#include <utility>

#include <simdjson.h>
#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"

namespace orvcore {
namespace serialization {
namespace {

typedef utility::SmallBlockAllocator::STLAllocator<boost::any> AnyAllocator;

// Texts above this size get a parser of their own, so that one big message
// does not leave a big buffer behind on the thread.
constexpr std::size_t kKeptParserCapacity = 1024 * 1024;

// The parser counts a scalar inside the innermost container as one more
// level; our own walk applies the exact limit.
constexpr std::size_t kParserDepth = kMaxDepth + 1;

template <class T>
JSONValue Hold(T&& value) {
  return boost::allocate_shared<boost::any>(AnyAllocator(), std::forward<T>(value));
}

// Builds our tree; an empty result means the nesting went deeper than
// kMaxDepth. (Every value we build is non-empty, null included.)
JSONValue Build(simdjson::dom::element element, int depth) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      if (depth > kMaxDepth) {
        return JSONValue();
      }
      JSONValue value = Hold(JSONObject());
      JSONObject& members = *boost::any_cast<JSONObject>(value.get());
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
        // A repeated key: the last one wins.
        JSONValue item = Build(member.value, depth + 1);
        if (!item) {
          return item;
        }
        members[Utf8String(member.key)] = std::move(item);
      }
      return value;
    }
    case simdjson::dom::element_type::ARRAY: {
      if (depth > kMaxDepth) {
        return JSONValue();
      }
      simdjson::dom::array elements(element);
      JSONValue value = Hold(JSONArray());
      JSONArray& items = *boost::any_cast<JSONArray>(value.get());
      items.reserve(elements.size());
      for (simdjson::dom::element item : elements) {
        JSONValue built = Build(item, depth + 1);
        if (!built) {
          return built;
        }
        items.push_back(std::move(built));
      }
      return value;
    }
    case simdjson::dom::element_type::STRING:
      return Hold(Utf8String(std::string_view(element)));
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

JSONValue ParseWith(simdjson::dom::parser& parser, const char* text, std::size_t length) {
  simdjson::dom::element root;
  if (parser.parse(text, length).get(root) != simdjson::SUCCESS) {
    return JSONValue();
  }
  return Build(root, 1);
}

}  // namespace

JSONValue JSONParse(const Utf8String& text) {
  // Whitespace and NUL bytes may follow the value: a received message ends
  // with the sender's NUL.
  std::size_t length = text.size();
  while (length > 0 && IsTrailer(text[length - 1])) {
    --length;
  }
  if (length == 0) {
    return JSONValue();
  }
  try {
    if (length > kKeptParserCapacity) {
      simdjson::dom::parser parser;
      if (parser.allocate(length, kParserDepth) != simdjson::SUCCESS) {
        return JSONValue();
      }
      return ParseWith(parser, text.data(), length);
    }
    thread_local simdjson::dom::parser tParser;
    if (tParser.max_depth() != kParserDepth &&
        tParser.allocate(4096, kParserDepth) != simdjson::SUCCESS) {
      return JSONValue();
    }
    return ParseWith(tParser, text.data(), length);
  } catch (const std::exception&) {
    // Out of memory while building the tree.
    return JSONValue();
  }
}

}  // namespace serialization
}  // namespace orvcore
