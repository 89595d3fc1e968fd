// Conversions to and from nlohmann::json, and nlohmann::json as a Convert type.
#include "orvmarshal/NlohmannJSON.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "orvmarshal/JSONBuild.h"
#include "orvmarshal/JSONRead.h"

namespace {

TEST(NlohmannJSON, EveryKindGoesBothWaysAndKeepsItsText) {
  const char* texts[] = {
      "null", "true", "false", "0", "-9223372036854775808", "18446744073709551615", "2.5",
      "\"h\\u00e9\"", "[]", "{}", "[1,[2,{\"a\":null}]]", "{\"a\":{\"b\":[true,\"x\"]},\"c\":-1}",
  };
  for (const char* text : texts) {
    const orvcore::JSONValue ours = orvmarshal::ParseText(text);
    const nlohmann::json theirs = orvmarshal::ToNlohmann(ours);
    // nlohmann's own parser is the reference here, so a mistake made alike in both conversions
    // still shows.
    EXPECT_EQ(nlohmann::json::parse(text), theirs) << text;
    // Compared as text because JSONValue equality is pointer identity, and the round trip builds
    // new values.
    EXPECT_EQ(orvmarshal::ToText(ours), orvmarshal::ToText(orvmarshal::FromNlohmann(theirs)))
        << text;
  }
}

TEST(NlohmannJSON, IntegersKeepTheirKind) {
  // nlohmann's == treats 5 and 5.0 as equal, so only these kind queries would notice an integer
  // turned into a float.
  EXPECT_TRUE(orvmarshal::ToNlohmann(orvcore::MakeInt(5)).is_number_integer());
  EXPECT_FALSE(orvmarshal::ToNlohmann(orvcore::MakeInt(5)).is_number_float());
  // 5u is held unsigned by nlohmann and must still read as a signed integer.
  EXPECT_EQ(5, orvmarshal::As<std::int64_t>(orvmarshal::FromNlohmann(nlohmann::json(5u))));
  EXPECT_EQ(2.0, orvmarshal::As<double>(orvmarshal::FromNlohmann(nlohmann::json(2.0))));
  EXPECT_EQ("2.0", orvmarshal::ToText(orvmarshal::FromNlohmann(nlohmann::json(2.0))));
}

TEST(NlohmannJSON, IsAConvertTypeInsideBuilders) {
  // nlohmann takes a list of pairs that start with a string as an object, so this is {"x":1}.
  const nlohmann::json params = {{"x", 1}};
  EXPECT_EQ("{\"p\":{\"x\":1}}", orvmarshal::ToText(orvmarshal::Object{{"p", params}}));
}

TEST(NlohmannJSON, ValuesWithoutAJSONFormAreRefused) {
  EXPECT_THROW(orvmarshal::FromNlohmann(nlohmann::json::binary({1, 2})),
               orvmarshal::ConversionError);
  // Absent is refused, whereas a JSON null converts.
  EXPECT_THROW(orvmarshal::ToNlohmann(orvcore::JSONValue()), orvmarshal::ConversionError);
}

}  // namespace
