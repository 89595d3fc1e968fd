// The delays between connection attempts of a ReconnectingClient: capped
// exponential backoff with jitter. A pure function, so tests can walk it.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvmarshal {
namespace detail {

// The delay before the next attempt after failedAttempts failed ones (>= 1):
// initial * 2^(failedAttempts-1), never above cap, less up to `jitter` of it
// (0..1) by random01 (0 <= random01 < 1). initial is at least 1 ms; a cap
// below it caps it too.
std::chrono::milliseconds BackoffDelay(std::uint32_t failedAttempts,
                                       std::chrono::milliseconds initial,
                                       std::chrono::milliseconds cap, double jitter,
                                       double random01);

}  // namespace detail
}  // namespace orvmarshal
