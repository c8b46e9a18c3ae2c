/*
 * Checks the escaping functions one at a time, apart from any template context. Most tests feed
 * rows of input and exact expected output through one shared runner. Three sweeps instead put
 * every byte value at many offsets and lengths, and compare the result with smaller pieces, a
 * plainness check or a byte list. The filters answer a refused input with the fixed word ZgotmplZ,
 * while the escapers rewrite it byte by byte. The tests share no state, so their order does not
 * matter.
 */
#include "htmltemplate/escape_funcs.h"

#include <gtest/gtest.h>

#include <string>

namespace htmltemplate::detail {
namespace {

using Fn = std::string (*)(std::string_view);

struct Row {
  std::string_view in;
  std::string_view out;
};

// Takes a plain function pointer, so a lambda passed here must capture nothing. A mismatch does
// not stop the loop, and the trace names the input of each failing row.
void runTable(Fn fn, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(fn(r.in), r.out);
  }
}

TEST(EscapeFuncs, Html) {
  // The NUL row gives its length, 3, because a view built from the bare literal would stop after
  // "a". NUL and each malformed byte become U+FFFD, so FF C3 yields two of them, while valid
  // multibyte text passes unchanged.
  runTable(escapeHtml, {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"<b>&\"'", "&lt;b&gt;&amp;&#34;&#39;"},
      {std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8"},
      {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"a = b `c`", "a = b `c`"},
  });
}

TEST(EscapeFuncs, HtmlUnquoted) {
  // Without quotes, white space would end the value, so it is written as decimal references: a
  // space is 32, hence "&#32;".
  runTable(escapeHtmlUnquoted, {
      {"abc", "abc"},
      {"a b", "a&#32;b"},
      {"x\ty\nz\rw\fv", "x&#9;y&#10;z&#13;w&#12;v"},
      {"a=b`c", "a&#61;b&#96;c"},
      {"x onclick=alert(1)>", "x&#32;onclick&#61;alert(1)&gt;"},
      {"'\"<&", "&#39;&#34;&lt;&amp;"},
  });
}

// Plain runs are checked in blocks, and short texts and the ends of long ones
// in overlapping pieces: any byte that needs work, at any offset of a text of
// any length, must come out as it does alone.
TEST(EscapeFuncs, EveryByteAtEveryOffsetOfEveryLength) {
  // normalizeUrl also takes a flag, so lambdas fix that argument to fit the one-parameter pointer
  // type.
  const std::pair<const char*, Fn> fns[] = {
      {"html", escapeHtml},
      {"unquoted", escapeHtmlUnquoted},
      {"url", [](std::string_view s) { return normalizeUrl(s); }},
      {"srcset", [](std::string_view s) { return normalizeUrl(s, true); }},
  };
  for (const auto& [name, fn] : fns) {
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
          // "x" is plain everywhere and no hex digit, so the "%" rule cannot join it.
          const std::string before(at, 'x');
          // Brings the total to exactly length: for length 5 and at 2, that is 2 + 1 + 2 bytes.
          const std::string after(length - at - 1, 'x');
          const std::string got = fn(before + one + after);
          // Splitting is fair because a byte from 0x80 up is malformed UTF-8 both alone and next
          // to "x". The plain comparison keeps the sweep, 820 placements per byte and function,
          // from running an assertion each time.
          if (got != fn(before) + fn(one) + fn(after)) {
            ADD_FAILURE() << name << ": byte " << b << " at " << at << " of " << length << " gives " << got;
          }
        }
      }
    }
  }
}

// Values found plain are written without escaping: plain must mean unchanged,
// whatever the length and wherever the byte.
TEST(EscapeFuncs, PlainHtmlComesBackUnchanged) {
  for (int b = 0; b < 0x100; ++b) {
    for (std::size_t at = 0; at <= 20; ++at) {
      for (std::size_t tail : {0, 1, 3, 7, 15}) {
        const std::string text = std::string(at, 'x') + static_cast<char>(b) + std::string(tail, 'y');
        // The ASCII condition changes nothing for these inputs, since a lone high byte is replaced
        // anyway. Valid multibyte text, which escaping leaves alone, needs its own check after the
        // loops.
        EXPECT_EQ(isPlainHtml(text), escapeHtml(text) == text && b < 0x80) << b << " at " << at << " + " << tail;
        EXPECT_EQ(isPlainHtml(text, true), escapeHtmlUnquoted(text) == text && b < 0x80) << b << " at " << at << " + " << tail;
      }
    }
  }
  EXPECT_TRUE(isPlainHtml(""));
  EXPECT_FALSE(isPlainHtml("caf\xC3\xA9"));  // unchanged, but not ASCII
}

