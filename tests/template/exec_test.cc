// Executing templates: the built-in functions, printf, truth, and execution
// errors that stop the output where they occur.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "template/printf.h"
#include "language_fixture.h"

namespace tmpl {
namespace {

using testing::render;

struct Case {
  std::string text;
  std::string output;
};

// Both checks are EXPECT, so one failing case does not hide those after it, and the trace names
// the template it came from. The error is compared as well, because a template that fails late can
// still have written the expected text.
void expectRenders(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::Rendered r = render(c.text);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, c.output);
  }
}

// `and` gives its first false operand or else the last, `or` its first true one or else the last:
// `and 1 0 2` is 0 and `and 1 2` is 2. A piped value becomes the last argument, so `.Count | or 0`
// means `or 0 .Count` and gives 3. `len` counts bytes, which makes the five letters with one
// two-byte character 6 long. A missing map key reads as nil and is therefore false.
TEST(TemplateBuiltins, LogicAndLength) {
  expectRenders({
      {"{{and 1 0 2}} {{and 1 2}} {{and .Empty}}", "0 2 "},
      {"{{or 0 \"\" \"x\" 1}} {{or 0 .Zero}}", "x 0"},
      // Short-circuit: the operand after the deciding one is never evaluated.
      {"{{and false (index .List 99)}} {{or true (index .List 99)}}", "false true"},
      {"{{.Zero | and 1}} {{.Count | or 0}}", "0 3"},
      {"{{not 0}} {{not .Rec}} {{not .EmptyList}} {{not .Map.zz}}", "true false true true"},
      {"{{len .List}} {{len .Map}} {{len \"h\xC3\xA9llo\"}} {{len .EmptyList}}", "3 2 6 0"},
  });
}

TEST(TemplateBuiltins, IndexAndSlice) {
  expectRenders({
      {"{{index .List 1}} {{index .Nested 1 0}} {{index .Map \"b\"}} {{index .List}}", "2 3 2 [1 2 3]"},
      {"{{index .Map \"zz\"}} {{index .Nested 1 | len}}", "<nil> 2"},
      {"{{index \"abc\" 1}}", "98"},
      {"{{slice \"hello\" 1 3}} {{slice \"hello\" 2}} {{slice \"abc\"}}", "el llo abc"},
      {"{{slice .List 1}} {{slice .List 0 1 2}} {{slice .List 3}} {{slice .List 1 1}}", "[2 3] [1] [] []"},
  });
}

// `print` puts a space between two operands only when neither is a text, so `1 2` stays apart
// while `1 "a" 2` becomes 1a2. `println` separates its operands in either case and ends the line
// even without operands.
TEST(TemplateBuiltins, PrintFunctions) {
  expectRenders({
      {"{{print}}|{{print \"a\" \"b\"}}|{{print 1 2}}|{{print 1 \"a\" 2}}", "|ab|1 2|1a2"},
      {"{{println 1 \"a\" .Nil}}", "1 a <nil>\n"},
      {"{{println}}", "\n"},
      {"{{printf \"%s=%d\" .Title .Count}}", "Hi=3"},
      {"{{print .List .Map .Rec}}", "[1 2 3] map[a:1 b:2] {x {d}}"},
  });
}

// With more than two operands `eq` compares the first with each of the others and is true at one
// match: `eq 1 2 3 1` is true, `eq 1 2 3` is false. A missing map entry equals nil. The last row
// takes both ends of the 64-bit range, where a comparison by subtraction would overflow.
TEST(TemplateBuiltins, Comparisons) {
  expectRenders({
      {"{{eq 1 1}} {{eq 1 2}} {{eq 1 2 3 1}} {{eq 1 2 3}}", "true false true false"},
      {"{{eq 1.0 1.0}} {{eq 2.0 1.5}} {{eq \"a\" \"a\"}} {{eq true true}} {{eq .Float 1.5}}", "true false true true true"},
      {"{{eq .Nil nil}} {{eq 1 nil}} {{eq nil nil}} {{eq .Map.zz nil}}", "true false true true"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}}", "true false"},
      {"{{lt 1 2}} {{lt 2 1}} {{lt 1.0 1.5}} {{lt \"a\" \"b\"}}", "true false true true"},
      {"{{le 2 2}} {{le 3 2}} {{gt 1.5 1.0}} {{gt 1 1}} {{ge 1 1}} {{ge \"a\" \"b\"}}", "true false true false true false"},
      {"{{lt -9223372036854775808 9223372036854775807}}", "true"},
  });
}

