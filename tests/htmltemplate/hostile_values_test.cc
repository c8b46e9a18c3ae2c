// Values that try to become script through a URL: each table pins the exact
// bytes of a page where a hostile value lands in a spot that once let it
// through unfiltered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htmltemplate/template.h"
#include "support/string_output.h"

namespace htmltemplate {
namespace {

using testing_support::StringOutput;

// The template run with {X: x, N: n}; a parse or execution error is returned
// in place of the page.
std::string render(const std::string& text, std::string_view x, std::string_view n = "") {
  auto parsed = Template::parse("t", text);
  if (!parsed) return "parse error: " + parsed.error().message;
  StringOutput out;
  auto done = (*parsed)->execute(out, makeRecord({{"X", Value(x)}, {"N", Value(n)}}));
  if (!done) return out.text + "|error: " + done.error().message;
  return out.text;
}

// Every scheme that runs or smuggles content, in lower, upper and mixed case.
const std::vector<std::string> kHostileUrls = {
    "javascript:alert(1)",
    "JAVASCRIPT:alert(1)",
    "JaVaScRiPt:alert(1)",
    "data:text/html,<script>alert(1)</script>",
    "DATA:text/html;base64,PHNjcmlwdD4=",
    "DaTa:text/css,*{}",
    "vbscript:msgbox(1)",
    "VBSCRIPT:msgbox(1)",
    "VbScRiPt:msgbox(1)",
};

// The browser strips leading ASCII white space (and C0 controls) from a URL
// before it reads the scheme, so white space typed in the template, or written
// as a character reference, must not turn the filter off.
TEST(HostileValues, LeadingWhiteSpaceBeforeAUrlValueKeepsTheSchemeFilter) {
  struct Attr {
    std::string tag;
    std::string name;
  };
  const std::vector<Attr> attrs = {
      {"a", "href"},          {"img", "src"},       {"form", "action"},    {"button", "formaction"},
      {"video", "poster"},    {"blockquote", "cite"}, {"object", "data"},  {"iframe", "src"},
      {"body", "background"}, {"html", "manifest"}, {"img", "longdesc"},   {"img", "usemap"},
      {"object", "codebase"}, {"object", "classid"}, {"object", "archive"}, {"head", "profile"},
      {"a", "xlink:href"},    {"script", "src"},    {"a", "HREF"},         {"link", "href"},
  };
  const std::vector<std::string> spaces = {" ",     "\t",     "\n",     "\f",       "\r",       "  \t\n",
                                           "&#32;", "&#x9;",  "&Tab;",  "&#x20;",   "&NewLine;", "&#10;",
                                           "&#13;", "&#x0C;", "&#1;",   " &#32;\t", "&#X20;",    "&#032;"};
  for (const Attr& attr : attrs) {
    for (const std::string& space : spaces) {
      for (const std::string& quote : {std::string("\""), std::string("'")}) {
        std::string head = "<" + attr.tag + " " + attr.name + "=" + quote + space;
        std::string tail = quote + ">";
        for (const std::string& url : kHostileUrls) {
          SCOPED_TRACE(head + url + tail);
          EXPECT_EQ(render(head + "{{.X}}" + tail, url), head + "#ZgotmplZ" + tail);
        }
        // A sound URL after the same white space is written, normalised.
        SCOPED_TRACE(head);
        EXPECT_EQ(render(head + "{{.X}}" + tail, "https://example.com/a b"),
                  head + "https://example.com/a%20b" + tail);
      }
      // Unquoted, white space can only come as a reference (raw white space
      // ends or precedes the value).
      if (space.find('&') == 0 && space.find_first_of(" \t\n") == std::string::npos) {
        std::string head = "<" + attr.tag + " " + attr.name + "=" + space;
        for (const std::string& url : kHostileUrls) {
          SCOPED_TRACE(head + url);
          EXPECT_EQ(render(head + "{{.X}}>", url), head + "#ZgotmplZ>");
        }
      }
    }
  }
}

// An attribute name that a value makes is lower-cased and judged like a
// literal one, and an empty one cannot join the "=" after it to the
// attribute before it.
TEST(HostileValues, AttributeNamesFromValuesAreJudgedLikeLiteralNames) {
  struct Case {
    std::string text;
    std::string name;  // .N
    std::string page;  // with .X = "javascript:alert(1)"
  };
  const std::vector<Case> cases = {
      {"<a href {{.N}}={{.X}}>", "", "<a href ZgotmplZ=javascript:alert(1)>"},
      {"<a href {{.N}}=\"{{.X}}\">", "", "<a href ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a href\t{{.N}}='{{.X}}'>", "", "<a href\tZgotmplZ='javascript:alert(1)'>"},
      {"<a href {{\"\"}}={{.X}}>", "", "<a href ZgotmplZ=javascript:alert(1)>"},
      {"<a {{.N}}={{.X}}>", "", "<a ZgotmplZ=javascript:alert(1)>"},
      {"<a {{.N}}>", "", "<a ZgotmplZ>"},
      {"<a {{.N}}={{.X}}>", "href", "<a ZgotmplZ=javascript:alert(1)>"},
      {"<a {{.N}}={{.X}}>", "HREF", "<a ZgotmplZ=javascript:alert(1)>"},
      {"<a {{.N}}={{.X}}>", "HrEf", "<a ZgotmplZ=javascript:alert(1)>"},
      {"<img {{.N}}=\"{{.X}}\">", "SRC", "<img ZgotmplZ=\"javascript:alert(1)\">"},
      {"<form {{.N}}=\"{{.X}}\">", "Action", "<form ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a {{.N}}=\"{{.X}}\">", "ONCLICK", "<a ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a {{.N}}=\"{{.X}}\">", "onMouseOver", "<a ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a {{.N}}=\"{{.X}}\">", "Style", "<a ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a {{.N}}=\"{{.X}}\">", "xlink:href", "<a ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a {{.N}}=\"{{.X}}\">", "data-src", "<a ZgotmplZ=\"javascript:alert(1)\">"},
      {"<a href=\"/x\" {{.N}}=\"{{.X}}\">", "HREF", "<a href=\"/x\" ZgotmplZ=\"javascript:alert(1)\">"},
      // Harmless names pass, lower-cased, and their values are plain text.
      {"<a {{.N}}={{.X}}>", "Title", "<a title=javascript:alert(1)>"},
      {"<a {{.N}}=\"{{.X}}\">", "DATA-Board", "<a data-board=\"javascript:alert(1)\">"},
      // A value joined to literal name text could make any name: its value is refused.
      {"<a on{{.N}}=\"{{.X}}\">", "click", "<a onclick=\"ZgotmplZ\">"},
      {"<a {{.N}}ref=\"{{.X}}\">", "h", "<a href=\"ZgotmplZ\">"},
      {"<a href{{.N}}={{.X}}>", "", "<a hrefZgotmplZ=ZgotmplZ>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " with N=" + c.name);
    EXPECT_EQ(render(c.text, "javascript:alert(1)", c.name), c.page);
  }
}

// A CSS string that holds a URL (after @import, inside url()) is judged by
// the same scheme filter as a URL attribute, in style elements and style
// attributes alike.
TEST(HostileValues, UrlsInCssStringsPassTheSchemeFilter) {
  struct Form {
    std::string head;
    std::string tail;
  };
  const std::vector<Form> forms = {
      {"<style>@import \"", "\";</style>"},
      {"<style>@import '", "';</style>"},
      {"<style>@IMPORT \"", "\" screen;</style>"},
      {"<style>@import\n  '", "';</style>"},
      {"<style>@import url(\"", "\");</style>"},
      {"<style>@import url(", ");</style>"},
      {"<style>p { background: url(\"", "\") }</style>"},
      {"<style>p { background: url('", "') }</style>"},
      {"<style>p { background: URL( \"", "\") }</style>"},
      {"<style>p { background: url(", ") }</style>"},
      {"<style>p { background: url(\" ", "\") }</style>"},
      {"<style>p { background: url('\t", "') }</style>"},
      {"<p style=\"background: url('", "')\">"},
      {"<p style='background: url(\"", "\")'>"},
      {"<p style=\"background: url(&quot;", "&quot;)\">"},
      {"<p style=\"background: url(&#39;", "&#39;)\">"},
      {"<p style=\"background: url(", ")\">"},
      {"<p style=\"background: url(&quot;&#32;", "&quot;)\">"},
  };
  for (const Form& form : forms) {
    for (const std::string& url : kHostileUrls) {
      SCOPED_TRACE(form.head + url + form.tail);
      EXPECT_EQ(render(form.head + "{{.X}}" + form.tail, url), form.head + "#ZgotmplZ" + form.tail);
    }
  }
  // A comment between the keyword and the string (written as a space) leaves the string a URL.
  EXPECT_EQ(render("<style>@import/* c */\"{{.X}}\";</style>", "javascript:alert(1)"),
            "<style>@import \"#ZgotmplZ\";</style>");
  // A sound URL is written, escaped as CSS; a string that is no URL is only escaped.
  EXPECT_EQ(render("<style>@import \"{{.X}}\";</style>", "/css/site.css?v=1"),
            "<style>@import \"\\2f css\\2fsite.css?v=1\";</style>");
  EXPECT_EQ(render("<style>p { font-family: \"{{.X}}\" }</style>", "javascript:x"),
            "<style>p { font-family: \"javascript:x\" }</style>");
  EXPECT_EQ(render("<style>@import \"a.css\"; p { content: \"{{.X}}\" }</style>", "data:x"),
            "<style>@import \"a.css\"; p { content: \"data:x\" }</style>");
}

// A line break ends a quoted CSS string, one in url("...") or after @import
// too, as a bad string: a url( after it begins a new URL. A backslash before a
// CR LF pair continues the string past both, so a url( there is string text;
// an unquoted url( runs to its ")" past line breaks (a bad URL, which loads
// nothing).
TEST(HostileValues, LineBreaksInCssEndStringsWhereTheBrowserEndsThem) {
  struct Case {
    std::string text;
    std::string page;  // with .X = "javascript:alert(1)"
  };
  const std::vector<Case> cases = {
      {"<style>p{background:url(\"x\nurl({{.X}})\")}</style>", "<style>p{background:url(\"x\nurl(#ZgotmplZ)\")}</style>"},
      {"<style>p{background:url('x\r\nurl({{.X}})')}</style>", "<style>p{background:url('x\r\nurl(#ZgotmplZ)')}</style>"},
      {"<style>@import \"x\fp{background:url({{.X}})}</style>", "<style>@import \"x\fp{background:url(#ZgotmplZ)}</style>"},
      {"<p style=\"background:url(&quot;x&#10;url({{.X}})\">", "<p style=\"background:url(&quot;x&#10;url(#ZgotmplZ)\">"},
      {"<style>p{content:\"a\\\r\nb\" url({{.X}})}</style>", "<style>p{content:\"a\\\r\nb\" url(#ZgotmplZ)}</style>"},
      {"<style>p{background:url(\"a\\\r\nb\" url({{.X}}))}</style>",
       "<style>p{background:url(\"a\\\r\nb\" url(#ZgotmplZ))}</style>"},
      // Still inside the string or the url(: the value continues it.
      {"<style>p{content:\"a\\\r\nurl({{.X}})\"}</style>", "<style>p{content:\"a\\\r\nurl(javascript:alert\\28 1\\29 )\"}</style>"},
      {"<style>p{background:url(a\nurl({{.X}})}</style>", "<style>p{background:url(a\nurl(javascript:alert\\28 1\\29 )}</style>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, "javascript:alert(1)"), c.page);
  }
}

// In an unquoted url( a quote after what was written into it (text or a
// value) does not open a string: it makes a bad URL, which the ")" ends, and a
// url( after that begins a new URL.
TEST(HostileValues, AQuoteAfterAWrittenUnquotedUrlOpensNoString) {
  struct Case {
    std::string text;
    std::string page;  // with .X = "javascript:alert(1)", .N = "/i/a.png"
  };
  const std::vector<Case> cases = {
      {"<style>p{background:url({{.X}}\")}p{background:url('{{.X}}')}</style>",
       "<style>p{background:url(#ZgotmplZ\")}p{background:url('#ZgotmplZ')}</style>"},
      {"<style>p{background:url( {{.N}}')}p{background:url(\"{{.X}}\")}</style>",
       "<style>p{background:url( \\2fi\\2f a.png')}p{background:url(\"#ZgotmplZ\")}</style>"},
      {"<style>p{background:url(x\")}p{background:url('{{.X}}')}</style>",
       "<style>p{background:url(x\")}p{background:url('#ZgotmplZ')}</style>"},
      {"<p style=\"background:url({{.N}}&quot;);background:url(&#39;{{.X}}&#39;)\">",
       "<p style=\"background:url(\\2fi\\2f a.png&quot;);background:url(&#39;#ZgotmplZ&#39;)\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, "javascript:alert(1)", "/i/a.png"), c.page);
  }
}

// Style code is read as the browser reads it: escapes in names are decoded
// ("\75 rl(" and "@\69mport" are url( and @import), a name that only ends in
// "url" is another function, a hex escape takes one white space after it,
// escaped white space at the start of a URL is stripped like typed white
// space, and a printed name joins the template's name around it.
TEST(HostileValues, StyleCodeNamesAndEscapesAreReadAsTheBrowserReadsThem) {
  struct Case {
    std::string text;
    std::string page;  // with .X = "javascript:alert(1)"
  };
  const std::vector<Case> cases = {
      {"<style>p{background:\\75 rl(\"{{.X}}\")}</style>", "<style>p{background:\\75 rl(\"#ZgotmplZ\")}</style>"},
      {"<style>p{background:U\\rl('{{.X}}')}</style>", "<style>p{background:U\\rl('#ZgotmplZ')}</style>"},
      {"<style>@\\69mport \"{{.X}}\";</style>", "<style>@\\69mport \"#ZgotmplZ\";</style>"},
      {"<style>p{content:\"\\3a\n\" url({{.X}})}</style>", "<style>p{content:\"\\3a\n\" url(#ZgotmplZ)}</style>"},
      {"<style>p{background:url(\"\\20 \\9 {{.X}}\")}</style>", "<style>p{background:url(\"\\20 \\9 #ZgotmplZ\")}</style>"},
      {"<style>p{background:xurl(a \"b\" url({{.X}}))}</style>", "<style>p{background:xurl(a \"b\" url(#ZgotmplZ))}</style>"},
      {"<style>p{background:2url(a \"b\" url({{.X}}))}</style>", "<style>p{background:2url(a \"b\" url(#ZgotmplZ))}</style>"},
      {"<style>p{background:{{.N}}(\"{{.X}}\")}</style>", "<style>p{background:url(\"#ZgotmplZ\")}</style>"},
      {"<style>p{background:u{{\"\"}}rl(\"{{.X}}\")}</style>", "<style>p{background:url(\"#ZgotmplZ\")}</style>"},
      {"<style>p{background:u\\72{{\"l\"}}(\"{{.X}}\")}</style>", "<style>p{background:u\\72 l(\"#ZgotmplZ\")}</style>"},
      {"<style>@{{\"import\"}} \"{{.X}}\";</style>", "<style>@import \"#ZgotmplZ\";</style>"},
      {"<p style=\"background:{{.N}}(&quot;{{.X}}&quot;)\">", "<p style=\"background:url(&quot;#ZgotmplZ&quot;)\">"},
      // An empty unquoted value is written as "ZgotmplZ", which the name after it continues.
      {"<p style={{\"\"}}url(\"{{.X}}\")>", "<p style=ZgotmplZurl(\"javascript:alert\\28&#32;1\\29&#32;\")>"},
      // Other names before "(" are other functions: the string in them is no URL.
      {"<style>p{background:{{\"menu\"}}rl(\"{{.X}}\")}</style>", "<style>p{background:menurl(\"javascript:alert\\28 1\\29 \")}</style>"},
      {"<style>p{background:#{{\"x\"}}url(\"{{.X}}\")}</style>", "<style>p{background:#xurl(\"javascript:alert\\28 1\\29 \")}</style>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, "javascript:alert(1)", "url"), c.page);
  }
}

// What the template leaves open around a comment or a value is read as the
// browser reads it: a comment right after "<" stays on the page (left out,
// it would join the "<" to a tag name), and "<!" or "</" before a value
// opens a bogus comment up to the next ">", so a tag inside it is no tag.
TEST(HostileValues, OpenMarkupAroundCommentsAndValuesIsReadAsTheBrowserReadsIt) {
  struct Case {
    std::string text;
    std::string page;  // with .X = "javascript:alert(1)", .N = "url"
  };
  const std::vector<Case> cases = {
      {"<<!-- c -->a href={{.X}}>", "<<!-- c -->a href=javascript:alert(1)>"},
      {"<<!--->a {{\"HREF\"}}={{.X}}>", "<<!--->a HREF=javascript:alert(1)>"},
      {"<<!-->a href=\"{{.X}}\">", "<<!-->a href=\"javascript:alert(1)\">"},
      {"<!-- c --><a href=\"{{.X}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<!{{.N}} <style>'<a href={{.X}}>", "<!&#117;rl <style>'<a href=#ZgotmplZ>"},
      {"</{{.N}} <script>'<a href={{.X}}>", "</&#117;rl <script>'<a href=#ZgotmplZ>"},
      {"<!-{{.N}} <style>'<a href={{.X}}>", "<!-&#117;rl <style>'<a href=#ZgotmplZ>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, "javascript:alert(1)", "url"), c.page);
  }
}

}  // namespace
}  // namespace htmltemplate
