// A point in time as templates see it: seconds and nanoseconds since the
// Unix epoch, and the zone it is shown in (the process's local zone unless
// another is chosen).
//
// It prints as "2006-01-02 15:04:05.999999999 -0700 MST" (the fraction with
// its trailing zeros trimmed, and left out when zero), and templates call its
// methods: {{.ModTime.Format "2006-01-02 15:04"}}, {{.ModTime.Unix}},
// {{.ModTime.UTC.Year}}. Format takes a layout written as the reference time
// Mon Jan 2 15:04:05 MST 2006 would look (see format()).
//
//   Value(tmpl::Time(info.ModTime))              // from a system_clock time point, local zone
//   Value(tmpl::Time::fromUnix(1700000000, 5))   // seconds and nanoseconds since the epoch
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

// Where a time is shown: the process's local zone (as the C library reads it
// from TZ or /etc/localtime), UTC, or a fixed offset east of UTC.
class TimeZone {
 public:
  [[nodiscard]] static TimeZone local() { return TimeZone(Kind::local, 0); }
  [[nodiscard]] static TimeZone utc() { return TimeZone(Kind::utc, 0); }
  // An offset in seconds east of UTC, with no name ("MST" shows the offset).
  [[nodiscard]] static TimeZone fixed(std::int32_t offsetSeconds) { return TimeZone(Kind::fixed, offsetSeconds); }

  [[nodiscard]] bool isLocal() const { return kind_ == Kind::local; }
  [[nodiscard]] bool isUtc() const { return kind_ == Kind::utc; }

  bool operator==(const TimeZone&) const = default;

 private:
  friend struct Time;
  enum class Kind : std::uint8_t { local, utc, fixed };
  TimeZone(Kind kind, std::int32_t offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  std::int32_t offset_;
};

struct Time {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  std::int32_t nanos = 0;    // [0, 999999999], added to `seconds`
  TimeZone zone = TimeZone::local();

  Time() = default;
  explicit Time(std::chrono::system_clock::time_point point, TimeZone zone = TimeZone::local());
  // Nanoseconds outside [0, 1e9) carry into the seconds.
  [[nodiscard]] static Time fromUnix(std::int64_t seconds, std::int64_t nanos = 0, TimeZone zone = TimeZone::local());

  // The same instant shown in another zone.
  [[nodiscard]] Time in(TimeZone other) const;

  // The time written by `layout`, in which these parts of the reference time
  // stand for the same part of this one, and all else is copied:
  //   year "2006" "06"; month "January" "Jan" "01" "1"; day "02" "_2" "2";
  //   day of the year "002" "__2"; weekday "Monday" "Mon";
  //   hour "15" (24-hour) "03" "3" (12-hour); minute "04" "4"; second "05" "5";
  //   "PM" "pm"; fraction of a second ".000" (that many digits) or ".999"
  //   (trailing zeros trimmed, the dot too when nothing is left; "," works too);
  //   zone "MST" (its abbreviation, or "-0700" when it has none),
  //   "-0700" "-07:00" "-07" "-070000" "-07:00:00", and with "Z" in place of
  //   the sign ("Z07:00"), which writes "Z" for UTC.
  [[nodiscard]] std::string format(std::string_view layout) const;

  // format("2006-01-02 15:04:05.999999999 -0700 MST"): how a time prints.
  [[nodiscard]] std::string text() const;

  // The same instant, whatever the zone.
  [[nodiscard]] bool sameInstant(const Time& other) const { return seconds == other.seconds && nanos == other.nanos; }
  [[nodiscard]] bool before(const Time& other) const {
    return seconds < other.seconds || (seconds == other.seconds && nanos < other.nanos);
  }

  bool operator==(const Time&) const = default;
};

namespace detail {

// While one lives on a thread, Time::format there remembers the local zone's
// offset and abbreviation at the last instant it looked up, so that a page
// showing each time in several layouts asks the C library once per time. Only
// for the span of one execution: the zone rules may change between two (TZ
// and tzset).
class LocalZoneMemo {
 public:
  LocalZoneMemo();
  ~LocalZoneMemo();
  LocalZoneMemo(const LocalZoneMemo&) = delete;
  LocalZoneMemo& operator=(const LocalZoneMemo&) = delete;

  bool known = false;
  std::int64_t seconds = 0;
  std::int32_t offset = 0;
  std::string name;

 private:
  LocalZoneMemo* outer_;
};

}  // namespace detail
}  // namespace tmpl