// A NUL byte in `html` turns into U+FFFD, written here as EF BF BD. `js` leaves the accented
// letter alone but escapes U+2028, which JavaScript has treated as a line end. `urlquery` encodes
// byte by byte, so a two-byte character gives two %XX groups. In the pipeline the second function
// sees the output of the first: &lt; becomes %26lt%3B.
TEST(TemplateBuiltins, Escapers) {
  expectRenders({
      {"{{html \"<a href='x'>&\\\"\\x00\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;\xEF\xBF\xBD"},
      {"{{html 1 \"<\"}}", "1&lt;"},
      {R"({{js "\\'\"<>&=\n\x01"}})", R"(\\\'\"\u003C\u003E\u0026\u003D\u000A\u0001)"},
      {"{{js \"caf\xC3\xA9\xE2\x80\xA8\"}}", "caf\xC3\xA9\\u2028"},
      {"{{urlquery \"a b&c/\xC3\xA9~-_.\"}}", "a+b%26c%2F%C3%A9~-_."},
      {"{{\"<b>\" | html | urlquery}}", "%26lt%3Bb%26gt%3B"},
  });
}

struct PrintfCase {
  std::string format;
  // Built in C++ and handed over without a template, so a row can hold values such as NaN,
  // infinity or a list with a nil in it.
  std::vector<Value> args;
  std::string output;
};

// Zero padding goes between sign and digits and the width includes the sign: %05d of -42 is -0042.
// A precision on a text counts characters, not bytes, so %.2s keeps the whole two-byte letter.
// After an explicit index the count goes on from there, which is why %[2]d %[1]d %d prints 2 1 2.
// A star takes its width from the arguments: 5 and 42 give 42 in five columns.
TEST(TemplatePrintf, Verbs) {
  // Printed with both %v and %+v: the first shows the values alone, the second puts the field
  // names before them, in nested records too.
  Value rec = makeRecord({{"Name", "x"}, {"Sub", makeRecord({{"Deep", "d"}})}});
  // A mismatch between format and arguments does not fail the call; it shows as a %!... mark
  // inside the result. A missing argument, a wrong kind, a bad index and left-over arguments each
  // have a mark of their own, and the text around them is still produced. In the last star row "x"
  // is no width, so BADWIDTH is written and the 1 is printed without padding.
  const PrintfCase cases[] = {
      // integers
      {"%d|%5d|%-5d|%05d|%+d|% d", {42, 42, 42, -42, 5, 5}, "42|   42|42   |-0042|+5| 5"},
      {"%x %X %#x %o %#o %O %b %#b", {255, 255, 255, 8, 8, 8, 5, 5}, "ff FF 0xff 10 010 0o10 101 0b101"},
      {"%.3d|%6.3d|%.0d|%x", {7, 7, 0, -255}, "007|   007||-ff"},
      {"%c%c %q %U %#U", {0x41, 0xE9, 'a', 0x1F600, 0x41}, "A\xC3\xA9 'a' U+1F600 U+0041 'A'"},
      {"%d", {std::int64_t{-9223372036854775807 - 1}}, "-9223372036854775808"},
      // texts
      {"%s|%6s|%-4s|%.2s|%06s", {"hi", "hi", "hi", "h\xC3\xA9llo", "ab"}, "hi|    hi|hi  |h\xC3\xA9|0000ab"},
      {"%q %#q %#q %+q", {"a\"b\n", "a", "a`b", "\xC3\xA9"}, R"("a\"b\n" `a` "a`b" "\u00e9")"},
      {"%q", {"\xFF\x01\t"}, R"("\xff\x01\t")"},
      {"%x|% x|%#x|% #X|%x", {"hi", "hi", "hi", "hi", ""}, "6869|68 69|0x6869|0X68 0X69|"},
      // floats
      {"%f|%.2f|%8.3f|%06.2f|%+.1f|% .1f", {3.14159, 3.14159, 3.14159, -1.5, 2.0, 2.0},
       "3.141590|3.14|   3.142|-01.50|+2.0| 2.0"},
      {"%e|%E|%.2e|%g|%.3g|%G", {1234.5678, 1234.5678, 1234.5678, 1234.5678, 1234.0, 1e-7},
       "1.234568e+03|1.234568E+03|1.23e+03|1234.5678|1.23e+03|1E-07"},
      {"%v %v %v %v %v %v", {1e6, 123456.0, 0.0001, 0.00001, 1e21, 100.0}, "1e+06 123456 0.0001 1e-05 1e+21 100"},
      {"%v %v %v %5.1f|%-6v|", {0.1, -0.0, 2.5e-300, std::nan(""), INFINITY}, "0.1 -0 2.5e-300   NaN|+Inf  |"},
      {"%x %b", {1.0, 1.0}, "0x1p+00 4503599627370496p-52"},
      {"%v %.1f %d", {1.5, 1, 1.5}, "1.5 %!f(int=1) %!d(float64=1.5)"},
      // other kinds and argument handling
      {"%t %v %5t|%T %T", {true, false, true, 1, "s"}, "true false  true|int string"},
      {"%v %d %s", {nullptr, nullptr, 5}, "<nil> %!d(<nil>) %!s(int=5)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "x", nullptr}, "1%!(EXTRA string=x, <nil>)"},
      {"100%% %", {}, "100% %!(NOVERB)"},
      {"%[2]d %[1]d %d", {1, 2}, "2 1 2"},
      {"%[3]d", {1}, "%!d(BADINDEX)"},
      {"%*d|%-*d|%.*f|%*d", {5, 42, 3, 7, 1, 3.14159, "x", 1}, "   42|7  |3.1|%!(BADWIDTH)1"},
      {"%9999999d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      // lists, maps and records apply the verb to each element
      {"%v %03d %q %v", {makeList({1, 2}), makeList({1, 2}), makeList({"a", "b"}), makeList({nullptr})},
       "[1 2] [001 002] [\"a\" \"b\"] [<nil>]"},
      {"%v %v %+v", {makeMap({{"b", 2}, {"a", 1}}), rec, rec}, "map[a:1 b:2] {x {d}} {Name:x Sub:{Deep:d}}"},
  };
  for (const PrintfCase& c : cases) {
    SCOPED_TRACE(c.format);
    // Calls the formatter directly, so a difference here lies in the formatting and not in the
    // parsing or execution of a template.
    EXPECT_EQ(detail::formatPrintf(c.format, c.args), c.output);
  }
}

TEST(TemplateValues, Truth) {
  // Zero, the empty text, nil and empty lists and maps are false. Contents are not looked into:
  // the text "0" and a list holding only 0 are true because they are not empty. A record is true
  // even without fields.
  const std::pair<Value, bool> cases[] = {
      {Value(), false},          {Value(false), false},      {Value(true), true},
      {Value(0), false},         {Value(-1), true},          {Value(0.0), false},
      {Value(0.5), true},        {Value(""), false},         {Value("0"), true},
      {makeList({}), false},     {makeList({0}), true},      {makeMap({}), false},
      {makeMap({{"k", 0}}), true}, {makeRecord({}), true},
  };
  for (const auto& [value, truth] : cases) {
    SCOPED_TRACE(formatValue(value));
    EXPECT_EQ(isTrue(value), truth);
    // The same value goes through an {{if}} as well, so the function and the template action
    // cannot drift apart.
    EXPECT_EQ(render("{{if .}}T{{else}}F{{end}}", value).output, truth ? "T" : "F");
  }
}

TEST(TemplateValues, FormatValue) {
  EXPECT_EQ(formatValue(Value()), "<nil>");
  EXPECT_EQ(formatValue(Value(std::int64_t{-7})), "-7");
  EXPECT_EQ(formatValue(Value(2.0)), "2");
  EXPECT_EQ(formatValue(makeList({"a", makeList({1, true})})), "[a [1 true]]");
  // The key z is given twice and the later value wins; the keys come out sorted, a before z.
  EXPECT_EQ(formatValue(makeMap({{"z", 1}, {"a", nullptr}, {"z", 2}})), "map[a:<nil> z:2]");
  // A record, unlike a map, keeps the order in which its fields were given, B before A.
  EXPECT_EQ(formatValue(makeRecord({{"B", "b"}, {"A", 1.25}})), "{b 1.25}");
}

// What a text value gives in each function that reads it, whoever owns its
// bytes: .S, .T the same hostile text, .E empty, .U a script URL.
const Case kTextCases[] = {
    {"{{.S}}|{{if .E}}y{{else}}n{{end}}|{{len .S}}|{{index .S 1}}|{{slice .S 1 3}}", "a<\"b'&|n|6|60|<\""},
    {"{{eq .S .T}} {{eq .S \"a<\\\"b'&\"}} {{ne .S .E}} {{lt .E .S}} {{index (print .U) 0}}", "true true true true 106"},
    {"{{printf \"%q %5.2s %x %v\" .S .S .E .U}}|{{print .S 1 .E}}|{{printf .U}}", "\"a<\\\"b'&\"    a<  javascript:x|a<\"b'&1|javascript:x"},
    {"{{html .S}} {{js .S}} {{urlquery .S}} {{printf \"%T\" .S}}",
     "a&lt;&#34;b&#39;&amp; a\\u003C\\\"b\\'\\u0026 a%3C%22b%27%26 string"},
};

// A text handed out as a shared reference into its owner reads exactly like an
// owned copy of it in every function.
TEST(TemplateValues, SharedTextReadsLikeOwnedText) {
  // The first and the last element hold equal bytes at different addresses, so `eq .S .T` can be
  // true only by comparing contents.
  auto store = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"a<\"b'&", "", "javascript:x", "a<\"b'&"});
  // Passes the store together with the element's address: the reference points at one text and
  // keeps the whole vector alive.
  auto shared = [&](std::size_t i) { return Value(Value::SharedText(store, &(*store)[i])); };
  Value owned = makeRecord({{"S", (*store)[0]}, {"E", (*store)[1]}, {"U", (*store)[2]}, {"T", (*store)[3]}});
  Value borrowed = makeRecord({{"S", shared(0)}, {"E", shared(1)}, {"U", shared(2)}, {"T", shared(3)}});
  // A shared text that refers to nothing reads as the empty text.
  EXPECT_EQ(formatValue(Value(Value::SharedText())), "");
  // In the first case .S is six bytes long, so `len` gives 6, `index .S 1` gives 60 for the <, and
  // `slice .S 1 3` gives the < and the quote after it.
  for (const Case& c : kTextCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, owned).output, c.output);
    EXPECT_EQ(render(c.text, borrowed).output, c.output);
  }
}

