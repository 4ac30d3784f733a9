/*
 * Turns a system clock instant into a record that carries its calendar fields, and provides the
 * deadline wait that goes with it. The constructor does the whole breakdown once, so accessors,
 * text form and record methods only read stored fields and never consult the time zone again. Type
 * publishes those readings through one table of fields and methods shared by every instance.
 * WaitUntil is separate from the record: it runs on the steady clock, so changes to the wall clock
 * don't move a deadline.
 */
#include "internal/module/time/time-value.hpp"

#include <ctime>
#include <mutex>

namespace velmora::module {

namespace {

// Floor division, so that instants before 1970 split into seconds and a
// non-negative fraction.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The cast is unchecked: r must be a TimeValue, which holds while these callbacks are reached only
// through the table that Type returns.
const TimeValue& asTime(const Record& r) { return static_cast<const TimeValue&>(r); }

FieldDesc privateField(std::string name, std::function<Value(const Record&)> get) {
  FieldDesc f;
  f.name = std::move(name);
  f.exported = false;
  f.get = std::move(get);
  return f;
}

// Wraps a getter as a callable method. The arguments are ignored, so passing some is not an error.
MethodDesc method(std::string name, std::function<Value(const TimeValue&)> get) {
  MethodDesc m;
  m.name = std::move(name);
  m.call = [get = std::move(get)](const Record& r, std::span<const Value>) -> Result<Value> { return get(asTime(r)); };
  return m;
}

// Appends the last two decimal digits, zero padded: 7 gives "07". v must not be negative, or the
// characters fall below '0'.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

TimeValue::TimeValue(Clock::time_point t, bool utc) : time_(t), utc_(utc) {
  unixNano_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // One nanosecond before 1970 gives secs = -1 and a fraction of 999999999; truncating division
  // would give 0 and -1.
  const int64_t secs = floorDiv(unixNano_, 1'000'000'000);
  nanosecond_ = static_cast<int>(unixNano_ - secs * 1'000'000'000);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    // localtime_r need not read TZ again; do it once.
    static std::once_flag tzOnce;
    // Threads that build their first local value together wait here until tzset has finished.
    std::call_once(tzOnce, [] { tzset(); });
    localtime_r(&tt, &tm);
  }
  year_ = tm.tm_year + 1900;
  month_ = tm.tm_mon + 1;
  day_ = tm.tm_mday;
  hour_ = tm.tm_hour;
  minute_ = tm.tm_min;
  second_ = tm.tm_sec;
  yearDay_ = tm.tm_yday + 1;
  weekday_ = tm.tm_wday;
  offset_ = utc ? 0 : tm.tm_gmtoff;
  // tm_zone may be null, and a std::string can't be assigned from a null pointer.
  zone_ = utc ? "UTC" : (tm.tm_zone ? tm.tm_zone : "");
}

int64_t TimeValue::Unix() const { return floorDiv(unixNano_, 1'000'000'000); }

std::string TimeValue::RFC3339Nano() const {
  std::string out;
  // 35 is the longest form with a four-digit year: 19 for date and time, 10 for the fraction, 6
  // for the offset.
  out.reserve(35);
  int y = year_;
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out += '-';
  append2(out, month_);
  out += '-';
  append2(out, day_);
  out += 'T';
  append2(out, hour_);
  out += ':';
  append2(out, minute_);
  out += ':';
  append2(out, second_);
  if (nanosecond_ != 0) {
    std::string frac = std::to_string(nanosecond_);
    // 5000000 ns becomes "005000000", then "005" once the zeros are trimmed. The value is below
    // 10^9, so the pad count can't go negative.
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Decided by the offset, not by utc_: a local zone at offset zero also prints "Z".
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int64_t off = offset_;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is already written, so -12600 seconds continues as 12600 and gives "-03:30".
    // Leftover seconds of an offset are dropped.
    append2(out, static_cast<int>(off / 3600));
    out += ':';
    append2(out, static_cast<int>(off / 60 % 60));
  }
  return out;
}

// Built on the first call; initialization of a function-local static is thread-safe, and the
// reference stays valid afterwards.
const RecordType& TimeValue::Type() const {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "time.Time";
    t.byReference = false;
    // Deep equality compares the instant and the zone offset.
    t.fields.push_back(privateField("unixNano", [](const Record& r) { return Value::OfInt64(asTime(r).UnixNano()); }));
    t.fields.push_back(privateField("offset", [](const Record& r) { return Value::OfInt(asTime(r).OffsetSeconds()); }));
    auto i = [](int v) { return Value::OfInt(v); };
    t.methods.push_back(method("Unix", [](const TimeValue& v) { return Value::OfInt64(v.Unix()); }));
    t.methods.push_back(method("UnixMilli", [](const TimeValue& v) { return Value::OfInt64(floorDiv(v.UnixNano(), 1'000'000)); }));
    t.methods.push_back(method("UnixMicro", [](const TimeValue& v) { return Value::OfInt64(floorDiv(v.UnixNano(), 1'000)); }));
    t.methods.push_back(method("UnixNano", [](const TimeValue& v) { return Value::OfInt64(v.UnixNano()); }));
    t.methods.push_back(method("Year", [i](const TimeValue& v) { return i(v.Year()); }));
    t.methods.push_back(method("Month", [i](const TimeValue& v) { return i(v.Month()); }));
    t.methods.push_back(method("Day", [i](const TimeValue& v) { return i(v.Day()); }));
    t.methods.push_back(method("Hour", [i](const TimeValue& v) { return i(v.Hour()); }));
    t.methods.push_back(method("Minute", [i](const TimeValue& v) { return i(v.Minute()); }));
    t.methods.push_back(method("Second", [i](const TimeValue& v) { return i(v.Second()); }));
    t.methods.push_back(method("Nanosecond", [i](const TimeValue& v) { return i(v.Nanosecond()); }));
    t.methods.push_back(method("YearDay", [i](const TimeValue& v) { return i(v.YearDay()); }));
    t.methods.push_back(method("Weekday", [i](const TimeValue& v) { return i(v.Weekday()); }));
    t.methods.push_back(method("String", [](const TimeValue& v) { return Value::OfString(v.RFC3339Nano()); }));
    t.methods.push_back(method("UTC", [](const TimeValue& v) {
      return Value::OfRecord(std::make_shared<const TimeValue>(v.Time(), true));
    }));
    t.methods.push_back(method("Local", [](const TimeValue& v) { return TimeValueOf(v.Time()); }));
    t.textForm = [](const Record& r) { return asTime(r).RFC3339Nano(); };
    // The text holds only digits and "-:.+TZ", so quoting needs no escaping.
    t.jsonForm = [](const Record& r) -> Result<std::string> { return "\"" + asTime(r).RFC3339Nano() + "\""; };
    return t;
  }();
  return type;
}

Value TimeValueOf(TimeValue::Clock::time_point t) { return Value::OfRecord(std::make_shared<const TimeValue>(t)); }

bool WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto now = std::chrono::steady_clock::now();
    // An ended context wins even when the deadline has passed, so a caller doesn't act after a
    // stop.
    if (now >= deadline) return ctx.Done();
    // Rounded up, so the wait never ends before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (ctx.WaitFor(left)) return true;
  }
}

}  // namespace velmora::module
