// Response decoding: a matched answer becomes one call of the request's result
// or error callback.
#include "detail/ResponseDecoding.h"

#include <string>

#include "detail/Envelope.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvmarshal {
namespace detail {

namespace {

struct DecodedError {
  std::int32_t mCode;
  std::u16string mMessage;
};

std::u16string Widen(const char* text, std::uint64_t length) {
  return orvcore::utility::AsciiToUTF16(text, length);
}

// Reads "code" and "message" of the answer's "error" (absent members read as
// 0 and empty); library codes get the original request appended. Members of
// the wrong type raise boost::bad_any_cast before any callback runs.
DecodedError DecodeError(const orvcore::JSONValue& message) {
  const orvcore::JSONValue& error = FindMemberOrEmpty(message, "error");
  DecodedError decoded;
  // The low 32 bits are the code.
  decoded.mCode = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadInteger(error, "code")));
  decoded.mMessage = ReadWideString(error, "message");
  if (IsLibraryErrorCode(decoded.mCode)) {
    static const char kPrefix[] = " - Original request: '";
    const std::u16string originalRequest = ReadWideString(error, "originalRequest");
    decoded.mMessage += Widen(kPrefix, sizeof(kPrefix) - 1);
    decoded.mMessage += originalRequest;
    decoded.mMessage += Widen("'", 1);
  }
  return decoded;
}

}  // namespace

bool DispatchResponse(std::int64_t requestID, const orvcore::JSONValue& message,
                      const ResponseCallbacks& callbacks) {
  // The result is handed over in place: the message outlives the call.
  if (const orvcore::JSONValue* result = FindMemberPointer(message, "result")) {
    if (callbacks.first)
      callbacks.first(*result, requestID);
    return true;
  }
  const DecodedError error = DecodeError(message);
  if (callbacks.second)
    callbacks.second(error.mCode, error.mMessage, requestID);
  return true;
}

bool DispatchResponseEx(std::int64_t requestID, const orvcore::JSONValue& message,
                        const ResponseCallbacksEx& callbacks) {
  // The result is handed over in place: the message outlives the call.
  if (const orvcore::JSONValue* result = FindMemberPointer(message, "result")) {
    if (callbacks.first)
      callbacks.first(requestID, *result);
    return true;
  }
  const DecodedError error = DecodeError(message);
  if (callbacks.second)
    callbacks.second(requestID, error.mCode, error.mMessage);
  return true;
}

}  // namespace detail
}  // namespace orvmarshal
