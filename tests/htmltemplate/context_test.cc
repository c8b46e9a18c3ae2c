/*
 * Checks a context tracker for HTML templates, which reads literal template text and tells what
 * kind of place a value inserted next would land in. Text goes through advance, which updates a
 * Context, and contextName turns the result into the short name the tables compare. Two helpers
 * drive this, one with the whole text in a single call and one with the text in pieces, and a test
 * holds their answers equal. Attribute classification and the record of an unfinished token are
 * checked directly. A fresh Context starts each run, so table rows do not influence one another.
 */
#include "htmltemplate/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace htmltemplate::detail {
namespace {

// Gives the context name after text read in one call. The true argument says that nothing more
// will follow, so the consumed length that advance returns can be ignored here.
std::string contextAfter(std::string_view text) {
  Context c;
  advance(c, text, true);
  return contextName(c);
}

// Feeds `pieces` one after another as separate texts, as an executor does
// across the branches of a conditional, and ends as if a value followed.
std::string contextAfterPieces(const std::vector<std::string_view>& pieces) {
  Context c;
  // Holds text that advance has been given but has not yet consumed. It must outlive one round of
  // the loop, because a token can be spread over more than two pieces, as in "<!", "-", "- x".
  std::string pending;
  for (std::string_view piece : pieces) {
    pending += piece;
    // advance returns how many bytes it used, and just those are dropped. If it used none of "<",
    // the next round would read "<script>" whole. The erase happens only after advance has
    // returned, so the text it reads does not change under it.
    pending.erase(0, advance(c, pending, false));
  }
  // The closing call settles whatever is still pending, and it may well get an empty text. Without
  // it a held tail would never reach the context, and the name would describe an earlier point.
  advance(c, pending, true);
  return contextName(c);
}

// Both views point at string literals, which live for the whole run, so nothing is copied. The
// context must match contextName's spelling exactly.
struct Case {
  std::string_view text;
  std::string_view context;
};

// Rows often differ by one decisive character. "`a ${b} " is back in js-tmpl, while "`a ${ {b: 1}
// " is still js, because the inner brace pair has to be matched first. A slash after "x = " or
// "return " opens a regular expression, but after "a" or "f()" it divides. In an onclick value
// "&#39;" opens a script string just as a plain quote does. The last part of a name such as
// js-sq-str-dq is the quote around the attribute, not the one around the string.
TEST(Context, TransitionsOverTemplateText) {
  const Case cases[] = {
      {"", "text"},
      {"hello <b>world</b> ", "text"},
      {"a < b", "text"},
      {"<", "text"},
      {"<a", "tag-name"},
      {"<a ", "tag"},
      {"<a href", "attr-name"},
      {"<a href ", "after-name-url"},
      {"<a href=", "before-value-url"},
      {"<a href=\"", "url-start-dq"},
      {"<a href='", "url-start-sq"},
      {"<a href=", "before-value-url"},
      {"<a href=x", "url-uq"},
      {"<a href=\"/x", "url-dq"},
      {"<a href=\"/x?q=", "url-query-dq"},
      {"<a href=\"/x#frag", "url-query-dq"},
      {"<a href=\"/x\"", "tag"},
      {"<a href=\"/x\">", "text"},
      {"<a href=x >", "text"},
      {"<a title=\"x\" href='y'>", "text"},
      {"<img SRC=\"", "url-start-dq"},
      {"<img data-src=\"", "url-start-dq"},
      {"<img data-x=\"", "attr-dq"},
      {"<img data-onclick=\"", "attr-dq"},
      {"<svg xlink:href=\"", "url-start-dq"},
      {"<img srcset=\"a.png 1x, ", "srcset-start-dq"},
      {"<a data-info-url=\"", "url-start-dq"},
      {"<form action='", "url-start-sq"},
      {"<a title=\"", "attr-dq"},
      {"<a title='", "attr-sq"},
      {"<a title=x", "attr-uq"},
      {"<a title=\"a'b", "attr-dq"},
      {"<a title='a\"b", "attr-sq"},
      {"<a onclick=\"", "js-dq"},
      {"<a ONCLICK=\"f(", "js-dq"},
      {"<a onclick=\"f('", "js-sq-str-dq"},
      {"<a onclick=\"f(&#39;", "js-sq-str-dq"},
      {"<a onclick=\"f(&quot;", "js-dq-str-dq"},
      {"<a onclick='f(\"", "js-dq-str-sq"},
      {"<a style=\"", "css-dq"},
      {"<a style=\"color: ", "css-dq"},
      {"<a style=\"background: url(", "css-url-start-dq"},
      {"<a style=\"background: url('", "css-url-sqstr-start-dq"},
      {"<a style=\"font-family: '", "css-sq-str-dq"},
      {"<script>", "js"},
      {"<SCRIPT type=\"text/javascript\">", "js"},
      {"<script>var x = ", "js"},
      {"<script>var x = a", "js-div"},
      {"<script>var x = '", "js-sq-str"},
      {"<script>var x = \"", "js-dq-str"},
      {"<script>var x = 'it\\'s ", "js-sq-str"},
      {"<script>var x = `", "js-tmpl"},
      {"<script>var x = `a ${", "js"},
      {"<script>var x = `a ${ {b: 1} ", "js"},
      {"<script>var x = `a ${b} ", "js-tmpl"},
      {"<script>var x = /", "js-regexp"},
      {"<script>var x = /[/", "js-regexp-class"},
      {"<script>var x = /[/]/", "js-div"},
      {"<script>var x = a / ", "js"},
      {"<script>return /", "js-regexp"},
      {"<script>x = f() /", "js"},
      {"<script>// ", "js-line-comment"},
      {"<script>// c\n", "js"},
      {"<script>/* ", "js-block-comment"},
      {"<script>/* c */", "js"},
      {"<script>'</script>", "text"},
      {"<script>a</SCRIPT >", "text"},
      {"<script>a</ScRiPt", "js-regexp"},  // the next character decides
      {"<script>a</scripts>", "js-regexp"},  // not an end tag: "<" and a regular expression
      {"<script>a</scr", "js-regexp"},
      {"<style>", "css"},
      {"<style>p { color: ", "css"},
      {"<style>p { font-family: \"", "css-dq-str"},
      {"<style>p { font-family: 'a", "css-sq-str"},
      {"<style>p { background: url(", "css-url-start"},
      {"<style>p { background: URL(\"", "css-url-dqstr-start"},
      {"<style>p { background: url(/x?", "css-url-query"},
      {"<style>p { background: url(/x) ", "css"},
      {"<style>/* ", "css-comment"},
      {"<style>/* c */", "css"},
      {"<style>p{}</style>", "text"},
      {"<style>p{}</STYLE>", "text"},
      {"<title>", "rcdata-title"},
      {"<title><b>", "rcdata-title"},
      {"<title></b></titl", "rcdata-title"},
      {"<title></TITLE>", "text"},
      {"<textarea><script>", "rcdata-textarea"},
      {"<textarea></textarea>", "text"},
      {"<!-- ", "html-comment"},
      {"<!-- <a href=\" ", "html-comment"},
      {"<!-- x -->", "text"},
      {"<!-- x --!>", "text"},
      {"<!-->", "text"},
      {"<!--->", "text"},
      {"<!DOCTYPE html>", "text"},
      {"<!DOCTYPE html", "decl"},
      {"<?xml ", "decl"},
      {"</a>", "text"},
      {"</a ", "end-tag"},
      {"</>", "text"},
      {"<a title=\"x\" onclick=", "before-value-js"},
      {"<input checked>", "text"},
      {"<input checked ", "after-name"},
      {"<br/>", "text"},
      {"<a =x", "attr-name"},
      {"<a\ntitle\n=\n'", "attr-sq"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which text a
    // failure belongs to.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(contextAfter(c.text), c.context);
  }
}

// Template text split into several pieces (the branches of a conditional)
// reads as the same text in one piece.
TEST(Context, TextSplitAcrossPiecesReadsAsOne) {
  // Each row is cut inside a token: a tag name, a character reference, an escape, a comment mark
  // or "url(". No context is spelled out, since the expected one comes from reading the joined
  // text in one call.
  const std::vector<std::vector<std::string_view>> cases = {
      {"<scr", "ipt>"},
      {"<", "script>"},
      {"<!", "-", "- x"},
      {"<a hr", "ef=\""},
      {"<a onclick=\"f(&", "#39;"},
      {"<script>x = a /", "/ c"},
      {"<script>x = '\\", "'"},
      {"<script>`$", "{"},
      {"<script>x</scr", "ipt>"},
      {"<script>x<", "/script>"},
      {"<title>x</tit", "le>"},
      {"<style>a{background:ur", "l("},
      {"<style>/* *", "/"},
      {"<!-- x -", "->"},
      {"<a title='x", "'>"},
  };
  for (const auto& pieces : cases) {
    std::string joined;
    for (auto p : pieces) joined += p;
    SCOPED_TRACE(joined);
    // This compares two readings with each other, so it shows only that splitting makes no
    // difference. Which name is right for a text is settled by the table in the test before it.
    EXPECT_EQ(contextAfterPieces(pieces), contextAfter(joined));
  }
}

// Names are matched whatever their case, and a prefix can matter: "data-src" is a url like "src",
// yet "data-onload" and "data-style" are plain. Unfamiliar names such as "imageURL" and "x-uri"
// count as url too. The kind decides the context of the value: url leads to names like
// url-start-dq, script to js-dq, style to css-dq.
TEST(Context, AttributeKinds) {
  const std::pair<std::string_view, AttrKind> cases[] = {
      {"href", AttrKind::url},        {"HREF", AttrKind::url},       {"src", AttrKind::url},
      {"action", AttrKind::url},      {"formaction", AttrKind::url}, {"poster", AttrKind::url},
      {"cite", AttrKind::url},        {"data", AttrKind::url},       {"background", AttrKind::url},
      {"codebase", AttrKind::url},    {"icon", AttrKind::url},       {"longdesc", AttrKind::url},
      {"manifest", AttrKind::url},    {"profile", AttrKind::url},    {"usemap", AttrKind::url},
      {"classid", AttrKind::url},     {"archive", AttrKind::url},    {"srcset", AttrKind::srcset},
      {"lowsrc", AttrKind::url},      {"imageURL", AttrKind::url},   {"x-uri", AttrKind::url},
      {"xlink:href", AttrKind::url},  {"xmlns:svg", AttrKind::url},  {"data-src", AttrKind::url},
      {"data-x", AttrKind::plain},    {"data-onload", AttrKind::plain}, {"data-style", AttrKind::plain},
      {"onclick", AttrKind::script},  {"OnLoad", AttrKind::script},  {"style", AttrKind::style},
      {"STYLE", AttrKind::style},     {"title", AttrKind::plain},    {"class", AttrKind::plain},
      {"id", AttrKind::plain},        {"alt", AttrKind::plain},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(attrKindOf(name), kind);
  }
}

// The context name alone does not show an unfinished token: text ending in "<" is still named
// "text". The dangling field keeps that fact. A token that was completed leaves none, so "&am"
// gives entity while "&amp;" does not, and a tag opening counts even inside a script string, as in
// "'</scr".
TEST(Context, RecordsWhatTheTextLeftOpenAtItsEnd) {
  const std::pair<std::string_view, Dangling> cases[] = {
      {"a <", Dangling::tagOpen},
      {"a </", Dangling::tagOpen},
      {"a <!-", Dangling::tagOpen},
      {"<script>x = '</scr", Dangling::tagOpen},
      {"<title></ti", Dangling::tagOpen},
      {"<a title=\"&am", Dangling::entity},
      {"<a title=\"&", Dangling::entity},
      {"<a title=\"&#3", Dangling::entity},
      {"<script>x = '\\", Dangling::backslash},
      {"<style>a { font-family: \"\\", Dangling::backslash},
      {"a <b>", Dangling::none},
      {"<a title=\"&amp;", Dangling::none},
  };
  for (const auto& [text, dangling] : cases) {
    SCOPED_TRACE(std::string(text));
    Context c;
    // The text is passed as final, so an incomplete tail has to be recorded in the context instead
    // of being left for a later call.
    advance(c, text, true);
    EXPECT_EQ(c.dangling, dangling);
  }
}

}  // namespace
}  // namespace htmltemplate::detail