// A text lent by its owner for the execution reads exactly like an owned copy
// of it in every function.
TEST(TemplateValues, LentTextReadsLikeOwnedText) {
  // Borrowed values own nothing, so the store has to stay in place until the last render below is
  // done.
  const std::vector<std::string> store{"a<\"b'&", "", "javascript:x", "a<\"b'&"};
  Value owned = makeRecord({{"S", store[0]}, {"E", store[1]}, {"U", store[2]}, {"T", store[3]}});
  Value lent = makeRecord({{"S", Value::borrowed(store[0])},
                           {"E", Value::borrowed(store[1])},
                           {"U", Value::borrowed(store[2])},
                           {"T", Value::borrowed(store[3])}});
  EXPECT_EQ(formatValue(Value::borrowed("")), "");
  EXPECT_FALSE(isTrue(Value::borrowed("")));
  EXPECT_TRUE(isTrue(Value::borrowed("x")));
  std::vector<Case> cases(std::begin(kTextCases), std::end(kTextCases));
  // Takes a lent text through the ways a value travels: assigned to a variable that held the empty
  // .E, passed as a template's argument, and made the dot by `with`. It runs only in this test, in
  // addition to the shared table.
  cases.push_back(
      {"{{define \"d\"}}[{{.}}]{{end}}{{$x := .E}}{{$x = .S}}{{template \"d\" $x}}{{with .U}}{{.}}{{end}}", "[a<\"b'&]javascript:x"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, owned).output, c.output);
    EXPECT_EQ(render(c.text, lent).output, c.output);
  }
}

