// The library's own error codes, -10004 to -10000; every other code in an
// error answer is a handler's own.
#pragma once

#include <cstdint>

namespace orvmarshal {

enum ErrorCode : std::int32_t {
  ErrorCode_kHandlerException = -10000,      // the handler raised before answering
  ErrorCode_kConnectionTerminated = -10001,  // the connection ended; never sent
  ErrorCode_kUnknownRequest = -10002,        // no handler, or a notification handler
  ErrorCode_kParameterCount = -10003,        // wrong number of parameters
  // The request's "deadline" passed before its handler started; sent only to
  // peers that announced the "deadline" feature.
  ErrorCode_kDeadlineExceeded = -10004,
  ErrorCode_kReserved = ErrorCode_kDeadlineExceeded,  // the former name
};

constexpr std::int32_t kLibraryErrorFirst = -10004;
constexpr std::int32_t kLibraryErrorLast = -10000;

inline bool IsLibraryErrorCode(std::int32_t code) {
  return code >= kLibraryErrorFirst && code <= kLibraryErrorLast;
}

}  // namespace orvmarshal
