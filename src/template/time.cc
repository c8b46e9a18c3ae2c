/*
 * Turns an instant, held as seconds and nanoseconds since the epoch, into text by a layout.
 * Time::format looks up the zone's offset, shifts the seconds by it and splits them into a Fields;
 * then nextPart names what the rest of the layout begins with and appendPart writes it to a Text,
 * until the layout is used up. The local zone comes from the C library, or from the memo that
 * currentMemo points to on the running thread. Floor division is used throughout for instants
 * before 1970, because the nanoseconds and the second of the day must not be negative.
 */
#include "template/time.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace tmpl {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Counts in years that start on March 1st, then turns the result back to January-based ones. Day 0
// becomes 719468: era 4, year 369 of the era, day 306 of that year, which gives 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
  // Eras of 400 years (146097 days) starting on March 1st, so the leap day
  // ends each year of the era.
  days += 719'468;
  // Division truncates toward zero, so a negative count is first lowered by 146096 to round down.
  // Day -1 then falls in era -1 as its day 146096, not in era 0.
  std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  std::int64_t dayOfEra = days - era * 146'097;
  // Takes out the leap days passed so far, so that dividing by 365 is exact. On the era's last
  // day, 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, month lengths repeat every five months in 153 days (31, 30, 31, 30, 31). Day 31
  // gives (155 + 2) / 153 = 1, April, and the next line makes it the 1st.
  std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // January and February close a March-based year but belong to the next civil one.
  std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool isLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Needs a month from 1 to 12, as it indexes the table of days before each month in a common year.
// March 1st 2024 gives 59 + 1 + 1 = 61.
int dayOfYear(const CivilDate& d) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[d.month - 1] + d.day + (d.month > 2 && isLeap(d.year) ? 1 : 0);
}

// Rounds down where plain division rounds toward zero: -1 over 86400 gives -1, so the second
// before the epoch falls on the day before it.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The zone's offset east of UTC at an instant, and its abbreviation.
struct ZoneAt {
  std::int32_t offset = 0;
  // A view, so whatever holds the name must outlive this. Empty for a fixed offset, which makes
  // "MST" print the offset instead.
  std::string_view name;
};

// The broken-down time of an instant in its zone.
struct Fields {
  CivilDate date;
  int yearDay;   // 1-366
  int weekday;   // 0 = Sunday
  int hour;
  int minute;
  int second;
  std::int32_t nanos;
  ZoneAt zone;
};

// The text of a format as it is written: in place while it is short, as
// nearly every one is, so that writing a part is a few stores and no call.
class Text {
 public:
  Text() = default;
  // The three pointers may point into this object's own local_, so copied pointers would refer to
  // the other object's buffer.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  Text& operator+=(char c) {
    // The buffer may be exactly full between calls; room is made only when another character
    // comes.
    if (at_ == end_) grow();
    *at_++ = c;
    return *this;
  }
  Text& operator+=(std::string_view text) {
    for (char c : text) *this += c;
    return *this;
  }
  // Two decimal digits of `value` (0-99).
  void twoDigits(int value) {
    *this += static_cast<char>('0' + value / 10);
    *this += static_cast<char>('0' + value % 10);
  }
  // Gives the text up and ends the use of this object: once the heap string is moved out, the
  // pointers no longer belong to it. Short text is copied out of local_.
  [[nodiscard]] std::string take() && {
    if (begin_ == local_) return std::string(local_, at_);
    heap_.resize(static_cast<std::size_t>(at_ - begin_));
    return std::move(heap_);
  }

 private:
  // Doubles the room, 64 to 128 to 256 bytes, so a long text is copied only a few times.
  [[gnu::noinline]] void grow() {
    const auto used = static_cast<std::size_t>(at_ - begin_);
    std::string bigger(2 * static_cast<std::size_t>(end_ - begin_), '\0');
    // Must come before heap_ is replaced, since from the second growth on begin_ points into
    // heap_.
    std::memcpy(bigger.data(), begin_, used);
    heap_ = std::move(bigger);
    begin_ = heap_.data();
    at_ = begin_ + used;
    end_ = begin_ + heap_.size();
  }

  char local_[64];
  char* begin_ = local_;
  char* at_ = local_;
  char* end_ = local_ + sizeof local_;
  std::string heap_;
};