// A URL found plain in a quoted attribute is written as it is: every byte at
// every place, in texts short and long enough for the block checks.
TEST(EscapeFuncs, PlainUrlInQuotedAttrHoldsOnlyBytesThatStay) {
  // Besides what normalizeUrl encodes, this holds "&" and "'", which it keeps but HTML escaping
  // changes, and "%", whose fate depends on the two characters after it.
  const std::string_view stops = "\"%&'<>\\^`{|}";
  for (int b = 0; b < 0x100; ++b) {
    const bool stays = b >= 0x21 && b < 0x7F && stops.find(static_cast<char>(b)) == std::string_view::npos;
    for (std::size_t at = 0; at <= 20; ++at) {
      for (std::size_t tail : {0, 1, 3, 7, 15, 30}) {
        const std::string text = std::string(at, 'x') + static_cast<char>(b) + std::string(tail, 'y');
        EXPECT_EQ(isPlainUrlInQuotedAttr(text), stays) << b << " at " << at << " + " << tail;
        // Only this direction holds: "&" comes back unchanged from normalizeUrl too, yet must not
        // count as plain.
        if (stays) {
          EXPECT_EQ(normalizeUrl(text), text);
        }
      }
    }
  }
  EXPECT_TRUE(isPlainUrlInQuotedAttr(""));
}

TEST(EscapeFuncs, AttrNameFilter) {
  // Accepted names come back in lower case, and case does not help a refused one: ONLOAD fails
  // like onclick. A "data-" prefix is not enough either, as data-src shows.
  runTable(filterAttrName, {
      {"", "ZgotmplZ"},
      {"Title", "title"},
      {"HREF", "ZgotmplZ"},
      {"title", "title"},
      {"data-board_1", "data-board_1"},
      {"onclick", "ZgotmplZ"},
      {"ONLOAD", "ZgotmplZ"},
      {"style", "ZgotmplZ"},
      {"href", "ZgotmplZ"},
      {"data-src", "ZgotmplZ"},
      {"imgurl", "ZgotmplZ"},
      {"a b", "ZgotmplZ"},
      {"a=b", "ZgotmplZ"},
      {"x\"", "ZgotmplZ"},
      {"caf\xC3\xA9", "ZgotmplZ"},
  });
}

TEST(EscapeFuncs, UrlScheme) {
  // A colon counts only before the first "/", "?" or "#", so "a/b:c" has no scheme and passes. An
  // empty scheme, a leading space or a tab inside the name is refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"/download/a.img.xz", true},
      {"a/b:c", true},
      {"?q=javascript:x", true},
      {"#javascript:x", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/", true},
      {"mailto:a@example.com", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"vbscript:x", false},
      {"data:text/html,x", false},
      {"file:///etc/passwd", false},
      {":x", false},
      {"ftp://x", false},
  };
  for (const auto& [url, safe] : cases) {
    SCOPED_TRACE(std::string(url));
    EXPECT_EQ(hasSafeUrlScheme(url), safe);
  }
}

TEST(EscapeFuncs, UrlNormalize) {
  // A "%" followed by two hex digits is kept, so encoded text is not encoded twice; in "%zz" it
  // becomes "%25". Malformed bytes are percent-encoded as they are, not replaced.
  runTable([](std::string_view s) { return normalizeUrl(s); },
           {
               {"/download/rk3588/a.img.xz", "/download/rk3588/a.img.xz"},
               {"/a b/c\"d'e<f>", "/a%20b/c%22d'e%3Cf%3E"},
               {"/x?a=1&b=[2]#f", "/x?a=1&b=[2]#f"},
               {"/%41%zz%", "/%41%25zz%25"},
               {"/caf\xC3\xA9/\xFF", "/caf%C3%A9/%FF"},
               {"/a\\b`c{d}|^", "/a%5Cb%60c%7Bd%7D%7C%5E"},
               {"/a\nb", "/a%0Ab"},
           });
  // The flag also encodes commas, which separate candidates in a srcset, so one value cannot add a
  // second image.
  EXPECT_EQ(normalizeUrl("a.png, b.png 2x", true), "a.png%2C%20b.png%202x");
}

