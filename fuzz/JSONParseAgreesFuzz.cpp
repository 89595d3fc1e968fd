// JSONParse against the validating parser's own tree (the reader whose tree
// JSONParse once walked): for any text both refuse it, or both give the
// same value, with the same kinds, written back alike. JSONParse reads the
// text lazily, token by token; this is what keeps it from accepting a text
// the full parse refuses, or reading one differently.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include <simdjson.h>

#include "orvcore/JSON.h"
#include "support/FuzzCheck.h"
#include "support/JSONEqual.h"

namespace {

using orvcore::JSONValue;
using orvcore::Utf8String;

// The tree's value, as JSONParse is to give it: the last of a repeated key
// wins; nesting deeper than kMaxDepth, or anything the parser refuses,
// gives an empty value.
JSONValue FromTree(simdjson::dom::element element, int depth) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      if (depth > orvcore::serialization::kMaxDepth)
        return JSONValue();
      JSONValue object = orvcore::MakeObject();
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
        JSONValue item = FromTree(member.value, depth + 1);
        if (!item)
          return item;
        (*orvcore::AsObject(object))[Utf8String(member.key)] = std::move(item);
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      if (depth > orvcore::serialization::kMaxDepth)
        return JSONValue();
      JSONValue array = orvcore::MakeArray();
      for (simdjson::dom::element child : simdjson::dom::array(element)) {
        JSONValue item = FromTree(child, depth + 1);
        if (!item)
          return item;
        orvcore::AsArray(array)->push_back(std::move(item));
      }
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return orvcore::MakeString(Utf8String(std::string_view(element)));
    case simdjson::dom::element_type::INT64:
      return orvcore::MakeInt(std::int64_t(element));
    case simdjson::dom::element_type::UINT64:
      return orvcore::MakeUInt(std::uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
      return orvcore::MakeDouble(double(element));
    case simdjson::dom::element_type::BOOL:
      return orvcore::MakeBool(bool(element));
    case simdjson::dom::element_type::NULL_VALUE:
      return orvcore::MakeNull();
  }
  return JSONValue();
}

JSONValue FromTree(const Utf8String& text) {
  std::size_t length = text.size();
  while (length > 0 && (text[length - 1] == '\0' || text[length - 1] == ' ' ||
                        text[length - 1] == '\t' || text[length - 1] == '\n' ||
                        text[length - 1] == '\r'))
    --length;
  if (length == 0)
    return JSONValue();
  static thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), length, true).get(root) != simdjson::SUCCESS)
    return JSONValue();
  return FromTree(root, 1);
}

void CheckAgreement(const Utf8String& text) {
  const JSONValue ours = orvcore::serialization::JSONParse(text);
  const JSONValue tree = FromTree(text);
  FUZZ_CHECK(bool(ours) == bool(tree), "one parser refused what the other accepted");
  if (!ours)
    return;
  FUZZ_CHECK(orvfuzz::SameJSON(ours, tree), "the parsers gave different values");
  FUZZ_CHECK(orvcore::serialization::GetJSONUTF8String(*ours) ==
                 orvcore::serialization::GetJSONUTF8String(*tree),
             "the values are written back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Utf8String text(reinterpret_cast<const char*>(data), size);
  CheckAgreement(text);
  // The same text beside a long string, in a text large enough that its long
  // strings are taken out before the rest is parsed: the input goes through
  // the scan that finds them (its own strings are short, as fuzz inputs are,
  // and stay).
  static const Utf8String payload(40000, 'p');
  CheckAgreement("[\"" + payload + "\"," + text + "]");
  CheckAgreement("{\"k\":" + text + ",\"p\":\"" + payload + "\"}");
  // The long string as one the input opens or closes, so that the input's
  // escapes and quotes decide where it begins or ends: a scan that reads
  // them otherwise takes out what is not a string, or cuts one.
  CheckAgreement("[" + text + payload + "\"]");
  CheckAgreement("[\"" + payload + text + "]");
  // And with the scan's second piece of 16 KiB beginning within the input's
  // first 64 bytes (the first begins just after the quote at 1).
  const Utf8String reaching(32768 - size % 64, 'r');
  CheckAgreement("[\"" + reaching + text + "]");
  return 0;
}