// owned() gives a lent text storage of its own, so the copy survives its lender.
TEST(TemplateValues, OwnedCopyOfALentTextSurvivesItsOwner) {
  // Long enough not to fit inside the string object itself, so its bytes are freed with the owner.
  auto owner = std::make_unique<std::string>("a text long enough to live on the heap");
  Value lent = Value::borrowed(*owner);
  Value kept = lent.owned();
  // Stops the test here if the copy is still a reference, since the reads below would then touch
  // freed memory.
  ASSERT_TRUE(std::holds_alternative<std::string>(kept.data));
  // Overwrites the bytes before they are freed, so that a copy still pointing at them could not
  // pass by finding the old text intact.
  owner->assign(owner->size(), 'x');
  owner.reset();
  EXPECT_EQ(asText(kept).value_or("not a text"), "a text long enough to live on the heap");
  // A value that is no text goes through owned() too and does not become one: asText() finds
  // nothing in the integer.
  EXPECT_EQ(asText(Value(std::int64_t{3}).owned()), std::nullopt);
}

// A shared text keeps its owner alive: the value may outlive the object that
// handed it out, as when a loop's last field is kept in a variable.
TEST(TemplateValues, SharedTextOutlivesTheObjectItCameFrom) {
  class FreshList final : public Object {  // a new owner at every read of .L
   public:
    Kind kind() const override { return Kind::record; }
    std::size_t size() const override { return 0; }
    std::optional<Value> get(std::string_view key) const override {
      if (key != "L") return std::nullopt;
      // When get() returns, the local pointer is gone and only the items still own the vector.
      // Once the loop has dropped its list, $x is the last holder, so the final {{$x}} reads the
      // text through that one reference.
      auto names = std::make_shared<const std::vector<std::string>>(
          std::vector<std::string>{"first name, long enough to be on the heap", "last name, long enough to be on the heap"});
      std::vector<Value> items;
      for (const std::string& name : *names) items.emplace_back(Value::SharedText(names, &name));
      return Value(makeList(std::move(items)));
    }
  };
  Value data(std::shared_ptr<const Object>(std::make_shared<const FreshList>()));
  EXPECT_EQ(render("{{$x := 0}}{{range .L}}{{$x = .}}{{end}}{{$x}}", data).output,
            "last name, long enough to be on the heap");
}

