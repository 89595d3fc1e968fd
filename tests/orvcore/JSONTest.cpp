#include "orvcore/JSON.h"

#include <gtest/gtest.h>

namespace orvcore {
namespace serialization {
namespace {

TEST(JSONParse, ReadsAMessageAndItsTrailingNul) {
  const Utf8String text("{\"id\":7,\"method\":\"add\",\"params\":[1,-2,3.5,true,null,\"x\"]}");
  JSONValue value = JSONParse(text + '\0');
  ASSERT_TRUE(ObjectHasProperty(value, "id"));
  EXPECT_EQ(7, boost::any_cast<std::int64_t>(*GetVariantInObject(value, "id")));
  EXPECT_EQ("add", boost::any_cast<Utf8String>(*GetVariantInObject(value, "method")));
  JSONArray* params = AsArray(GetVariantInObject(value, "params"));
  ASSERT_NE(nullptr, params);
  ASSERT_EQ(6u, params->size());
  EXPECT_EQ(3.5, boost::any_cast<double>(*(*params)[2]));
  EXPECT_TRUE((*params)[4] && (*params)[4]->empty());
  EXPECT_EQ(text, GetJSONUTF8String(*value));
}

}  // namespace
}  // namespace serialization
}  // namespace orvcore
