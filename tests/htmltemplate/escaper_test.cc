#include "htmltemplate/escaper.h"

#include <gtest/gtest.h>

#include "htmltemplate/escape_funcs.h"
#include "template/exec.h"
#include "template/parser.h"

#include <algorithm>
#include <string>
#include <vector>

namespace htmltemplate {
namespace {

struct StringOutput : Output {
  std::string text;
  bool overflow(std::string_view data) override {
    text += data;
    return true;
  }
};

struct Rendered {
  std::string output;
  std::string context;  // after the whole template
};

// Executes `before` {{value}} `after` through the escaper.
Rendered run(std::string_view before, const Value& value, std::string_view after) {
  Escaper escaper;
  StringOutput out;
  escaper.literal(before, out);
  escaper.value(value, out);
  escaper.literal(after, out);
  return {out.text, std::string(escaper.contextName())};
}

// The context after reading `html` as template text.
std::string contextOf(std::string_view html) {
  Escaper escaper;
  StringOutput out;
  escaper.literal(html, out);
  return std::string(escaper.contextName());
}

// ---- a small HTML tokenizer, independent of the escaper ---------------------

struct Markup {
  std::vector<std::string> structure;  // "<a", "@", "</a", "<!--" in order
  std::vector<std::pair<std::string, std::string>> attrs;  // name, decoded value
  std::vector<std::pair<std::string, std::string>> rawText;  // script, style, title, textarea: content
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes the references the escaper writes (&amp; &lt; &gt; &#NN;), enough to
// see what a browser would read.
std::string decodeRefs(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t semi = s.find(';', i);
    std::string_view ref = semi == std::string_view::npos ? "" : s.substr(i + 1, semi - i - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref.size() > 1 && ref[0] == '#' && std::all_of(ref.begin() + 1, ref.end(), ::isdigit)) {
      out += static_cast<char>(std::stoi(std::string(ref.substr(1))));
    } else {
      out += '&';
      continue;
    }
    i = semi;
  }
  return out;
}

Markup tokenize(std::string_view s) {
  Markup m;
  std::size_t i = 0;
  std::string rawElement;
  while (i < s.size()) {
    if (!rawElement.empty()) {
      std::size_t end = i;
      for (;; ++end) {
        end = s.find("</", end);
        if (end == std::string_view::npos) break;
        std::string_view rest = s.substr(end + 2);
        if (lowerAscii(rest.substr(0, rawElement.size())) == rawElement && rest.size() > rawElement.size() &&
            (isSpace(rest[rawElement.size()]) || rest[rawElement.size()] == '/' || rest[rawElement.size()] == '>')) {
          break;
        }
      }
      m.rawText.emplace_back(rawElement, s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      rawElement.clear();
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (s[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      m.structure.push_back("<!--");
      std::size_t end = rest.starts_with("<!-->") ? 5 : rest.starts_with("<!--->") ? 6 : rest.find("-->", 4);
      i = end == std::string_view::npos ? s.size() : i + end + (end > 6 ? 3 : 0);
      continue;
    }
    bool endTag = rest.size() > 2 && rest[1] == '/' && std::isalpha(static_cast<unsigned char>(rest[2]));
    bool startTag = rest.size() > 1 && std::isalpha(static_cast<unsigned char>(rest[1]));
    if (!endTag && !startTag) {
      if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?' || rest[1] == '/')) {
        std::size_t end = s.find('>', i);
        i = end == std::string_view::npos ? s.size() : end + 1;
      } else {
        ++i;
      }
      continue;
    }
    i += endTag ? 2 : 1;
    std::size_t nameStart = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    std::string name = lowerAscii(s.substr(nameStart, i - nameStart));
    m.structure.push_back((endTag ? "</" : "<") + name);
    while (i < s.size()) {
      while (i < s.size() && (isSpace(s[i]) || s[i] == '/')) ++i;
      if (i >= s.size()) break;
      if (s[i] == '>') {
        ++i;
        break;
      }
      std::size_t attrStart = i++;
      while (i < s.size() && !isSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
      std::string attr = lowerAscii(s.substr(attrStart, i - attrStart));
      while (i < s.size() && isSpace(s[i])) ++i;
      std::string value;
      if (i < s.size() && s[i] == '=') {
        ++i;
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
          std::size_t end = s.find(s[i], i + 1);
          value = s.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
          i = end == std::string_view::npos ? s.size() : end + 1;
        } else {
          std::size_t start = i;
          while (i < s.size() && !isSpace(s[i]) && s[i] != '>') ++i;
          value = s.substr(start, i - start);
        }
      }
      m.structure.push_back("@");  // names are checked apart: a filtered one differs
      m.attrs.emplace_back(attr, decodeRefs(value));
    }
    if (!endTag && (name == "script" || name == "style" || name == "title" || name == "textarea")) rawElement = name;
  }
  return m;
}

// The scheme a browser would see in a URL attribute value: leading controls
// and spaces dropped, tabs and line breaks removed, lower case.
std::string schemeOf(std::string_view url) {
  std::string cleaned;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (cleaned.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    cleaned += c;
  }
  std::size_t end = cleaned.find_first_of(":/?#");
  if (end == std::string::npos || cleaned[end] != ':') return "";
  return lowerAscii(cleaned.substr(0, end));
}

bool isUrlAttr(std::string_view name) { return name == "href" || name == "src" || name == "action"; }

// ---- the hostile table --------------------------------------------------------

struct Place {
  std::string_view name;
  std::string_view before;
  std::string_view after;
};

const Place kPlaces[] = {
    {"text", "<p>", "</p><b>x</b>"},
    {"title", "<title>", "</title><b>x</b>"},
    {"textarea", "<textarea>", "</textarea><b>x</b>"},
    {"attr-dq", "<a title=\"", "\" id=x>x</a>"},
    {"attr-sq", "<a title='", "' id=x>x</a>"},
    {"attr-uq", "<a title=", " id=x>x</a>"},
    {"attr-uq-start", "<a title=", "x id=x>x</a>"},
    {"attr-name", "<a ", "=x id=y>x</a>"},
    {"attr-name-cont", "<a data-", "=x id=y>x</a>"},
    {"in-tag", "<a ", ">x</a>"},
    {"href-dq", "<a href=\"", "\" id=x>x</a>"},
    {"src-sq", "<img src='", "' id=x>"},
    {"href-uq", "<a href=", " id=x>x</a>"},
    {"href-query", "<a href=\"/s?q=", "\" id=x>x</a>"},
    {"onclick", "<a onclick=\"f(", ")\" id=x>x</a>"},
    {"onclick-str", "<a onclick=\"f('", "')\" id=x>x</a>"},
    {"script", "<script>var x = ", ";</script><b>x</b>"},
    {"script-sq", "<script>var x = '", "';</script><b>x</b>"},
    {"script-dq", "<script>var x = \"", "\";</script><b>x</b>"},
    {"script-tmpl", "<script>var x = `", "`;</script><b>x</b>"},
    {"script-regexp", "<script>var x = /", "/;</script><b>x</b>"},
    {"style", "<style>p { color: ", "; }</style><b>x</b>"},
    {"style-attr", "<p style=\"color: ", "\" id=x>x</p>"},
    {"css-string", "<style>p { font-family: \"", "\"; }</style><b>x</b>"},
    {"css-url", "<style>p { background: url(", "); }</style><b>x</b>"},
    {"comment", "<!-- ", " --><b>x</b>"},
};

const std::string_view kHostile[] = {
    "<b>x</b>",
    "a\"b'c",
    "R&D &amp; co",
    "javascript:alert(1)",
    "JavaScript:alert(1)",
    "  javascript:alert(1)",
    "javascript&#58;alert(1)",
    "java\tscript:alert(1)",
    "</script><script>alert(1)</script>",
    "</style><script>alert(1)</script>",
    "--><script>alert(1)</script>",
    "x onmouseover=alert(1)",
    "\xFF\xFE<\xC3",
    "a\nb\xE2\x80\xA8" "c",
    "${alert(1)}`",
    "*/ alert(1) /*",
    "expression(alert(1))",
};

TEST(Escaper, HostileValuesAddNoMarkupInAnyContext) {
  for (const Place& place : kPlaces) {
    // The markup of a harmless value; an empty one can differ where it leaves
    // template text joined ("<a " "=x" reads as an attribute named "=x").
    Markup plainMarkup = tokenize(run(place.before, Value("v"), place.after).output);
    Rendered empty = run(place.before, Value(""), place.after);
    for (std::string_view hostile : kHostile) {
      SCOPED_TRACE(std::string(place.name) + " <- " + std::string(hostile));
      Rendered r = run(place.before, Value(hostile), place.after);
      Markup m = tokenize(r.output);
      // No tag, attribute or comment of its own.
      EXPECT_EQ(m.structure, plainMarkup.structure) << r.output;
      // No event handler, style or link attribute of its own, and no link scheme.
      for (const auto& [name, value] : m.attrs) {
        if (name.starts_with("on") || name == "style" || isUrlAttr(name)) {
          EXPECT_TRUE(std::ranges::any_of(plainMarkup.attrs, [&](const auto& a) { return a.first == name; }))
              << r.output;
        }
        if (isUrlAttr(name)) {
          std::string scheme = schemeOf(value);
          EXPECT_TRUE(scheme.empty() || scheme == "http" || scheme == "https") << r.output;
        }
        if (name == "style") {
          EXPECT_EQ(lowerAscii(value).find("expression("), std::string::npos) << r.output;
        }
      }
      for (const auto& [element, raw] : m.rawText) {
        EXPECT_EQ(lowerAscii(raw).find("<script"), std::string::npos) << r.output;
        // A line break would end a script string or a style string.
        if (element == "script" || element == "style") {
          EXPECT_EQ(raw.find('\n'), std::string::npos) << r.output;
        }
      }
      // The text after the value is read in the same context as with "".
      EXPECT_EQ(r.context, empty.context);
      EXPECT_EQ(contextOf(r.output), empty.context) << r.output;
      // Invalid UTF-8 never reaches the output raw.
      EXPECT_EQ(r.output.find('\xFF'), std::string::npos);
    }
  }
}

// The executor's printer, with the moves over the tree's text remembered or
// not; it notes the context after every piece.
class RecordingPrinter final : public tmpl::Printer {
 public:
  RecordingPrinter(Output& out, bool remember) : out_(out), remember_(remember) {}
  bool text(std::string_view text) override {
    bool ok = remember_ ? escaper_.stableLiteral(text, out_) : escaper_.literal(text, out_);
    contexts.emplace_back(escaper_.contextName());
    return ok;
  }
  bool value(const Value& value, bool, std::uint8_t) override {
    bool ok = escaper_.value(value, out_);
    contexts.emplace_back(escaper_.contextName());
    return ok;
  }
  std::vector<std::string> contexts;

 private:
  Output& out_;
  bool remember_;
  Escaper escaper_;
};

struct Trace {
  std::string output;
  std::vector<std::string> contexts;
};

Trace execute(const tmpl::Tree& tree, const Value& data, bool remember) {
  StringOutput out;
  RecordingPrinter printer(out, remember);
  EXPECT_TRUE(tmpl::executeTree(tree, printer, data).has_value());
  return {out.text, printer.contexts};
}

// Loops meet the same text node again and again; replaying its remembered
// move must give what reading it afresh gives, byte for byte and context for
// context, also where the context at a node changes from one pass to the next.
TEST(Escaper, RememberedMovesMatchReadingAfresh) {
  std::vector<Value> values = {Value(""), Value("v")};
  for (std::string_view hostile : kHostile) values.emplace_back(hostile);
  Value data(makeList(values));
  std::vector<std::string> templates;
  for (const Place& place : kPlaces) {
    templates.push_back("{{range .}}" + std::string(place.before) + "{{.}}" + std::string(place.after) + "{{end}}");
  }
  templates.insert(templates.end(), {
      // Pieces that end where the next one could complete them: "<", "</scr", "&am".
      "{{range .}}<p>x <{{if .}}{{end}}b>{{.}}</b></scr{{if .}}{{end}}ipt><a title=\"&am{{if .}}{{end}}p;{{.}}\">{{end}}",
      // A script element left open: each pass starts where the last one ended.
      "<script>{{range .}}var a = {{.}} /{{if .}}{{end}}x/ + '{{.}}' // {{.}}\n{{end}}</script>",
      // Open "${" substitutions pile up, a new context at every pass.
      "<script>x = `{{range .}}${ {{.}} + `${ {{end}}</script><b>{{.}}</b>",
      // The context at one node alternates between several.
      "{{range .}}{{if eq (len .) 0}}<a href=\"{{else if eq (len .) 1}}<a title='{{else}}<i {{end}}x{{.}}y"
      "{{if eq (len .) 0}}\">{{else if eq (len .) 1}}'>{{else}}>{{end}}{{end}}",
      // The same context with different pieces left open before one node.
      "<script>{{range .}}{{if .}}</scr{{else}}<{{end}}ipt>{{.}}<script>{{end}}",
      // Values that move the context themselves (a tag name, attribute names,
      // an unquoted value, a script operand), on some passes only, between
      // two texts that follow each other.
      "{{range .}}<b{{.}} x>|<a {{.}}=x {{.}}{{.}} b={{.}} c>|<script>x = {{.}} /2/ {{.}}\n</script>{{end}}",
      "{{range .}}<b{{if .}}{{.}}{{end}}>|<a {{if .}}{{.}}{{end}}=x b={{if .}}{{.}}{{end}} c>"
      "<script>x = {{if .}}{{.}}{{end}} /2/\n</script>{{end}}",
      "<script>{{range .}}x = {{if .}}{{.}}{{end}} /{{.}}/;\n{{end}}</script>",
  });
  for (const std::string& text : templates) {
    SCOPED_TRACE(text);
    auto tree = tmpl::parseTree("t", text);
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    Trace fresh = execute(**tree, data, false);
    Trace replayed = execute(**tree, data, true);
    EXPECT_EQ(replayed.output, fresh.output);
    EXPECT_EQ(replayed.contexts, fresh.contexts);
  }
}

// The exact bytes of a value in each kind of place.
TEST(Escaper, EscapesEachContextExactly) {
  struct Row {
    std::string_view before;
    Value value;
    std::string_view want;  // what the value is written as
  };
  const Row rows[] = {
      {"<p>", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"<p>", "a\"b'c&", "a&#34;b&#39;c&amp;"},
      {"<p>", std::string("a\0b\xFF", 4), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"<p>", 42, "42"},
      {"<p>", true, "true"},
      {"<p>", Value(makeList({Value(1), Value("<")})), "[1 &lt;]"},
      {"<title>", "</title><script>", "&lt;/title&gt;&lt;script&gt;"},
      {"<textarea>", "</textarea>", "&lt;/textarea&gt;"},
      {"<a title=\"", "a\"b'c", "a&#34;b&#39;c"},
      {"<a title='", "a\"b'c", "a&#34;b&#39;c"},
      {"<a title=", "x onmouseover=alert(1)", "x&#32;onmouseover&#61;alert(1)"},
      {"<a title=", "", "ZgotmplZ"},
      {"<a title=x", "", ""},
      {"<a ", "title", "title"},
      {"<a ", "onclick", "ZgotmplZ"},
      {"<a ", "x onmouseover=alert(1)", "ZgotmplZ"},
      {"<a data-", "board", "board"},
      {"<a", "b", "ZgotmplZ"},
      {"<a href=\"", "/download/rk3588/a b.img.xz", "/download/rk3588/a%20b.img.xz"},
      {"<a href=\"", "javascript:alert(1)", "#ZgotmplZ"},
      {"<a href=\"", "JavaScript:alert(1)", "#ZgotmplZ"},
      {"<a href=\"", "  javascript:alert(1)", "#ZgotmplZ"},
      {"<a href=\"", "java\tscript:alert(1)", "#ZgotmplZ"},
      {"<a href=\"", "vbscript:x", "#ZgotmplZ"},
      {"<a href=\"", "data:text/html,<script>", "#ZgotmplZ"},
      {"<a href=\"", "javascript&#58;alert(1)", "javascript&amp;#58;alert(1)"},
      {"<a href=\"", "https://example.com/?a=1&b='2'", "https://example.com/?a=1&amp;b=&#39;2&#39;"},
      {"<a href=\"", "mailto:ops@example.com", "mailto:ops@example.com"},
      {"<a href=\"/x/", "javascript:alert(1)", "javascript:alert(1)"},
      {"<img src='", "a\"b'c", "a%22b&#39;c"},
      {"<a href=", "a b>", "a%20b%3E"},
      {"<a href=\"/s?q=", "a b&c=d/é", "a%20b%26c%3Dd%2F%C3%A9"},
      {"<a href=\"/s#", "x y", "x%20y"},
      {"<img srcset=\"", "a b.png, c.png", "a%20b.png%2C%20c.png"},
      {"<img srcset=\"a.png 1x, ", "javascript:x", "#ZgotmplZ"},
      {"<a onclick=\"f(", "a\"b", " &#34;a\\u0022b&#34; "},
      {"<a onclick=\"f(", 7, " 7 "},
      {"<a onclick=\"f('", "a'b", "a\\u0027b"},
      {"<a onclick='f(&quot;", "a\"b", "a\\u0022b"},
      {"<script>x = ", "</script>", " \"\\u003c\\/script\\u003e\" "},
      {"<script>x = ", 1.25, " 1.25 "},
      {"<script>x = ", false, " false "},
      {"<script>x = ", Value(), " null "},
      {"<script>x = ", Value(makeRecord({{"Board", Value("b")}, {"Count", Value(2)}})),
       " {\"Board\":\"b\",\"Count\":2} "},
      {"<script>x = '", "it's\n", "it\\u0027s\\n"},
      {"<script>x = \"", "\xE2\x80\xA8", "\\u2028"},
      {"<script>x = `", "${alert(1)}`", "\\u0024\\u007balert(1)\\u007d\\u0060"},
      {"<script>x = `${", "a", " \"a\" "},
      {"<script>x = /", "a.b/", "a\\.b\\/"},
      {"<script>x = /", "", "(?:)"},
      {"<script>// ", "\nalert(1)", ""},
      {"<script>/* ", "*/alert(1)", ""},
      {"<style>p { color: ", "red", "red"},
      {"<style>p { color: ", "#0a0", "#0a0"},
      {"<style>p { color: ", "red; background: url(x)", "ZgotmplZ"},
      {"<style>p { color: ", "expression(alert(1))", "ZgotmplZ"},
      {"<style>p { color: ", "</style>", "ZgotmplZ"},
      {"<p style=\"width: ", "10px", "10px"},
      {"<p style=\"color: ", "red\" onclick=\"x", "ZgotmplZ"},
      {"<style>p { font-family: \"", "a\"b</style>", "a\\22 b\\3c\\2fstyle\\3e "},
      {"<style>p { background: url(", "javascript:alert(1)", "#ZgotmplZ"},
      {"<style>p { background: url(", "/i/a b).png", "\\2fi\\2f a%20b\\29.png"},
      {"<style>p { background: url(\"", "a\"b", "a%22b"},
      {"<p style=\"background: url('", "a'b", "a\\27 b"},
      {"<style>/* ", "*/ p { color: red }", ""},
      {"<!-- ", "--><script>alert(1)</script>", ""},
      {"<!DOCTYPE html", "><script>", "&gt;&lt;script&gt;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.before));
    Rendered got = run(r.before, r.value, "");
    // The template text as the page has it (without the comments it opens).
    StringOutput text;
    Escaper alone;
    alone.literal(r.before, text);
    ASSERT_TRUE(got.output.starts_with(text.text)) << got.output;
    EXPECT_EQ(got.output.substr(text.text.size()), r.want);
  }
}

// Values with nothing to escape are written straight through; any byte that
// needs work anywhere in a short or long value must give what the escaping
// functions of the context give.
TEST(Escaper, PlainValuesAndEscapedOnesAgree) {
  auto html = [](std::string_view v) { return detail::escapeHtml(v); };
  auto urlStart = [](std::string_view v) {
    return detail::hasSafeUrlScheme(v) ? detail::escapeHtml(detail::normalizeUrl(v)) : std::string("#ZgotmplZ");
  };
  auto urlPath = [](std::string_view v) { return detail::escapeHtml(detail::normalizeUrl(v)); };
  const std::pair<std::string_view, std::string (*)(std::string_view)> contexts[] = {
      {"<p>", html},
      {"<title>", html},
      {"<td data-label=\"", html},
      {"<td title='", html},
      {"<a href=\"", urlStart},
      {"<a href='", urlStart},
      {"<a href=\"/download/", urlPath},
  };
  for (const auto& [before, want] : contexts) {
    for (int b = 0; b < 256; ++b) {
      for (std::string_view around : {"", "ab", "board-2024.img.xz", "/download/qubrix/2024-01-02/desktop/"}) {
        std::string value = std::string(around) + static_cast<char>(b) + std::string(around.substr(0, 3));
        for (const std::string& v : {value, std::string(around), std::string(1, static_cast<char>(b))}) {
          std::string got = run(before, Value(v), "").output.substr(before.size());
          if (got != want(v)) ADD_FAILURE() << before << " with byte " << b << " in \"" << v << "\" gives " << got;
        }
      }
    }
  }
}

// Template text that leaves "<", "</", "&" or a backslash open before a value:
// the value's first character must not complete it.
TEST(Escaper, ValueCannotCompleteWhatTheTemplateLeftOpen) {
  struct Row {
    std::string_view before;
    std::string_view value;
    std::string_view want;
  };
  const Row rows[] = {
      {"a <", "script>alert(1)", "&#115;cript&gt;alert(1)"},
      {"a </", "p>", "&#112;&gt;"},
      {"a <!-", "-x", "&#45;x"},
      {"a <", "", "&#90;gotmplZ"},
      {"a <", "1", "1"},
      {"<title></ti", "tle>", "&#116;le&gt;"},
      {"<title></title", " ", "&#32;"},
      {"<textarea></textarea", "/", "&#47;"},
      {"<script>x = '</scr", "ipt>", "\\u0069pt\\u003e"},
      {"<script>x = '</script", " x", "\\u0020x"},
      {"<script>x = a <", "1", "(\"1\")"},
      {"<style>a { font-family: '</style", " x", "\\20 x"},
      {"<style>a { color: </style", "red", "ZgotmplZ"},
      {"<a title=\"&", "quot;", "&#113;uot;"},
      {"<a onclick=\"x = '&", "#39;", "&#35;39;"},
      {"<a title=\"&am", "", "&#90;gotmplZ"},
      {"<script>x = '\\", "'", "\\\\u0027"},
      {"<style>a { font-family: \"\\", "\"", "\\\\22 "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.before) + " <- " + std::string(r.value));
    Rendered got = run(r.before, Value(r.value), "");
    EXPECT_EQ(got.output.substr(r.before.size()), r.want);
  }
}

// A value never moves the context, with the one exception of script code,
// where the text after an operand reads "/" as a division.
TEST(Escaper, ContextAfterValueComesFromTheTemplate) {
  struct Row {
    std::string_view before;
    std::string_view after;
    std::string_view context;
  };
  const Row rows[] = {
      {"<p>", "", "text"},
      {"<a href=\"", "", "url-start-dq"},
      {"<a href=\"", "?", "url-query-dq"},
      {"<script>x = ", "", "js-div"},
      {"<script>x = ", " /", "js"},  // without the value, "x = /" opens a regular expression
      {"<script>x = ", " / 2", "js-div"},
      {"<a ", "", "attr-name"},
      {"<a ", "=", "before-value"},
      {"<a title=", "", "attr-uq"},
      {"<a title=", " x ", "after-name"},
      {"<a data-", "=\"", "attr-unsafe-dq"},
      {"<a ", "x=\"", "attr-unsafe-dq"},
      {"<a ", "=\"", "attr-dq"},
      {"<!-- ", " --", "html-comment"},
      {"<!-- x -", "->", "text"},  // a dropped value leaves the text joined
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.before) + "{{.}}" + std::string(r.after));
    EXPECT_EQ(run(r.before, Value("x"), r.after).context, r.context);
    EXPECT_EQ(run(r.before, Value(""), r.after).context, r.context);
  }
}

// A value joined to other attribute-name text could make any attribute, so
// the values in that attribute's value are refused.
TEST(Escaper, SplicedAttributeNameRefusesItsValue) {
  Escaper escaper;
  StringOutput out;
  escaper.literal("<a o", out);
  escaper.value(Value("nclick"), out);
  escaper.literal("=\"", out);
  escaper.value(Value("alert(1)"), out);
  escaper.literal("\">", out);
  EXPECT_EQ(out.text, "<a onclick=\"ZgotmplZ\">");
}

// The executor hands over the text of each branch separately.
TEST(Escaper, TextInSeveralPiecesIsReadAsOne) {
  Escaper escaper;
  StringOutput out;
  for (std::string_view piece : {"<scr", "ipt>x = '", "</scr", "ipt><a hr", "ef=\""}) escaper.literal(piece, out);
  EXPECT_EQ(escaper.contextName(), "url-start-dq");
  escaper.value(Value("javascript:alert(1)"), out);
  EXPECT_EQ(out.text, "<script>x = '</script><a href=\"#ZgotmplZ");
}

struct FailingOutput : Output {
  bool overflow(std::string_view) override { return false; }
};

TEST(Escaper, ReportsAFailedWrite) {
  Escaper escaper;
  FailingOutput out;
  EXPECT_FALSE(escaper.literal("<p>", out));
  EXPECT_FALSE(escaper.value(Value("x"), out));
}

}  // namespace
}  // namespace htmltemplate
