// The template language: what each construct renders to, and what each
// malformed template is refused with.

#include <gtest/gtest.h>

#include <string>

#include "language_fixture.h"

namespace tmpl {
namespace {

using testing::render;

// One template and the whole text it must render to against the record of languageData(). There is
// no error field because every row has to run to its end with an empty error.
struct GoodCase {
  // Most rows are ordinary C++ literals, so "\\n" reaches the template as a backslash and an n,
  // while "\n" is a real line break. The row with '\\n' therefore tests the template's own escape
  // and prints 10.
  std::string text;
  std::string output;
};

// Scope rows come in pairs that differ by one character. With `range $e := .List` the loop
// declares its own $e and the outer one still prints 0; with `range $e = .List` the outer one is
// assigned and ends as 3, the last element. The map rows expect key order: the data lists b before
// a, yet the output is a1b2.
TEST(TemplateParse, GoodTemplatesRender) {
  // Some rows need tracing. In the .Nested row the first list prints 12 and the second breaks on
  // its first element, 3, giving [12][]: break ends the inner loop only. A piped value becomes the
  // last argument, so `1 | printf "%d-%d" 2` prints 2-1. print puts a space between two operands
  // only when neither is a string, hence "1 2a3bc<nil> 4".
  const GoodCase cases[] = {
      // text, fields, variables, map keys
      {"", ""},
      {"plain text", "plain text"},
      {"{{.Title}}", "Hi"},
      {"{{.Rec.Sub.Deep}}", "d"},
      {"{{with .Rec.Sub}}{{.}}{{end}}", "{d}"},
      {"{{.Map.a}}{{.Map.b}}", "12"},
      {"{{.Map.zz}}", "<no value>"},
      {"{{.Map.zz.deeper}}", "<no value>"},
      {"{{with .Rec}}{{$.Title}}/{{.Name}}{{end}}", "Hi/x"},
      {"{{$x := .Rec}}{{$x.Name}} {{$x.Sub.Deep}}", "x d"},
      {"{{(index .Boards \"b1\").Sub.Deep}}", "d"},
      {"{{$}}", "{Hi 3 0  1.5 true <nil> [1 2 3] [a b] [[1 2] [3 4]] [] map[] map[a:1 b:2] {x {d}} map[b1:{x {d}}]}"},
      // trim markers and comments
      {"a  {{- .Title -}}  b", "aHib"},
      {"a \n\t{{- .Title}} b", "aHi b"},
      {"a {{- /* note */ -}} b", "ab"},
      {"{{/* a\nmulti-line comment */}}x", "x"},
      {"{{-3}}", "-3"},
      {"{{3 -}} x", "3x"},
      {"{{- 3}}", "3"},
      {"a{{ .Title }}b", "aHib"},
      {"{{\n.Title\n}}", "Hi"},
      // literals
      {R"({{"a\tb\x41\u00e9\101\U0001F600\\\""}})", "a\tbA\xC3\xA9" "A\xF0\x9F\x98\x80\\\""},
      {"{{`raw\\n\"`}}", "raw\\n\""},
      {"{{`a\r\nb`}}", "a\nb"},
      {"{{'a'}} {{'\\n'}} {{'\\''}} {{'\\x41'}} {{'\\u00e9'}}", "97 10 39 65 233"},
      {"{{0x1F}} {{0X1f}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{0x_FF}}", "31 31 15 15 5 1000 255"},
      {"{{1.5}} {{1e3}} {{.5}} {{-2}} {{+4}} {{1_0.2_5}}", "1.5 1000 0.5 -2 4 10.25"},
      {"{{0x1p-2}}", "0.25"},
      {"{{true}} {{false}} {{print nil}}", "true false <nil>"},
      {"{{9223372036854775807}} {{-9223372036854775808}}", "9223372036854775807 -9223372036854775808"},
      // conditionals
      {"{{if .Count}}yes{{end}}", "yes"},
      {"{{if .Zero}}a{{else if .Empty}}b{{else if .Count}}c{{else}}d{{end}}", "c"},
      {"{{if .Zero}}a{{else if .Empty}}b{{else}}d{{end}}", "d"},
      {"{{with .Rec}}{{.Name}}{{end}}", "x"},
      {"{{with .Empty}}x{{else}}y{{end}}", "y"},
      {"{{with .Empty}}x{{else with .Title}}{{.}}{{end}}", "Hi"},
      {"{{with $r := .Rec}}{{$r.Name}}{{end}}", "x"},
      {"{{if .Map.zz}}x{{else}}missing is false{{end}}", "missing is false"},
      // ranges
      {"{{range .List}}{{.}},{{end}}", "1,2,3,"},
      {"{{range $e := .Names}}{{$e}}{{end}}", "ab"},
      {"{{range $i, $e := .Names}}{{$i}}={{$e}};{{end}}", "0=a;1=b;"},
      {"{{range $k, $v := .Map}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .Map}}{{.}}{{end}}", "12"},
      {"{{range .EmptyList}}x{{else}}none{{end}}", "none"},
      {"{{range .EmptyMap}}x{{else}}none{{end}}", "none"},
      {"{{range .Nil}}x{{else}}none{{end}}", "none"},
      {"{{range .Map.zz}}x{{else}}none{{end}}", "none"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range $i := 2}}{{$i}}{{end}}", "01"},
      {"{{range 0}}x{{else}}zero{{end}}", "zero"},
      {"{{range .List}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{range .List}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{range .Nested}}[{{range .}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}]{{end}}", "[12][]"},
      {"{{range 5}}{{with .}}{{if eq . 3}}{{break}}{{end}}{{end}}{{.}}{{end}}", "012"},
      // variables and their scope
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", "2"},
      {"{{$e := 0}}{{range $e := .List}}{{end}}{{$e}}", "0"},
      {"{{$e := 0}}{{range $e = .List}}{{end}}{{$e}}", "3"},
      {"{{$x := 1}}{{range .List}}{{$x := .}}{{end}}{{$x}}", "1"},
      {"{{range .List}}{{$x := .}}{{$x}}{{end}}", "123"},
      {"{{$x := .Map.zz}}{{$x}}", "<no value>"},
      {"{{$x := 5}}{{with .Rec}}{{$x}}{{end}}", "5"},
      // pipelines and parentheses
      {"{{.Title | printf \"%s!\"}}", "Hi!"},
      {"{{1 | printf \"%d-%d\" 2}}", "2-1"},
      {"{{.List | len | printf \"%03d\"}}", "003"},
      {"{{printf \"%d\" (len .List)}}", "3"},
      {"{{(print (print 1) 2)}}", "12"},
      {"{{print 1 2 \"a\" 3 \"b\" \"c\" nil 4}}", "1 2a3bc<nil> 4"},
      {"{{print (.Rec).Name}}", "x"},
      // definitions and calls
      {"{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" .Title}}{{template \"T\"}}", "[Hi][<nil>]"},
      {"{{block \"B\" .Count}}<{{.}}>{{end}}", "<3>"},
      {"{{define \"T\"}}{{.Name}}{{end}}{{range .Boards}}{{template `T` .}}{{end}}", "x"},
      {"{{define \"a\"}} {{end}}{{define \"a\"}}x{{end}}{{template \"a\"}}", "x"},
  };
  // The checks inside are EXPECTs, so one failing row does not keep the later ones from running.
  for (const GoodCase& c : cases) {
    // The rows share the same check lines, so the trace is what tells which template failed.
    SCOPED_TRACE(c.text);
    // With only the text given, the default arguments apply: each call builds a fresh
    // languageData() and uses the default limits. Inside namespace tmpl the name `testing` means
    // tmpl::testing, which hides GoogleTest's ::testing.
    testing::Rendered r = render(c.text);
    // A refused template also yields an empty output, so for the row that expects "" this check
    // alone separates success from failure.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, c.output);
  }
}