struct FailingCase {
  std::string text;
  std::string output;  // written before the failure
  std::string error;   // a part of the message
};

TEST(TemplateExec, ErrorsStopTheOutputWhereTheyOccur) {
  // Positions count lines from 1 and columns from 0: in a{{.Missing}}b the dot is at column 3.
  // Text written before the failure stays, so the range row gives x12, failing at its second
  // element after printing it. Template r writes one dot and calls itself, so the depth limit
  // shows as exactly 1000 dots. Template n adds an `if` and a `with` at each call and meets the
  // nesting limit before the template depth.
  const FailingCase cases[] = {
      {"a{{.Missing}}b", "a",
       "template: t:1:3: executing \"t\" at <.Missing>: can't evaluate field Missing in type record"},
      {"line1\n  {{.Rec.Nope}}", "line1\n  ", "template: t:2:4: executing \"t\" at <.Rec.Nope>: can't evaluate field Nope"},
      {"x{{range .List}}{{.}}{{if eq . 2}}{{.Nope}}{{end}}{{end}}y", "x12", "can't evaluate field Nope in type int"},
      {"{{.Nil.X}}", "", "at <.Nil.X>: nil pointer evaluating field X"},
      {"{{.Title.X}}", "", "can't evaluate field X in type string"},
      {"{{.List.X}}", "", "can't evaluate field X in type list"},
      {"{{$x := 1}}{{$x.Y}}", "", "can't evaluate field Y in type int"},
      {"{{index .List 3}}", "", "at <index .List 3>: error calling index: index out of range: 3"},
      {"{{index .List -1}}", "", "index out of range: -1"},
      {"{{index .List \"a\"}}", "", "cannot index with type string"},
      {"{{index .Map 1}}", "", "value has type int; should be string"},
      {"{{index .Nil 1}}", "", "index of untyped nil"},
      {"{{index .Rec 1}}", "", "can't index item of type record"},
      {"{{slice .List 2 1}}", "", "invalid slice index: 2 > 1"},
      {"{{slice .List 0 4}}", "", "index out of range: 4"},
      {"{{slice \"abc\" 1 2 3}}", "", "cannot 3-index slice a string"},
      {"{{slice .Rec 1}}", "", "can't slice item of type record"},
      {"{{len 3}}", "", "error calling len: len of type int"},
      {"{{len .Rec}}", "", "len of type record"},
      {"{{len}}", "", "wrong number of args for len: want 1 got 0"},
      {"{{not 1 2}}", "", "wrong number of args for not: want 1 got 2"},
      {"{{and}}", "", "wrong number of args for and: want at least 1 got 0"},
      {"{{printf 1}}", "", "wrong type for value; expected string; got int"},
      {"{{lt true false}}", "", "invalid type for comparison"},
      {"{{lt .Nil 1}}", "", "invalid type for comparison"},
      {"{{eq 1 \"a\"}}", "", "incompatible types for comparison"},
      {"{{lt 1 \"a\"}}", "", "incompatible types for comparison"},
      {"{{eq .List .List}}", "", "non-comparable types list and list"},
      {"{{eq 1}}", "", "missing argument for comparison"},
      {"{{.Title 1}}", "", "Title has arguments but cannot be invoked as function"},
      {"{{1 | .Title}}", "", "Title has arguments but cannot be invoked as function"},
      {"{{.Map.a 1}}", "", "a is not a method but has arguments"},
      {"{{1 2}}", "", "can't give argument to non-function 1"},
      {"{{$x := 1}}{{$x 2}}", "", "can't give argument to non-function $x"},
      {"{{nil}}", "", "nil is not a command"},
      {"{{range .Title}}{{end}}", "", "range can't iterate over value of type string"},
      {"{{range $i, $e := 3}}{{end}}", "", "can't use 3 to iterate over more than one variable"},
      {"a{{template \"nope\"}}", "a", "no such template \"nope\""},
      {"{{define \"r\"}}.{{template \"r\"}}{{end}}{{template \"r\"}}", std::string(1000, '.'),
       "exceeded maximum template depth (1000)"},
      {"{{define \"n\"}}{{if 1}}{{with 1}}{{template \"n\"}}{{end}}{{end}}{{end}}{{template \"n\"}}",
       "", "exceeded maximum nesting depth (2000)"},
      {"{{define \"s\"}}{{.Nope}}{{end}}\n{{template \"s\" .}}", "\n", "template: t:1:16: executing \"s\" at <.Nope>"},
  };
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    testing::Rendered r = render(c.text);
    EXPECT_EQ(r.output, c.output);
    // The message is searched for a part, since most rows give only the telling words; the output
    // above must match in full.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

// An output that accepts `budget` writes and fails from then on.
class FailingOutput : public Output {
 public:
  explicit FailingOutput(int budget) : budget_(budget) {}
  bool overflow(std::string_view data) override {
    // Counted before the budget is checked, so the refused write is included and a further call
    // after it would show.
    ++attempts;
    if (budget_-- <= 0) return false;
    text += data;
    return true;
  }
  int attempts = 0;
  std::string text;

 private:
  int budget_;
};

// The writes arrive in the order "a", "Hi", "b". With a budget of 2 the first two are kept, the
// third is refused, and attempts is 3. The loop of 1000 rounds behind them must not write again,
// which an executor that ignored the result would do.
TEST(TemplateExec, FailedWriteStopsExecution) {
  auto tree = parseTree("t", "a{{.Title}}b{{range 1000}}{{.}}{{end}}");
  ASSERT_TRUE(tree.has_value());
  for (int budget : {0, 1, 2}) {
    SCOPED_TRACE(budget);
    FailingOutput out(budget);
    PlainPrinter printer(out);
    auto done = executeTree(**tree, printer, testing::languageData());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().message.find("write failed"), std::string::npos) << done.error().message;
    EXPECT_EQ(out.attempts, budget + 1);
    // The kept lengths are 0, 1 and 3 because the second write is the two bytes of the title.
    EXPECT_EQ(out.text, std::string("aHi").substr(0, budget == 0 ? 0 : budget == 1 ? 1 : 3));
  }
}

