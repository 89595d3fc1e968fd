// The error codes the library and its host layer send. The library's own,
// -10004 to -10000, answer the base protocol's failures; the layer's
// (RegisterFunction) use JSON-RPC's numbers. Every other code in an error
// answer is a handler's own. docs/errors.md lists each with its text.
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

// The host layer's codes: outside the library's range, so a client adds no
// " - Original request" to their texts.
enum LayerErrorCode : std::int32_t {
  // A parameter of a RegisterFunction function of the wrong kind or out of
  // range (JSON-RPC's "Invalid params"); the text names it.
  ErrorCode_kInvalidParams = -32602,
  // The function's access rule refused the caller.
  ErrorCode_kAccessDenied = -32001,
};

inline constexpr char kAccessDeniedText[] = "Access denied";

}  // namespace orvmarshal