// appendPadded past one or two digits.
[[gnu::noinline]] void appendPaddedLong(Text& out, std::int64_t value, int width, char pad) {
  // Enough for any 64-bit magnitude, which has at most 20 digits; the digits are filled in from
  // the end backwards.
  char text[24];
  char* end = text + sizeof text;
  char* begin = end;
  bool negative = value < 0;
  // Unsigned, so that the most negative value has a magnitude too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Runs at least once, so that zero still yields a digit.
  do {
    *--begin = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out += '-';
  // The sign does not count toward the width: -5 at width 4 is written "-0005".
  for (int digits = static_cast<int>(end - begin); digits < width; ++digits) out += pad;
  out += std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The sign, then `pad` up to `width` digits, then the digits of `value`.
inline void appendPadded(Text& out, std::int64_t value, int width, char pad = '0') {
  // The quick branches take only values whose digits and padding are known beforehand; all others,
  // such as negative years or a day of the year at width 3, go to appendPaddedLong.
  if (value >= 10 && value < 100 && width <= 2) {  // the commonest: months, days, hours, minutes, seconds
    out.twoDigits(static_cast<int>(value));
  } else if (value >= 1000 && value < 10000 && width <= 4) {  // years
    out.twoDigits(static_cast<int>(value / 100));
    out.twoDigits(static_cast<int>(value % 100));
  } else if (value >= 0 && value < 10 && width <= 2) {
    // A width of 0 means no padding, so 7 is "7" there and "07" at width 2.
    if (width == 2) out += pad;
    out += static_cast<char>('0' + value);
  } else {
    appendPaddedLong(out, value, width, pad);
  }
}

// "+hh", "+hhmm", "+hh:mm", "+hhmmss" or "+hh:mm:ss", by `minutes`, `seconds` and `colons`.
void appendOffset(Text& out, std::int32_t offset, bool minutes, bool seconds, bool colons) {
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the parts are taken from the magnitude: -12600 gives "-", then
  // 03 and 30. An offset of -1800 keeps its sign as "-00:30".
  std::int32_t abs = offset < 0 ? -offset : offset;
  appendPadded(out, abs / 3600, 2);
  // Seconds bring the minutes with them, whatever `minutes` says.
  if (minutes || seconds) {
    if (colons) out += ':';
    appendPadded(out, abs / 60 % 60, 2);
  }
  if (seconds) {
    if (colons) out += ':';
    appendPadded(out, abs % 60, 2);
  }
}

// One part of a layout: what `layout` begins with, and how long it is; 0 for
// a byte copied as it is.
enum class Part {
  literal, longMonth, month, numMonth, zeroMonth, longWeekday, weekday, day, underDay, zeroDay, underYearDay,
  zeroYearDay, hour, hour12, zeroHour12, minute, zeroMinute, second, zeroSecond, longYear, year, pm, upperPm, tz,
  isoTz, isoTzColon, isoTzShort, isoTzSeconds, isoTzColonSeconds, numTz, numTzColon, numTzShort, numTzSeconds,
  numTzColonSeconds, fracZeros, fracNines,
};

struct Token {
  Part part;
  // Bytes of the layout this part takes up, at least 1, so the loop in Time::format moves on each
  // time.
  std::size_t size;
};

bool isDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// `s` must not be empty. Where one form is the start of another, the longer is tried first, or it
// would never be matched; what matches nothing is a literal of one byte.
Token nextPart(std::string_view s) {
  // Compared with memcmp of a constant length, which the compiler does inline.
  auto starts = [&](std::string_view p) { return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0; };
  switch (s[0]) {
    case 'J':
      if (starts("January")) return {Part::longMonth, 7};
      if (starts("Jan")) return {Part::month, 3};
      break;
    case 'M':
      if (starts("Monday")) return {Part::longWeekday, 6};
      if (starts("Mon")) return {Part::weekday, 3};
      if (starts("MST")) return {Part::tz, 3};
      break;
    case '0':
      if (starts("002")) return {Part::zeroYearDay, 3};
      if (s.size() > 1 && s[1] >= '1' && s[1] <= '6') {
        // Indexed by the second digit, "01" to "06": "04" picks entry 3, the minute.
        static constexpr Part kZero[] = {Part::zeroMonth, Part::zeroDay, Part::zeroHour12,
                                         Part::zeroMinute, Part::zeroSecond, Part::year};
        return {kZero[s[1] - '1'], 2};
      }
      break;
    case '1':
      if (starts("15")) return {Part::hour, 2};
      return {Part::numMonth, 1};
    case '2':
      // Without this test first, "2006" would be read as the day followed by literal text.
      if (starts("2006")) return {Part::longYear, 4};
      return {Part::day, 1};
    case '_':
      if (starts("_2")) {
        // "_2006" is a literal "_" before the year.
        if (starts("_2006")) return {Part::literal, 1};
        return {Part::underDay, 2};
      }
      if (starts("__2")) return {Part::underYearDay, 3};
      break;
    case '3': return {Part::hour12, 1};
    case '4': return {Part::minute, 1};
    case '5': return {Part::second, 1};
    case 'P':
      if (starts("PM")) return {Part::upperPm, 2};
      break;
    case 'p':
      if (starts("pm")) return {Part::pm, 2};
      break;
    case '-':
      // "-07" begins all of these forms, so it comes last, and each form with seconds comes before
      // the one without.
      if (starts("-07:00:00")) return {Part::numTzColonSeconds, 9};
      if (starts("-070000")) return {Part::numTzSeconds, 7};
      if (starts("-07:00")) return {Part::numTzColon, 6};
      if (starts("-0700")) return {Part::numTz, 5};
      if (starts("-07")) return {Part::numTzShort, 3};
      break;
    case 'Z':
      if (starts("Z07:00:00")) return {Part::isoTzColonSeconds, 9};
      if (starts("Z070000")) return {Part::isoTzSeconds, 7};
      if (starts("Z07:00")) return {Part::isoTzColon, 6};
      if (starts("Z0700")) return {Part::isoTz, 5};
      if (starts("Z07")) return {Part::isoTzShort, 3};
      break;
    case '.':
    case ',':
      // A run of one digit, "0" or "9", that no further digit follows.
      if (s.size() > 1 && (s[1] == '0' || s[1] == '9')) {
        std::size_t end = 1;
        while (end < s.size() && s[end] == s[1]) ++end;
        // In "04.05" the run "0" is followed by a 5, so the dot is a literal and "05" is then read
        // as the second. In ".000" the run ends the text and the size is 4.
        if (!isDigitAt(s, end)) return {s[1] == '0' ? Part::fracZeros : Part::fracNines, end};
      }
      break;
    default:
      break;
  }
  return {Part::literal, 1};
}

// Cuts the fraction and never rounds it. 500000000 nanoseconds at three digits give ".500", or
// ".5" when trimmed.
void appendFraction(Text& out, char separator, std::int32_t nanos, std::size_t digits, bool trim) {
  std::string all = std::to_string(nanos);
  // Restores the leading zeros of the nine-digit fraction: 5000000 becomes "005000000". This needs
  // `nanos` within 0 to 999999999, as Time::fromUnix leaves it.
  all.insert(0, 9 - all.size(), '0');
  std::string part = all.substr(0, digits > 9 ? 9 : digits);
  if (trim) {
    while (!part.empty() && part.back() == '0') part.pop_back();
    // Returns before the separator is written, so a zero fraction leaves no dangling dot.
    if (part.empty()) return;
  }
  out += separator;
  out += part;
}

// `layout` must be the same text nextPart was given, still starting at the token, because literals
// and fraction separators are copied from it.
void appendPart(Text& out, const Token& token, std::string_view layout, const Fields& f) {
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  switch (token.part) {
    case Part::literal: out += layout.substr(0, token.size); return;
    case Part::longMonth: out += kLongMonths[f.date.month - 1]; return;
    case Part::month: out += kLongMonths[f.date.month - 1].substr(0, 3); return;
    case Part::numMonth: appendPadded(out, f.date.month, 0); return;
    case Part::zeroMonth: appendPadded(out, f.date.month, 2); return;
    case Part::longWeekday: out += kLongDays[f.weekday]; return;
    case Part::weekday: out += kLongDays[f.weekday].substr(0, 3); return;
    case Part::day: appendPadded(out, f.date.day, 0); return;
    case Part::underDay: appendPadded(out, f.date.day, 2, ' '); return;
    case Part::zeroDay: appendPadded(out, f.date.day, 2); return;
    case Part::underYearDay: appendPadded(out, f.yearDay, 3, ' '); return;
    case Part::zeroYearDay: appendPadded(out, f.yearDay, 3); return;
    case Part::hour: appendPadded(out, f.hour, 2); return;
    case Part::hour12: appendPadded(out, hour12, 0); return;
    case Part::zeroHour12: appendPadded(out, hour12, 2); return;
    case Part::minute: appendPadded(out, f.minute, 0); return;
    case Part::zeroMinute: appendPadded(out, f.minute, 2); return;
    case Part::second: appendPadded(out, f.second, 0); return;
    case Part::zeroSecond: appendPadded(out, f.second, 2); return;
    case Part::longYear: appendPadded(out, f.date.year, 4); return;
    // The remainder of a negative year is negative; adding 100 brings it back to 0-99, so year -1
    // gives 99.
    case Part::year: appendPadded(out, ((f.date.year % 100) + 100) % 100, 2); return;
    case Part::pm: out += f.hour >= 12 ? "pm" : "am"; return;
    case Part::upperPm: out += f.hour >= 12 ? "PM" : "AM"; return;
    case Part::tz:
      if (!f.zone.name.empty()) {
        out += f.zone.name;
      } else {
        appendOffset(out, f.zone.offset, true, false, false);
      }
      return;
    case Part::isoTz:
    case Part::isoTzColon:
    case Part::isoTzShort:
    case Part::isoTzSeconds:
    case Part::isoTzColonSeconds:
      // Depends on the offset alone, so a local or fixed zone at offset zero also prints "Z".
      // Other offsets go on to the numeric forms.
      if (f.zone.offset == 0) {
        out += 'Z';
        return;
      }
      [[fallthrough]];
    case Part::numTz:
    case Part::numTzColon:
    case Part::numTzShort:
    case Part::numTzSeconds:
    case Part::numTzColonSeconds: {
      Part p = token.part;
      bool shortForm = p == Part::isoTzShort || p == Part::numTzShort;
      bool seconds = p == Part::isoTzSeconds || p == Part::numTzSeconds || p == Part::isoTzColonSeconds ||
                     p == Part::numTzColonSeconds;
      bool colons = p == Part::isoTzColon || p == Part::numTzColon || p == Part::isoTzColonSeconds ||
                    p == Part::numTzColonSeconds;
      appendOffset(out, f.zone.offset, !shortForm, seconds, colons);
      return;
    }
    // The size includes the separator, hence one digit fewer; layout[0] keeps the dot or comma the
    // layout used.
    case Part::fracZeros: appendFraction(out, layout[0], f.nanos, token.size - 1, false); return;
    case Part::fracNines: appendFraction(out, layout[0], f.nanos, token.size - 1, true); return;
  }
}

}  // namespace

namespace {

// The innermost memo alive on this thread, or null when there is none. It is not owned:
// LocalZoneMemo's constructor and destructor set it.
thread_local detail::LocalZoneMemo* currentMemo = nullptr;

// The local zone's offset at an instant; its abbreviation goes to `name`.
std::int32_t localZoneAt(std::int64_t seconds, std::string& name) {
  // localtime_r reads the zone rules once (tzset) and is safe on any thread.
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fails when the year does not fit in a tm; the time is then shown as UTC.
  if (localtime_r(&when, &tm) == nullptr) {
    name = "UTC";
    return 0;
  }
  name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// The zone of `t` at its instant. Its name is a constant, the memo's, or kept
// in `held`.
ZoneAt zoneAt(const Time& t, bool local, bool utc, std::int32_t fixedOffset, std::string& held) {
  if (utc) return {0, "UTC"};
  if (!local) return {fixedOffset, ""};
  detail::LocalZoneMemo* memo = currentMemo;
  // The returned name views `held`, so the caller must keep that string as long as the result.
  if (memo == nullptr) {
    std::int32_t offset = localZoneAt(t.seconds, held);
    return {offset, held};
  }
  // `known` is needed because 0 is a real instant, not a mark for an empty memo. Nanoseconds are
  // not compared, as they do not affect the zone.
  if (!memo->known || memo->seconds != t.seconds) {
    memo->offset = localZoneAt(t.seconds, memo->name);
    memo->seconds = t.seconds;
    memo->known = true;
  }
  return {memo->offset, memo->name};
}

}  // namespace

Time::Time(std::chrono::system_clock::time_point point, TimeZone zone) {
  // The whole span is passed as nanoseconds, and fromUnix splits it into seconds and a remainder.
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
  *this = fromUnix(0, since, zone);
}

Time Time::fromUnix(std::int64_t seconds, std::int64_t nanos, TimeZone zone) {
  Time t;
  // With -1 nanosecond the carry is -1, leaving 999999999 nanoseconds in the second before.
  // Comparisons and appendFraction rely on that range.
  std::int64_t carry = floorDiv(nanos, kNanosPerSecond);
  t.seconds = seconds + carry;
  t.nanos = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
  t.zone = zone;
  return t;
}

// The result is the same instant by sameInstant(), yet operator== tells the two apart when the
// zones differ.
Time Time::in(TimeZone other) const {
  Time t = *this;
  t.zone = other;
  return t;
}

std::string Time::format(std::string_view layout) const {
  // Declared here because z, and its copy in f, may view this string until the last part is
  // written.
  std::string held;
  ZoneAt z = zoneAt(*this, zone.isLocal(), zone.isUtc(), zone.offset_, held);
  std::int64_t local = seconds + z.offset;
  std::int64_t days = floorDiv(local, kSecondsPerDay);
  // Between 0 and 86399 even before the epoch: local second -1 is day -1, second 86399, shown as
  // 1969-12-31 23:59:59.
  std::int64_t secondOfDay = local - days * kSecondsPerDay;
  Fields f;
  f.date = civilFromDays(days);
  f.yearDay = dayOfYear(f.date);
  // Adding 7 keeps the remainder of a negative day from going below zero: day -1 gives (-1 + 7 +
  // 4) % 7 = 3, a Wednesday.
  f.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  f.hour = static_cast<int>(secondOfDay / 3600);
  f.minute = static_cast<int>(secondOfDay / 60 % 60);
  f.second = static_cast<int>(secondOfDay % 60);
  f.nanos = nanos;
  f.zone = z;
  Text out;
  while (!layout.empty()) {
    Token token = nextPart(layout);
    appendPart(out, token, layout, f);
    layout.remove_prefix(token.size);
  }
  return std::move(out).take();
}

namespace detail {

// Memos nest: the new one starts empty and hides the outer one until it is destroyed. They must be
// destroyed in reverse order, on the thread that made them, for the pointer to be restored
// properly.
LocalZoneMemo::LocalZoneMemo() : outer_(currentMemo) { currentMemo = this; }
LocalZoneMemo::~LocalZoneMemo() { currentMemo = outer_; }

}  // namespace detail

// A fixed zone has no abbreviation, so its offset appears twice, as in "+0200 +0200".
std::string Time::text() const { return format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace tmpl
