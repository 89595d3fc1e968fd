/*
 * Reads the system clock once and splits it into local calendar fields and milliseconds, so that
 * both parts describe the same instant.
 */
#include "orvcore/LocalTime.h"

#include <chrono>
#include <ctime>

namespace orvcore {
namespace timesupport {

LocalTime CurrentLocalTime() {
  const long long sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // 1500 ms gives second 1 here and 500 ms below.
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  std::tm local = {};
  localtime_r(&seconds, &local);
  // tm counts years from 1900 and months from 0.
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(sinceEpoch % 1000)};
}

}  // namespace timesupport
}  // namespace orvcore
