// What template authors rely on, page by page: each row is a template and the
// exact page it gives, or the exact error (a parse error refuses the
// template; an execution error stops the page where it happens).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htmltemplate/template.h"
#include "support/string_output.h"

namespace htmltemplate {
namespace {

using testing_support::StringOutput;

// A map of lists whose absent keys read as an empty list, as the page's
// Images does.
class ListMap final : public Object {
 public:
  Kind kind() const override { return Kind::map; }
  std::size_t size() const override { return 1; }
  std::vector<std::string> keys() const override { return {"b1"}; }
  std::optional<Value> get(std::string_view key) const override {
    if (key == "b1") return Value(makeList({"x.img.xz"}));
    return std::nullopt;
  }
  Value missingValue() const override { return Value(makeList({})); }
};

const Value& data() {
  static const Value value = makeRecord({
      {"X", "a&b <"},
      {"Q", "a\"b c"},
      {"J", "javascript:alert(1)"},
      {"Count", 3},
      {"Images", Value(std::make_shared<const ListMap>())},
  });
  return value;
}

struct Row {
  std::string text;
  std::string page;   // what is written
  std::string error;  // the parse or execution error, or empty
};

void expectPages(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = Template::parse("t", row.text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, row.error);
      EXPECT_EQ(row.page, "") << "refused at parse time: no page at all";
      continue;
    }
    StringOutput out;
    auto done = (*parsed)->execute(out, data());
    EXPECT_EQ(out.text, row.page);
    EXPECT_EQ(done ? "" : done.error().message, row.error);
  }
}

// A predefined escaper at the end of a pipeline is applied once: dropped
// where the contextual escaping does its work, run first elsewhere, refused
// where it cannot be sound.
TEST(Fidelity, PredefinedEscapersAreAppliedOnce) {
  expectPages({
      {"{{.X | html}}", "a&amp;b &lt;", ""},
      {"{{html .X}}", "a&amp;b &lt;", ""},
      {"{{html .X \"!\"}}", "a&amp;b &lt;!", ""},
      {"<p title=\"{{.Q | html}}\">", "<p title=\"a&#34;b c\">", ""},
      {"<a href=\"/x?q={{.X | urlquery}}\">", "<a href=\"/x?q=a%26b+%3C\">", ""},
      {"<a href=\"/x?q={{urlquery .Q}}\">", "<a href=\"/x?q=a%22b+c\">", ""},
      {"<a href=\"{{.J | urlquery}}\">", "<a href=\"#ZgotmplZ\">", ""},
      {"<a href='{{.Q | html}}'>", "<a href='a%22b%20c'>", ""},
      {"<p title={{.Q | urlquery}}>", "<p title=a%22b+c>", ""},
      // Where the context escapes for another language, the predefined escaper runs first.
      {"<p>{{.X | urlquery}}</p>", "<p>a%26b+%3C</p>", ""},
      {"<script>var s = {{.X | html}};</script>", "<script>var s =  \"a\\u0026amp;b \\u0026lt;\" ;</script>", ""},
      // Anywhere else, or html in an unquoted attribute value, the template is refused.
      {"{{.X | html | print}}", "", "template: t:1: predefined escaper \"html\" disallowed in template"},
      {"\n{{.X | urlquery | html}}", "", "template: t:2: predefined escaper \"urlquery\" disallowed in template"},
      {"{{printf \"%s\" .X | html | html}}", "", "template: t:1: predefined escaper \"html\" disallowed in template"},
      {"<p title={{.X | html}}>", "", "template: t:1: predefined escaper \"html\" disallowed in template"},
      {"<p title={{html .X}}>", "", "template: t:1: predefined escaper \"html\" disallowed in template"},
      {"{{if .Count}}<p title={{else}}<p title=\"{{end}}{{.X | html}}\">", "",
       "template: t:1: predefined escaper \"html\" disallowed in template"},
      {"{{define \"v\"}}{{.X | html}}{{end}}<p title={{template \"v\" .}}>", "",
       "template: t:1: predefined escaper \"html\" disallowed in template"},
      {"{{range .Images}}<p title={{end}}{{.X | html}}", "",
       "template: t:1: predefined escaper \"html\" disallowed in template"},
      // Used as functions they are the language's own.
      {"{{if html .X}}{{printf \"%s\" (html .X)}}{{end}}", "a&amp;amp;b &amp;lt;", ""},
  });
}

