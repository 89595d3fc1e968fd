// Parsing JSON text: a validating parser reads the text into its own compact
// form, which is then turned into our tree in one walk.
#include <cstddef>
#include <string_view>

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

template <class T>
JSONValue Hold(T&& value) {
  return boost::allocate_shared<boost::any>(AnyAllocator(), std::forward<T>(value));
}

JSONValue Build(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      JSONValue value = Hold(JSONObject());
      JSONObject& members = *boost::any_cast<JSONObject>(value.get());
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
        // A repeated key: the last one wins.
        members[Utf8String(member.key)] = Build(member.value);
      }
      return value;
    }
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array elements(element);
      JSONValue value = Hold(JSONArray());
      JSONArray& items = *boost::any_cast<JSONArray>(value.get());
      items.reserve(elements.size());
      for (simdjson::dom::element item : elements) {
        items.push_back(Build(item));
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
  return Build(root);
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
      if (parser.allocate(length, kMaxDepth) != simdjson::SUCCESS) {
        return JSONValue();
      }
      return ParseWith(parser, text.data(), length);
    }
    thread_local simdjson::dom::parser tParser;
    if (tParser.max_depth() != static_cast<std::size_t>(kMaxDepth) &&
        tParser.allocate(4096, kMaxDepth) != simdjson::SUCCESS) {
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
