// Capped exponential backoff with jitter.
#include "layer/detail/Backoff.h"

#include <algorithm>

namespace orvmarshal {
namespace detail {

std::chrono::milliseconds BackoffDelay(std::uint32_t failedAttempts,
                                       std::chrono::milliseconds initial,
                                       std::chrono::milliseconds cap, double jitter,
                                       double random01) {
  const std::int64_t capped = std::max<std::int64_t>(cap.count(), 0);
  // At least 1 ms, so that a zero setting still doubles.
  std::int64_t delay = std::min<std::int64_t>(std::max<std::int64_t>(initial.count(), 1), capped);
  // Doubling stops at the cap, so it cannot overflow whatever the count.
  for (std::uint32_t n = 1; n < failedAttempts && delay < capped; ++n)
    delay = std::min<std::int64_t>(delay * 2, capped);
  jitter = std::clamp(jitter, 0.0, 1.0);
  random01 = std::clamp(random01, 0.0, 1.0);
  const auto cut = static_cast<std::int64_t>(static_cast<double>(delay) * jitter * random01);
  return std::chrono::milliseconds(delay - std::min(cut, delay));
}

}  // namespace detail
}  // namespace orvmarshal