// The operator's notes never reach the page.
TEST(Fidelity, CommentsStayOffThePage) {
  expectPages({
      {"a<!-- note -->b<!---->c<!-->d", "abcd", ""},
      {"<p><!-- {{.X}} --></p>", "<p></p>", ""},
      {"<!--\n  several\n  lines\n-->x", "x", ""},
      {"<script>var a = 1; // note\nvar b = 2; /* c */ var c;</script>", "<script>var a = 1; \nvar b = 2;   var c;</script>", ""},
      {"<script>a = 1/* one\nline break */b = 2</script>", "<script>a = 1\nb = 2</script>", ""},
      // Each piece of a comment around a value stands as a space.
      {"<script>/* {{.X}} */x = {{.Count}}</script>", "<script>  x =  3 </script>", ""},
      {"<style>p { /* c */ color: red }</style>", "<style>p {   color: red }</style>", ""},
      // Not comments: strings, attributes, RCDATA, the doctype.
      {"<script>var u = \"//x\", v = '/*y*/';</script>", "<script>var u = \"//x\", v = '/*y*/';</script>", ""},
      {"<p onclick=\"f() // x\">", "<p onclick=\"f() // x\">", ""},
      {"<title><!-- t --></title><!DOCTYPE html>", "<title><!-- t --></title><!DOCTYPE html>", ""},
  });
}

TEST(Fidelity, AbsentKeysReadAsTheirMapsSay) {
  expectPages({
      {"{{index .Images \"NOPE\"}}", "[]", ""},
      {"[{{.Images.NOPE}}]", "[]", ""},
      {"{{len (index .Images \"NOPE\")}}", "0", ""},
      {"{{range (index .Images \"NOPE\")}}x{{else}}none{{end}}", "none", ""},
      {"{{range index .Images \"b1\"}}{{.}}{{end}}", "x.img.xz", ""},
  });
}

TEST(Fidelity, NumbersAreTypedAsInTheLanguage) {
  expectPages({
      {"{{9223372036854775808}}", "", "template: t:1: 9223372036854775808 overflows int"},
      {"{{-9223372036854775809}}", "", "template: t:1: -9223372036854775809 overflows int"},
      {"{{0x10000000000000000}}", "", "template: t:1: 0x10000000000000000 overflows int"},
      {"{{08}}", "", "template: t:1: illegal number syntax: \"08\""},
      {"{{09_1}}", "", "template: t:1: illegal number syntax: \"09_1\""},
      {"{{9223372036854775807}} {{-9223372036854775808}} {{0x7FFF_FFFF_FFFF_FFFF}} {{017}} {{08.5}}",
       "9223372036854775807 -9223372036854775808 9223372036854775807 15 8.5", ""},
      {"{{eq 1 1.0}}", "", "template: t:1:2: executing \"t\" at <eq 1 1.0>: error calling eq: incompatible types for comparison"},
      {"a{{lt 1 2.5}}b", "a", "template: t:1:3: executing \"t\" at <lt 1 2.5>: error calling lt: incompatible types for comparison"},
      {"{{lt .Count 1.5}}", "", "template: t:1:2: executing \"t\" at <lt .Count 1.5>: error calling lt: incompatible types for comparison"},
      {"{{eq .Count 3}} {{lt 1.5 2.5}}", "true true", ""},
      {"{{1i}} {{1+2i}} {{-1.5-2e3i}} {{printf \"%.1f\" 2.5-1i}} {{eq 1i 1i}} {{printf \"%T\" 1i}}",
       "(0+1i) (1+2i) (-1.5-2000i) (2.5-1.0i) true complex128", ""},
      {"{{lt 1i 2i}}", "", "template: t:1:2: executing \"t\" at <lt 1i 2i>: error calling lt: invalid type for comparison"},
      {"{{1+2}}", "", "template: t:1: bad number syntax: \"1+2\""},
  });
}

TEST(Fidelity, CallExistsButTheDataHoldsNoFunctions) {
  expectPages({
      {"{{if false}}{{call .X 1}}{{end}}ok", "ok", ""},
      {"a{{call .X}}", "a", "template: t:1:3: executing \"t\" at <call .X>: error calling call: non-function of type string"},
      {"{{call .Nope}}", "", "template: t:1:7: executing \"t\" at <.Nope>: can't evaluate field Nope in type record"},
      {"{{call nil}}", "", "template: t:1:2: executing \"t\" at <call nil>: error calling call: call of nil"},
      {"{{call}}", "", "template: t:1:2: executing \"t\" at <call>: wrong number of args for call: want at least 1 got 0"},
  });
}

}  // namespace
}  // namespace htmltemplate
