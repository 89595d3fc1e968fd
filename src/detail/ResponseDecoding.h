// Response decoding: turns a matched answer into a call of the result or the
// error callback. Library error codes (-10004..-10000 in the low 32 bits) get
// " - Original request: '" + originalRequest + "'" appended to the message.
// Malformed "code"/"message"/"originalRequest" raise boost::bad_any_cast before
// any callback; an exception from a callback leaves the decoding.
#pragma once

#include <cstdint>

#include "orvcore/JSON.h"
#include "orvmarshal/RPCClient.h"

namespace orvmarshal {
namespace detail {

bool DispatchResponse(std::int64_t requestID, const orvcore::JSONValue& message,
                      const ResponseCallbacks& callbacks);
bool DispatchResponseEx(std::int64_t requestID, const orvcore::JSONValue& message,
                        const ResponseCallbacksEx& callbacks);

}  // namespace detail
}  // namespace orvmarshal
