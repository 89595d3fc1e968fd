// The request objects the call layer sends, and what it reads back from them.
#pragma once

#include <cstdint>
#include <string>

#include "orvcore/JSON.h"

namespace orvmarshal {
namespace detail {

// {"method": method, "params": params}. Raises std::invalid_argument, naming
// the caller ("Call", "Stream", ...) and the method, when params is not an
// array: the peer would drop such a request without an answer.
orvcore::JSONValue BuildRequest(const char* caller, const std::string& method,
                                const orvcore::JSONValue& params);

// The request ID the client wrote into message under key ("id" or "xid"),
// or 0. The client adds it even when the send fails and returns 0.
std::int64_t RequestIDOf(const orvcore::JSONValue& message, const char* key);

// The message's JSON text, for error reports; "" when it cannot be written.
std::string RequestText(const orvcore::JSONValue& message);

// An error answer's message without the " - Original request: '...'" that
// the client appends to the library's own codes (the request is reported on
// its own).
std::string ErrorMessageText(std::int32_t code, const std::u16string& message);

}  // namespace detail
}  // namespace orvmarshal