// A template the parser must refuse, with the reason it has to give.
struct BadCase {
  std::string text;
  std::string error;  // a part of the message
};

// Calls parseTree directly, because render() puts parse and execution errors into the same string
// and could not show that the parser was the one to refuse. Nothing is executed, so fields such as
// .X and .L need not exist in any data.
TEST(TemplateParse, MalformedTemplatesAreRefused) {
  const BadCase cases[] = {
      {"{{.Title", "template: t:1: unclosed action"},
      {"a\nb\n{{.Title", "template: t:3: unclosed action"},
      {"{{if .X}}a", "template: t:1: unexpected EOF"},
      {"a\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{.X } }}", "unexpected \"}\" in operand"},
      {"{{.X} }}", "bad character U+007D '}'"},
      {"{{.X\"a\"}}", "bad character U+0022 '\"'"},
      {"{{foo}}", "function \"foo\" not defined"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{$x = 1}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{else}}{{$x}}{{end}}", "undefined variable \"$x\""},
      {"{{define \"a\"}}{{$x}}{{end}}{{$x := 1}}", "undefined variable \"$x\""},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{range .L}}{{else}}{{continue}}{{end}}", "{{continue}} outside {{range}}"},
      {"{{range .L}}{{break 1}}{{end}}", "unexpected \"1\" in {{break}}"},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{\"a\nb\"}}", "unterminated quoted string"},
      {"{{`abc}}", "unterminated raw quoted string"},
      {"{{'a}}", "unterminated character constant"},
      {"{{'ab'}}", "malformed character constant"},
      {"{{''}}", "malformed character constant"},
      {"{{\"\\q\"}}", "malformed quoted string"},
      {"{{\"\\x4\"}}", "malformed quoted string"},
      {"{{\"\\'\"}}", "malformed quoted string"},
      {"{{\"\\400\"}}", "malformed quoted string"},
      {"{{\"\\uD800\"}}", "malformed quoted string"},
      {"{{0x}}", "illegal number syntax: \"0x\""},
      {"{{1_}}", "illegal number syntax: \"1_\""},
      {"{{1__0}}", "illegal number syntax"},
      {"{{-}}", "illegal number syntax: \"-\""},
      {"{{3x}}", "bad number syntax: \"3x\""},
      {"{{/* x }}", "unclosed comment"},
      {"{{/* x */ }}", "comment ends before closing delimiter"},
      {"{{}}", "missing value for command"},
      {"{{ }}", "missing value for command"},
      {"{{.X |}}", "missing command after \"|\""},
      {"{{.X | 1}}", "non executable command in pipeline stage 2"},
      {"{{(1}}", "unclosed left paren"},
      {"{{1)}}", "unexpected right paren"},
      {"{{$a, $b := 1}}", "too many declarations in command"},
      {"{{range $a, $b, $c := .L}}{{end}}", "too many declarations in range"},
      {"{{range $a, 1}}{{end}}", "range can only initialize variables"},
      {"{{\"a\".X}}", "unexpected . after term"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{range .L}}{{else if .X}}{{end}}", "unexpected <if> in else"},
      {"{{if 1}}{{else with 2}}{{end}}", "unexpected <with> in else"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
      {"{{end 1}}", "unexpected \"1\" in end"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "multiple definition of template \"a\""},
      {"{{block \"a\" .}}x{{end}}{{define \"a\"}}y{{end}}", "multiple definition of template \"a\""},
      {"{{define a}}{{end}}", "unexpected \"a\" in define clause"},
      {"{{template .X}}", "unexpected \".X\" in template clause"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "unexpected <define>"},
      {"{{\x01}}", "unrecognized character in action: U+0001"},
      {"{{.X\x01}}", "bad character U+0001"},
      {"{{:}}", "expected :="},
      {"{{.X := 1}}", "unexpected \":=\" in operand"},
      {"{{" + std::string(1001, '(') + "1" + std::string(1001, ')') + "}}", "nesting deeper than 1000 levels"},
  };
  for (const BadCase& c : cases) {
    // Cut to 80 characters because the nesting row is over 2000 characters long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto tree = parseTree("t", c.text);
    // Must be an ASSERT: error() may only be read when there is no tree, so the test stops at the
    // first template that is accepted.
    ASSERT_FALSE(tree.has_value());
    // The full message is added because a failed find would otherwise show only a position.
    EXPECT_NE(tree.error().message.find(c.error), std::string::npos) << tree.error().message;
  }
}

// The counterpart of the 1001-level row above: 999 levels lie within the limit of 1000, both for
// parentheses and for control blocks.
TEST(TemplateParse, NestingUpToTheLimitIsAccepted) {
  std::string parens = "{{" + std::string(999, '(') + "1" + std::string(999, ')') + "}}";
  // Checking the output is enough, since a refused template renders as "".
  EXPECT_EQ(render(parens).output, "1");
  std::string ifs;
  // Every condition is true, so "deep" is written only if execution passes through all 999
  // branches.
  for (int i = 0; i < 999; ++i) ifs += "{{if 1}}";
  ifs += "deep";
  // One end for each if: one fewer would be an unexpected EOF, one more an unexpected {{end}}.
  for (int i = 0; i < 999; ++i) ifs += "{{end}}";
  EXPECT_EQ(render(ifs).output, "deep");
}

}  // namespace
}  // namespace tmpl
