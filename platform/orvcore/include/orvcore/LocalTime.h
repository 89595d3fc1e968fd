// The wall clock in local time, to the millisecond.
#pragma once

namespace orvcore {
namespace timesupport {

struct LocalTime {
  int mYear;   // four digits
  int mMonth;  // 1 to 12
  int mDay;    // 1 to 31
  int mHour;   // 0 to 23
  int mMinute;
  int mSecond;
  int mMillisecond;  // 0 to 999
};

// One reading of the clock.
LocalTime CurrentLocalTime();

}  // namespace timesupport
}  // namespace orvcore
