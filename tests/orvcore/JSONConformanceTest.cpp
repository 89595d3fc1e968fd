// The parsing test vectors: y_ files must parse, n_ files must not, and every
// i_ file has the outcome chosen for it below.
#include "orvcore/JSON.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestData.h"

namespace orvcore {
namespace serialization {
namespace {

struct Vector {
  std::string mName;
  Utf8String mText;
};

std::vector<Vector> VectorsStartingWith(char prefix) {
  std::vector<Vector> vectors;
  const std::filesystem::path dir = orvtest::TestDataPath("JSONTestSuite/test_parsing");
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != prefix) {
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    vectors.push_back({name, Utf8String(std::istreambuf_iterator<char>(file), {})});
  }
  std::sort(vectors.begin(), vectors.end(),
            [](const Vector& a, const Vector& b) { return a.mName < b.mName; });
  return vectors;
}

// Serialising a parsed value and parsing that text again gives the same text.
void ExpectStableRoundTrip(const Vector& v, const JSONValue& value) {
  const Utf8String once = GetJSONUTF8String(*value);
  JSONValue again = JSONParse(once);
  ASSERT_TRUE(again) << v.mName << ": " << once;
  EXPECT_EQ(once, GetJSONUTF8String(*again)) << v.mName;
}

TEST(JSONConformance, EveryValidTextParses) {
  const std::vector<Vector> vectors = VectorsStartingWith('y');
  ASSERT_EQ(95u, vectors.size());
  for (const Vector& v : vectors) {
    JSONValue value = JSONParse(v.mText);
    ASSERT_TRUE(value) << v.mName;
    ExpectStableRoundTrip(v, value);
  }
}

TEST(JSONConformance, EveryInvalidTextGivesAnEmptyValue) {
  const std::vector<Vector> vectors = VectorsStartingWith('n');
  ASSERT_EQ(188u, vectors.size());
  for (const Vector& v : vectors) {
    JSONValue value;
    EXPECT_NO_THROW(value = JSONParse(v.mText)) << v.mName;
    if (v.mName == "n_multidigit_number_then_00.json") {
      // A value followed by NUL is how every received message ends.
      ASSERT_TRUE(value) << v.mName;
      EXPECT_EQ(123, boost::any_cast<std::int64_t>(*value));
    } else {
      EXPECT_FALSE(value) << v.mName;
    }
  }
}

// The outcome chosen for each implementation-defined text.
const std::map<std::string, bool> kAcceptedIndefinite = {
    // Numbers: a double that underflows becomes 0.0; a double beyond the
    // range of double, and an integer beyond the 64-bit ranges, is refused
    // rather than rounded to a different value.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_huge_exp.json", false},
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_too_big_neg_int.json", false},
    {"i_number_too_big_pos_int.json", false},
    {"i_number_very_big_negative_int.json", false},
    // A \u escape that is not part of a valid surrogate pair cannot be
    // represented in UTF-8: refused.
    {"i_object_key_lone_2nd_surrogate.json", false},
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_lone_second_surrogate.json", false},
    // Text that is not valid UTF-8 is refused.
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    // UTF-16 text is converted before it reaches the parser; a byte order
    // mark is not JSON.
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
    // Within the nesting limit.
    {"i_structure_500_nested_arrays.json", true},
};

TEST(JSONConformance, EveryImplementationDefinedTextHasItsChosenOutcome) {
  const std::vector<Vector> vectors = VectorsStartingWith('i');
  ASSERT_EQ(kAcceptedIndefinite.size(), vectors.size());
  for (const Vector& v : vectors) {
    const auto chosen = kAcceptedIndefinite.find(v.mName);
    ASSERT_NE(kAcceptedIndefinite.end(), chosen) << v.mName << " has no chosen outcome";
    JSONValue value;
    EXPECT_NO_THROW(value = JSONParse(v.mText)) << v.mName;
    EXPECT_EQ(chosen->second, bool(value)) << v.mName;
    if (value) {
      ExpectStableRoundTrip(v, value);
    }
  }
}

}  // namespace
}  // namespace serialization
}  // namespace orvcore
