// Request objects of the call layer.
#include "layer/detail/RequestMessage.h"

#include <exception>
#include <stdexcept>

#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/JSONConvert.h"

namespace orvmarshal {
namespace detail {

// Builds request objects and reads back what errors need from them: the request ID, the request's
// text and a shortened error message. BuildRequest raises std::invalid_argument for params that
// are not an array, while RequestIDOf and RequestText fall back to 0 and an empty string.
orvcore::JSONValue BuildRequest(const char* caller, const std::string& method,
                                const orvcore::JSONValue& params) {
  if (!orvcore::AsArray(params))
    throw std::invalid_argument(std::string(caller) + " " + method +
                                ": params must be a JSON array, got " + KindName(params));
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONObject& object = *orvcore::AsObject(message);
  object.emplace("method", orvcore::MakeString(method));
  object.emplace("params", params);
  return message;
}

std::int64_t RequestIDOf(const orvcore::JSONValue& message, const char* key) {
  const std::int64_t* id =
      Held<std::int64_t>(orvcore::serialization::GetVariantInObject(message, key));
  // A missing key and a value that is not a 64-bit integer both give 0.
  return id ? *id : 0;
}

std::string RequestText(const orvcore::JSONValue& message) {
  try {
    return orvcore::serialization::GetJSONUTF8String(*message);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string ErrorMessageText(std::int32_t code, const std::u16string& message) {
  std::string text = orvcore::utility::UTF16to8(message);
  static const char kSuffix[] = " - Original request: '";
  // With a library error code, "Bad call - Original request: '{}'" becomes "Bad call"; other codes
  // keep their text whole. rfind cuts at the last such suffix.
  const std::size_t suffix = text.rfind(kSuffix);
  if (IsLibraryErrorCode(code) && suffix != std::string::npos && text.back() == '\'')
    text.erase(suffix);
  return text;
}

}  // namespace detail
}  // namespace orvmarshal
