// Times in templates: the layouts of Format, how a time prints, its methods,
// and method calls with arguments and in pipelines.

#include "template/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "language_fixture.h"

namespace tmpl {
namespace {

using testing::render;

// The process's zone for these tests: Phoenix keeps -0700 "MST" all year, so
// the reference time reads as itself in the local zone.
class TimeTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, not before each one. TZ
  // belongs to the whole process, so a test that changes it has to put Phoenix back itself.
  static void SetUpTestSuite() {
    // The last argument, 1, replaces a TZ that is already set in the environment.
    setenv("TZ", "America/Phoenix", 1);
    // setenv changes only the environment; tzset makes the C library read the zone from it.
    tzset();
  }
};

// Mon Jan 2 15:04:05 MST 2006, the reference time of the layouts.
const std::int64_t kReference = 1136239445;

// The layouts are made of the parts of the reference time, so formatting that time mostly returns
// the layout itself. The exceptions show the rules: Z07:00 writes Z only for a zero offset and
// here gives -07:00, .999 drops trailing zeros and vanishes for a zero fraction, and __2 pads the
// day of the year to three places.
TEST_F(TimeTest, FormatWritesEachPartOfTheLayout) {
  struct Case {
    Time time;
    std::string layout;
    std::string text;
  };
  // No zone is given, so the local one applies: 22:04:05 UTC reads as 15:04:05 in Phoenix.
  Time reference = Time::fromUnix(kReference);
  // The fraction .120450000 ends in zeros, so the two styles differ: .000000000 keeps them and
  // .999999999 trims to .12045.
  Time utcNanos = Time::fromUnix(1700000000, 120'450'000, TimeZone::utc());  // 2023-11-14 22:13:20.12045 UTC
  // An offset with a half hour, 34200 seconds, and no abbreviation: MST in a layout then prints
  // the offset, +0930.
  Time morning = Time::fromUnix(1704099723, 7, TimeZone::fixed(9 * 3600 + 30 * 60));  // 2024-01-01 18:32:03 +0930
  // Beyond plain layouts, the rows cover borrowing and calendar edges. Second 0 with -1
  // nanoseconds is the same instant as second -1 with 999999999. 29 February 2000 is day 31 + 29 =
  // 060. "_2006" stays as it is; reading it as _2 followed by 006 would give " 2006".
  const std::vector<Case> cases = {
      {reference, "2006-01-02 15:04:05", "2006-01-02 15:04:05"},
      {reference, "Jan 2, 2006", "Jan 2, 2006"},
      {reference, "Mon Monday January Jan 1 01 2 02 _2 002 __2", "Mon Monday January Jan 1 01 2 02  2 002   2"},
      {reference, "3 03 15 4 04 5 05 PM pm 06", "3 03 15 4 04 5 05 PM pm 06"},
      {reference, "MST -07:00 -0700 -07 Z07:00 -07:00:00 -070000", "MST -07:00 -0700 -07 -07:00 -07:00:00 -070000"},
      {reference, ".000 .999 ,000", ".000  ,000"},
      {reference, "2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {reference, "_2006 x15y", "_2006 x15y"},
      {utcNanos, "2006-01-02T15:04:05.999999999Z07:00", "2023-11-14T22:13:20.12045Z"},
      {utcNanos, "15:04:05.000 15:04:05.0 05,999999 .000000000", "22:13:20.120 22:13:20.1 20,12045 .120450000"},
      {utcNanos, "Monday 3PM pm MST Z0700 Z07", "Tuesday 10PM pm UTC Z Z"},
      {utcNanos, "002 __2", "318 318"},
      {morning, "Mon Jan _2 3:04:05.999999999 PM -07:00 MST", "Mon Jan  1 6:32:03.000000007 PM +09:30 +0930"},
      {Time::fromUnix(951782400, 0, TimeZone::utc()), "2006-01-02 Mon 002", "2000-02-29 Tue 060"},
      {Time::fromUnix(-1, 999'999'999, TimeZone::utc()), "2006-01-02 15:04:05.999999999", "1969-12-31 23:59:59.999999999"},
      {Time::fromUnix(0, -1, TimeZone::utc()), "2006-01-02 15:04:05.000000000", "1969-12-31 23:59:59.999999999"},
      {Time::fromUnix(-62135596800, 0, TimeZone::utc()), "2006-01-02 Mon", "0001-01-01 Mon"},
      {Time::fromUnix(253402300799, 0, TimeZone::utc()), "2006-01-02 15:04:05", "9999-12-31 23:59:59"},
      {reference, "", ""},
      {reference, "no parts here", "no parts here"},
      // Longer than the room a format starts with.
      {reference, "Monday, January 02 2006 15:04:05.000000000 -07:00:00 MST | Monday, January 02 2006 15:04:05 MST",
       "Monday, January 02 2006 15:04:05.000000000 -07:00:00 MST | Monday, January 02 2006 15:04:05 MST"},
      {Time::fromUnix(-62167219200 - 86400, 0, TimeZone::utc()), "2006-01-02", "-0001-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(c.time.format(c.layout), c.text);
  }
}

// text() writes only the digits the fraction needs: half a second gives .5, one nanosecond gives
// .000000001, and a whole second has no point at all.
TEST_F(TimeTest, PrintsWithTrimmedFractionAndZone) {
  EXPECT_EQ(Time::fromUnix(kReference).text(), "2006-01-02 15:04:05 -0700 MST");
  EXPECT_EQ(Time::fromUnix(kReference, 500'000'000).text(), "2006-01-02 15:04:05.5 -0700 MST");
  EXPECT_EQ(Time::fromUnix(kReference, 1).text(), "2006-01-02 15:04:05.000000001 -0700 MST");
  EXPECT_EQ(Time::fromUnix(kReference, 0, TimeZone::utc()).text(), "2006-01-02 22:04:05 +0000 UTC");
  // A fixed zone has no name, so the offset stands in both places.
  EXPECT_EQ(Time::fromUnix(kReference, 0, TimeZone::fixed(3600)).text(), "2006-01-02 23:04:05 +0100 +0100");
  // From the clock type the catalogue keeps, to the nanosecond.
  auto point = std::chrono::system_clock::time_point(std::chrono::seconds(kReference) + std::chrono::nanoseconds(250));
  // `point` compiles only where system_clock counts in nanoseconds or finer, since a coarser clock
  // does not take nanoseconds implicitly. The 250 nanoseconds print as .00000025.
  EXPECT_EQ(Time(point).text(), "2006-01-02 15:04:05.00000025 -0700 MST");
  // The zone must remain "local" and not become a fixed -0700, so that the offset is looked up for
  // the instant shown.
  EXPECT_TRUE(Time(point).zone.isLocal());
}

// The local zone follows the zone rules at each instant (summer time).
TEST_F(TimeTest, LocalZoneFollowsItsRulesAtEachInstant) {
  // Berlin is used because its offset changes: the November instant is one hour ahead of UTC and
  // the July one two hours.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(Time::fromUnix(1700000000).text(), "2023-11-14 23:13:20 +0100 CET");
  EXPECT_EQ(Time::fromUnix(1690000000).text(), "2023-07-22 06:26:40 +0200 CEST");
  // Restores the zone the other tests rely on. The checks above are EXPECTs, so this is reached
  // even when they fail.
  setenv("TZ", "America/Phoenix", 1);
  tzset();
}

TEST_F(TimeTest, TemplatesCallItsMethods) {
  // U is one minute after T and in another zone.
  Value data = makeRecord({{"T", Time::fromUnix(kReference, 123'000'000)},
                           {"U", Time::fromUnix(kReference + 60, 0, TimeZone::utc())},
                           {"L", "Jan 2"}});
  struct Case {
    std::string text;
    std::string output;
  };
  // Equal and eq compare instants: .T shows 15:04 and .T.UTC shows 22:04, yet both give true. A
  // piped value becomes the method's argument, as in `"15:04" | .T.Format`. Number methods give
  // plain integers, so the minute prints as 4, not 04.
  const std::vector<Case> cases = {
      {"{{.T}}", "2006-01-02 15:04:05.123 -0700 MST"},
      {"{{.T.Format \"2006-01-02\"}}", "2006-01-02"},
      {"{{.T.Format .L}}", "Jan 2"},
      {"{{.T.Format `Mon, 02 Jan 2006 15:04:05 MST`}}", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"{{\"15:04\" | .T.Format}}", "15:04"},
      {"{{.T.Format \"2006\" | printf \"year %s\"}}", "year 2006"},
      {"{{.T | printf \"%v|%[1]s|%[1]d\"}}", "2006-01-02 15:04:05.123 -0700 MST|2006-01-02 15:04:05.123 -0700 MST|%!d(time=2006-01-02 15:04:05.123 -0700 MST)"},
      {"{{.T.Unix}} {{.T.UnixMilli}} {{.T.UnixNano}}", "1136239445 1136239445123 1136239445123000000"},
      {"{{.T.Year}} {{.T.Month}} {{.T.Day}} {{.T.YearDay}} {{.T.Weekday}}", "2006 January 2 2 Monday"},
      {"{{.T.Hour}}:{{.T.Minute}}:{{.T.Second}}.{{.T.Nanosecond}}", "15:4:5.123000000"},
      {"{{.T.UTC}}|{{.T.UTC.Hour}}|{{.T.UTC.Local.Hour}}", "2006-01-02 22:04:05.123 +0000 UTC|22|15"},
      {"{{(.T.UTC).Format \"15:04 MST\"}}", "22:04 UTC"},
      {"{{.T.Before .U}} {{.T.After .U}} {{.U.After .T}} {{.T.Equal .T.UTC}} {{eq .T .T.UTC}}", "true false true true true"},
      {"{{.T.IsZero}} {{if .T}}set{{end}} {{printf \"%T\" .T}}", "false set time"},
      {"{{with $t := .T}}{{$t.Format \"06\"}}{{end}}", "06"},
      {"{{len (.T.Format \"2006\")}}", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::Rendered r = render(c.text, data);
    // Holds for the %d row too: a verb that does not fit a time leaves %!d(...) in the output and
    // does not stop the execution.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, c.output);
  }
}

// An execution remembers the local zone of the last instant it formatted:
// other instants in the same execution, and a zone changed between two
// executions, still show as the rules say.
TEST_F(TimeTest, LocalZoneOfEachInstantInAndAcrossExecutions) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Both times are made without a zone, so the same data can be rendered under two zones below.
  Value data = makeRecord({{"Winter", Time::fromUnix(1700000000)}, {"Summer", Time::fromUnix(1690000000)}});
  // The order matters: Winter twice repeats an instant, Summer changes the offset, and the last
  // Winter changes it back. A zone kept from the previous instant would show CET for Summer or
  // CEST at the end.
  const std::string text =
      "{{.Winter.Format \"15 MST\"}} {{.Winter.Format \"-07\"}} {{.Summer.Format \"15 MST\"}} "
      "{{.Summer}} {{.Winter.Format \"MST\"}}";
  testing::Rendered berlin = render(text, data);
  EXPECT_EQ(berlin.error, "");
  EXPECT_EQ(berlin.output, "23 CET +01 06 CEST 2023-07-22 06:26:40 +0200 CEST CET");
  // Sets up the second execution and also returns the suite to its own zone.
  setenv("TZ", "America/Phoenix", 1);
  tzset();
  testing::Rendered phoenix = render(text, data);
  // Summer is 04:26:40 UTC on 22 July, so seven hours earlier falls on the 21st.
  EXPECT_EQ(phoenix.output, "15 MST -07 21 MST 2023-07-21 21:26:40 -0700 MST MST");
}

TEST_F(TimeTest, WrongMethodCallsFailAtExecution) {
  // R is a record with a plain field, to contrast with the methods of T: A takes no arguments, and
  // Format is unknown there.
  Value data = makeRecord({{"T", Time::fromUnix(kReference)}, {"R", makeRecord({{"A", 1}})}});
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages are compared whole, with the position. The column counts from 0 and points at the
  // start of the field chain: 2 after "{{", 3 when an "a" comes first.
  const std::vector<Case> cases = {
      {"a{{.T.Format}}", "template: t:1:3: executing \"t\" at <.T.Format>: wrong number of args for Format: want 1 got 0"},
      {"{{.T.Year 1}}", "template: t:1:2: executing \"t\" at <.T.Year>: wrong number of args for Year: want 0 got 1"},
      {"{{.T.Format 7}}", "template: t:1:2: executing \"t\" at <.T.Format>: wrong type for value; expected string; got int"},
      {"{{.T.Before 7}}", "template: t:1:2: executing \"t\" at <.T.Before>: wrong type for value; expected time; got int"},
      {"{{.T.Nope}}", "template: t:1:2: executing \"t\" at <.T.Nope>: can't evaluate field Nope in type time"},
      {"{{.R.A 1}}", "template: t:1:2: executing \"t\" at <.R.A>: A has arguments but cannot be invoked as function"},
      {"{{.R.Format \"x\"}}", "template: t:1:2: executing \"t\" at <.R.Format>: can't evaluate field Format in type record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::Rendered r = render(c.text, data);
    EXPECT_EQ(r.error, c.error);
    // Only the first row has text before its action. That "a" must be kept, which shows that the
    // template parsed and failed while running.
    EXPECT_EQ(r.output, c.text.starts_with("a") ? "a" : "");
  }
}

}  // namespace
}  // namespace tmpl
