/*
 * Looks up and runs the methods that a template calls on a value. Time receivers are served from a
 * constant table whose rows pair a name and an argument count with a handler: callMethod scans it
 * by name, checks the count and then runs the handler. Other receivers are asked through their
 * Object's call(), if they hold one. No state is kept between calls, and a bad argument comes back
 * as a message in the result.
 */
#include "template/methods.h"

#include <array>

#include "template/printf.h"

namespace tmpl::detail {
namespace {

using Result = std::expected<Value, std::string>;

// One row of the table. `args` is the exact count that callMethod insists on before it uses
// `call`, so a handler whose row says 1 may read a[0] without looking at the span's size.
struct TimeMethod {
  std::string_view name;
  std::size_t args;
  Result (*call)(const Time& t, std::span<const Value> args);
};

Result intOf(std::int64_t i) { return Value(i); }

// The broken-down parts come from the same formatting that prints the time,
// so they always agree with what Format shows.
std::int64_t partOf(const Time& t, std::string_view layout) { return std::stoll(t.format(layout)); }

// Points into args[0] instead of copying it; null when that value holds another type. `args` must
// not be empty.
const Time* timeArg(std::span<const Value> args) { return std::get_if<Time>(&args[0].data); }

Result wrongType(std::string_view want, const Value& got) {
  return std::unexpected("wrong type for value; expected " + std::string(want) + "; got " + std::string(typeName(got)));
}

// The handlers capture nothing, which is what lets each lambda convert to the plain function
// pointer in TimeMethod. A new row needs no other change, as the array deduces its own size.
constexpr std::array kTimeMethods = {
    TimeMethod{"Format", 1,
               [](const Time& t, std::span<const Value> a) -> Result {
                 std::optional<std::string_view> layout = asText(a[0]);
                 if (!layout) return wrongType("string", a[0]);
                 return Value(t.format(*layout));
               }},
    TimeMethod{"String", 0, [](const Time& t, std::span<const Value>) -> Result { return Value(t.text()); }},
    TimeMethod{"Unix", 0, [](const Time& t, std::span<const Value>) { return intOf(t.seconds); }},
    TimeMethod{"UnixMilli", 0,
               [](const Time& t, std::span<const Value>) { return intOf(t.seconds * 1000 + t.nanos / 1'000'000); }},
    TimeMethod{"UnixNano", 0,
               [](const Time& t, std::span<const Value>) { return intOf(t.seconds * 1'000'000'000 + t.nanos); }},
    TimeMethod{"Year", 0, [](const Time& t, std::span<const Value>) { return intOf(partOf(t, "2006")); }},
    TimeMethod{"Month", 0, [](const Time& t, std::span<const Value>) -> Result { return Value(t.format("January")); }},
    TimeMethod{"Day", 0, [](const Time& t, std::span<const Value>) { return intOf(partOf(t, "2")); }},
    TimeMethod{"YearDay", 0, [](const Time& t, std::span<const Value>) { return intOf(partOf(t, "002")); }},
    TimeMethod{"Weekday", 0, [](const Time& t, std::span<const Value>) -> Result { return Value(t.format("Monday")); }},
    TimeMethod{"Hour", 0, [](const Time& t, std::span<const Value>) { return intOf(partOf(t, "15")); }},
    TimeMethod{"Minute", 0, [](const Time& t, std::span<const Value>) { return intOf(partOf(t, "4")); }},
    TimeMethod{"Second", 0, [](const Time& t, std::span<const Value>) { return intOf(partOf(t, "5")); }},
    TimeMethod{"Nanosecond", 0, [](const Time& t, std::span<const Value>) { return intOf(t.nanos); }},
    TimeMethod{"UTC", 0, [](const Time& t, std::span<const Value>) -> Result { return Value(t.in(TimeZone::utc())); }},
    TimeMethod{"Local", 0,
               [](const Time& t, std::span<const Value>) -> Result { return Value(t.in(TimeZone::local())); }},
    TimeMethod{"IsZero", 0,
               [](const Time& t, std::span<const Value>) -> Result {
                 // The zero time of the language is the first instant of year 1, UTC.
                 return Value(t.seconds == -62'135'596'800 && t.nanos == 0);
               }},
    TimeMethod{"Equal", 1,
               [](const Time& t, std::span<const Value> a) -> Result {
                 const Time* other = timeArg(a);
                 if (other == nullptr) return wrongType("time", a[0]);
                 return Value(t.sameInstant(*other));
               }},
    TimeMethod{"Before", 1,
               [](const Time& t, std::span<const Value> a) -> Result {
                 const Time* other = timeArg(a);
                 if (other == nullptr) return wrongType("time", a[0]);
                 return Value(t.before(*other));
               }},
    TimeMethod{"After", 1,
               [](const Time& t, std::span<const Value> a) -> Result {
                 const Time* other = timeArg(a);
                 if (other == nullptr) return wrongType("time", a[0]);
                 // The operands are swapped: t is after the other time when the other is before t.
                 return Value(other->before(t));
               }},
};

}  // namespace

// The outer optional tells whether the method exists, the inner expected whether the call worked.
std::optional<std::expected<Value, std::string>> callMethod(const Value& receiver, std::string_view name,
                                                            std::span<const Value> args) {
  if (const auto* t = std::get_if<Time>(&receiver.data)) {
    for (const TimeMethod& method : kTimeMethods) {
      if (method.name != name) continue;
      // This must come before the call, since handlers index `a` unchecked. UTC called with one
      // argument gives "want 0 got 1".
      if (args.size() != method.args) {
        return std::unexpected("wrong number of args for " + std::string(name) + ": want " +
                               std::to_string(method.args) + " got " + std::to_string(args.size()));
      }
      return method.call(*t, args);
    }
    // An unknown name on a Time ends here and is not tried as an Object method.
    return std::nullopt;
  }
  // Name and arguments go on unchecked, so the object itself judges their number and types.
  if (const Object* object = receiver.object()) return object->call(name, args);
  return std::nullopt;
}

}  // namespace tmpl::detail
