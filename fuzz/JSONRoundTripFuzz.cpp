// JSON text -> tree -> text -> tree: whatever parses must serialise to a text
// that parses again to the same tree and serialises to the same text.
#include <cstddef>
#include <cstdint>

#include "orvcore/JSON.h"
#include "support/FuzzCheck.h"
#include "support/JSONEqual.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvcore::serialization::GetJSONUTF8String;
  using orvcore::serialization::JSONParse;
  const orvcore::Utf8String text(reinterpret_cast<const char*>(data), size);
  const orvcore::JSONValue first = JSONParse(text);
  if (!first)
    return 0;
  const orvcore::Utf8String firstText = GetJSONUTF8String(*first);
  const orvcore::JSONValue second = JSONParse(firstText);
  FUZZ_CHECK(second, "the serialised text does not parse");
  FUZZ_CHECK(orvfuzz::SameJSON(first, second), "the tree changed through its text");
  FUZZ_CHECK(GetJSONUTF8String(*second) == firstText, "the second text differs from the first");
  return 0;
}