TEST(EscapeFuncs, UrlQuery) {
  runTable(escapeUrlQuery, {
      {"abc-_.~", "abc-_.~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"\xC3\xA9\"'<>", "%C3%A9%22%27%3C%3E"},
  });
}

TEST(EscapeFuncs, JsValue) {
  // The outer spaces keep a value from fusing with script beside it: "x-" followed by "-7" would
  // read as a decrement. Nested values get none. Map keys come out sorted, "a<" before "b" here.
  const std::pair<Value, std::string_view> cases[] = {
      {Value(), " null "},
      {Value(true), " true "},
      {Value(false), " false "},
      {Value(42), " 42 "},
      {Value(std::int64_t{-7}), " -7 "},
      {Value(1.5), " 1.5 "},
      {Value("x"), " \"x\" "},
      {Value("</script><script>alert(1)</script>"),
       " \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\" "},
      {Value("a'b\"c\\d&e\nf\xE2\x80\xA8g"),
       " \"a\\u0027b\\u0022c\\\\d\\u0026e\\nf\\u2028g\" "},
      {Value("\xFF"), " \"\xEF\xBF\xBD\" "},
      {Value(makeList({Value(1), Value("a"), Value(makeList({}))})), " [1,\"a\",[]] "},
      {Value(makeMap({{"b", Value(2)}, {"a<", Value(nullptr)}})), " {\"a\\u003c\":null,\"b\":2} "},
      {Value(makeRecord({{"Board", Value("x")}, {"Count", Value(3)}})), " {\"Board\":\"x\",\"Count\":3} "},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(std::string(want));
    EXPECT_EQ(jsValue(value), want);
  }
}

TEST(EscapeFuncs, JsStringAndRegexp) {
  // "$" and "{" are escaped so that the text also holds inside a template literal. In the last row
  // only the bad lead byte is replaced; the "(" after it survives.
  runTable(escapeJsString, {
      {"plain", "plain"},
      {"'\"`", "\\u0027\\u0022\\u0060"},
      {"${x}", "\\u0024\\u007bx\\u007d"},
      {"</script>", "\\u003c\\/script\\u003e"},
      {"a\\b", "a\\\\b"},
      {"\r\n\t\x01\x7f", "\\r\\n\\t\\u0001\\u007f"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xC3\x28", "\xEF\xBF\xBD("},
  });
  runTable(escapeJsRegexp, {
      {"", "(?:)"},
      {"a.b*c", "a\\.b\\*c"},
      {"/x/", "\\/x\\/"},
      {"(a|b)[c]{2}^$?+", "\\(a\\|b\\)\\[c\\]\\u007b2\\u007d\\^\\u0024\\?\\+"},
      {"</script>", "\\u003c\\/script\\u003e"},
  });
}

TEST(EscapeFuncs, CssFilterAndEscape) {
  // One unacceptable character or word refuses the whole value; nothing is cut out or escaped.
  runTable(filterCss, {
      {"red", "red"},
      {"#fff", "#fff"},
      {"12px", "12px"},
      {"1.5em 10%", "1.5em 10%"},
      {"Noto Sans, sans-serif", "Noto Sans, sans-serif"},
      {"expression(alert(1))", "ZgotmplZ"},
      {"Expression", "ZgotmplZ"},
      {"url(javascript:x)", "ZgotmplZ"},
      {"red;background:x", "ZgotmplZ"},
      {"a}b{", "ZgotmplZ"},
      {"/* x", "ZgotmplZ"},
      {"</style>", "ZgotmplZ"},
      {"'x'", "ZgotmplZ"},
      {"a\\62", "ZgotmplZ"},
      {"\xFF", "ZgotmplZ"},
      {"a\nb", "ZgotmplZ"},
  });
  // A CSS hex escape runs on through following hex digits, so a space closes it before one: "\22
  // b", but "\2fstyle" needs none. At the end of the value the space is added too, as the next
  // character is unknown.
  runTable(escapeCss, {
      {"plain", "plain"},
      {"a\"b'c\\d", "a\\22 b\\27 c\\5c d"},
      {"</style>", "\\3c\\2fstyle\\3e "},
      {"a&b", "a\\26 b"},
      {"(x);{}", "\\28x\\29\\3b\\7b\\7d "},
      {"\\a", "\\5c a"},
      {"\n", "\\a "},
      {"\xFF", "\xEF\xBF\xBD"},
  });
}

}  // namespace
}  // namespace htmltemplate::detail