// The loops would run 10^18 rounds with an empty body. Nothing is written, so no output could end
// them and only the count of steps can.
TEST(TemplateExec, StepLimitEndsLongLoops) {
  testing::Rendered r = render("{{range 1000000000}}{{range 1000000000}}{{end}}{{end}}", testing::languageData(),
                               ExecLimits{.maxSteps = 10'000});
  EXPECT_NE(r.error.find("execution step limit exceeded"), std::string::npos) << r.error;
}

// The text doubles each round from 2 bytes: after 19 rounds it has 1 << 20 bytes, the limit
// itself, and the 20th would double that. The error therefore comes long before round 100.
TEST(TemplateExec, ValueLimitEndsGrowingTexts) {
  testing::Rendered r = render("{{$s := \"ab\"}}{{range 100}}{{$s = print $s $s}}{{end}}{{len $s}}",
                               testing::languageData(), ExecLimits{.maxValueBytes = 1 << 20});
  EXPECT_NE(r.error.find("bytes exceeds the limit"), std::string::npos) << r.error;
}

TEST(TemplateExec, TemplateParsedOnceRunsManyTimes) {
  // $n starts as the whole list and ends as its last element. Running one tree with a different
  // last element each time shows that no variable is carried over from the run before.
  auto tree = parseTree("t", "{{$n := .}}{{range .}}{{$n = .}}{{end}}{{$n}}");
  ASSERT_TRUE(tree.has_value());
  for (int i = 0; i < 3; ++i) {
    testing::StringOutput out;
    PlainPrinter printer(out);
    ASSERT_TRUE(executeTree(**tree, printer, makeList({1, 2, i})).has_value());
    // The last element is i, so the three runs print 0, 1 and 2.
    EXPECT_EQ(out.text, std::to_string(i));
  }
}

}  // namespace
}  // namespace tmpl
