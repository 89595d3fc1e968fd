// Kind names, mismatch errors and the range-checked integer reads behind
// Convert.
#include "orvmarshal/JSONConvert.h"

#include <string>

namespace orvmarshal {

// Turns JSON values into range-checked integers and words the errors for values that do not fit.
// The two readers accept either stored integer type, signed or unsigned, and compare before they
// cast, so a value is refused rather than wrapped. A value of another kind goes through KindName
// into the mismatch text. Failures leave as ConversionError, which callers can also catch as
// std::invalid_argument.
ConversionError::ConversionError(const std::string& text) : std::invalid_argument(text) {}

ConversionError::~ConversionError() = default;

const char* KindName(const orvcore::JSONValue& value) {
  if (!value)
    return "nothing";
  const std::type_info& type = value->type();
  // Two different absences: a null pointer was "nothing" above, while a value that exists but
  // holds no content is JSON null.
  if (value->empty())
    return "null";
  if (type == typeid(orvcore::JSONObject))
    return "an object";
  if (type == typeid(orvcore::JSONArray))
    return "an array";
  if (type == typeid(orvcore::Utf8String))
    return "a string";
  if (type == typeid(bool))
    return "a bool";
  if (type == typeid(std::int64_t) || type == typeid(std::uint64_t))
    return "an integer";
  if (type == typeid(double))
    return "a number";
  return "an unknown kind";
}

void ThrowKindMismatch(const char* expected, const orvcore::JSONValue& value) {
  throw ConversionError(std::string("expected ") + expected + ", got " + KindName(value));
}

// Keeps only the text of the caught error, so nested calls build a prefix chain, outermost place
// first.
void ThrowWithContext(const std::string& where, const std::exception& error) {
  throw ConversionError(where + ": " + error.what());
}

namespace detail {

namespace {

[[noreturn]] void ThrowOutOfRange(const std::string& number, const std::string& lowest,
                                  const std::string& highest) {
  throw ConversionError("expected an integer from " + lowest + " to " + highest + ", got " +
                        number);
}

}  // namespace

std::int64_t ReadInteger(const orvcore::JSONValue& value, std::int64_t lowest,
                         std::int64_t highest) {
  if (const std::int64_t* held = Held<std::int64_t>(value)) {
    if (*held < lowest || *held > highest)
      ThrowOutOfRange(std::to_string(*held), std::to_string(lowest), std::to_string(highest));
    return *held;
  }
  if (const std::uint64_t* held = Held<std::uint64_t>(value)) {
    // Compared as unsigned, since a value above the signed maximum would turn negative if cast
    // first. This needs highest to be non-negative.
    if (*held > static_cast<std::uint64_t>(highest))
      ThrowOutOfRange(std::to_string(*held), std::to_string(lowest), std::to_string(highest));
    return static_cast<std::int64_t>(*held);
  }
  ThrowKindMismatch("an integer", value);
}

std::uint64_t ReadUnsigned(const orvcore::JSONValue& value, std::uint64_t highest) {
  if (const std::int64_t* held = Held<std::int64_t>(value)) {
    // The sign is tested first: -1 cast to unsigned would be 18446744073709551615. With highest
    // 255, a held 300 reports "expected an integer from 0 to 255, got 300".
    if (*held < 0 || static_cast<std::uint64_t>(*held) > highest)
      ThrowOutOfRange(std::to_string(*held), "0", std::to_string(highest));
    return static_cast<std::uint64_t>(*held);
  }
  if (const std::uint64_t* held = Held<std::uint64_t>(value)) {
    if (*held > highest)
      ThrowOutOfRange(std::to_string(*held), "0", std::to_string(highest));
    return *held;
  }
  ThrowKindMismatch("an integer", value);
}

}  // namespace detail
}  // namespace orvmarshal
