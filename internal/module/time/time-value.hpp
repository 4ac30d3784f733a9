// The time value that the timer modules hand in: an instant with its local
// calendar reading ("time.Time", held by value). Prints and encodes as RFC
// 3339 text with nanoseconds; templates reach the usual accessors (Unix,
// Year, Month, Hour, String ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/value.hpp"
#include "internal/common/context.hpp"
#include "internal/config/param-table.hpp"

namespace velmora::module {

class TimeValue final : public Record {
 public:
  using Clock = std::chrono::system_clock;

  // utc: read the calendar in UTC instead of the local zone.
  explicit TimeValue(Clock::time_point t, bool utc = false);

  Clock::time_point Time() const { return time_; }
  int64_t UnixNano() const { return unixNano_; }
  int64_t Unix() const;
  int Year() const { return year_; }
  int Month() const { return month_; }  // 1 to 12
  int Day() const { return day_; }
  int Hour() const { return hour_; }
  int Minute() const { return minute_; }
  int Second() const { return second_; }
  int Nanosecond() const { return nanosecond_; }
  int YearDay() const { return yearDay_; }  // 1 to 366
  int Weekday() const { return weekday_; }  // 0 is Sunday
  int64_t OffsetSeconds() const { return offset_; }  // east of UTC
  const std::string& ZoneName() const { return zone_; }
  bool IsUTC() const { return utc_; }

  // "2006-01-02T15:04:05.999999999+01:00": fraction without trailing
  // zeros (none when whole), "Z" for a zero offset.
  std::string RFC3339Nano() const;

  const RecordType& Type() const override;

 private:
  Clock::time_point time_;
  bool utc_;
  int64_t unixNano_ = 0;
  int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0, nanosecond_ = 0;
  int yearDay_ = 0, weekday_ = 0;
  int64_t offset_ = 0;
  std::string zone_;
};

// A time value payload of t in the local zone.
Value TimeValueOf(TimeValue::Clock::time_point t);

// Waits until the monotonic deadline or the end of ctx; true when ctx ended.
bool WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline);

// The "duration" parameter of the timer modules: milliseconds, of which
// only the low 32 bits count.
template <typename S>
config::Row<S, int64_t> DurationParam(int64_t S::*member) {
  return config::Int("duration", member).Title("Duration").Description("Interval duration in milliseconds").Required();
}

}  // namespace velmora::module
