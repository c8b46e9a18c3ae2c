// Texts from the tree in JSON and XML, and the Host check behind absolute URLs.
#include "web/document_text.h"

#include <gtest/gtest.h>

#include "web/base_url.h"

namespace {

// One input with its expected JSON and XML forms. The views point into string literals, which
// outlive the table.
struct TextCase {
  std::string_view in;
  std::string_view json;
  std::string_view xml;
};

TEST(DocumentText, EscapesAndReplacesInvalidUtf8) {
  // Invalid UTF-8 is replaced byte by byte: the three bytes of the surrogate give three U+FFFD,
  // the two of the overlong slash give two. The row with a NUL passes its length, 12, because a
  // plain literal would end after "nul". U+2028 is escaped only in JSON, and U+FFFE is replaced
  // only in XML.
  const TextCase cases[] = {
      {"plain a.img.xz", R"("plain a.img.xz")", "plain a.img.xz"},
      {R"(q"uo\te)", R"("q\"uo\\te")", "q&quot;uo\\te"},
      {"<a&b>'", R"("<a&b>'")", "&lt;a&amp;b&gt;&apos;"},
      {"x]]>y", R"("x]]>y")", "x]]&gt;y"},
      {"t\tn\nr\r", R"("t\tn\nr\r")", "t&#9;n&#10;r&#13;"},
      {std::string_view("nul\0bel\x07" "esc\x1b", 12), R"("nul\u0000bel\u0007esc\u001b")", "nul\xEF\xBF\xBD" "bel\xEF\xBF\xBD" "esc\xEF\xBF\xBD"},
      {"\x7f", "\"\x7f\"", "\x7f"},
      {"한글 ü", "\"한글 ü\"", "한글 ü"},
      {"\xff" "a\xc3", "\"\xEF\xBF\xBD" "a\xEF\xBF\xBD\"", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},  // stray and cut-off bytes
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"\xe2\x80\xa8", R"("\u2028")", "\xe2\x80\xa8"},
      {"\xef\xbf\xbe", "\"\xef\xbf\xbe\"", "\xEF\xBF\xBD"},  // U+FFFE: not an XML character
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string json;
    // The JSON function writes the surrounding quotes itself; the XML one adds only the escaped
    // text.
    web::appendJsonString(json, c.in);
    EXPECT_EQ(json, c.json);
    std::string xml;
    web::appendXmlText(xml, c.in);
    EXPECT_EQ(xml, c.xml);
  }
}

TEST(BaseURL, HostValues) {
  for (std::string_view good : {"example.com", "localhost", "mirror.example.com.", "127.0.0.1", "127.0.0.1:8080",
                                "a-b.c1:65535", "[::1]", "[::1]:80", "[2001:db8::7]:443", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(web::isValidHost(good)) << good;
  }
  // Ports must lie within 1 to 65535, so 0 and 65536 fail while 65535 passes above.
  for (std::string_view bad : {"", ":80", "a b", "a\"b", "a<b>", "evil.com/x", "user@host", "host:", "host:0",
                               "host:65536", "host:8o", "-a.com", "a-.com", "a..b", ".", "[::1", "[zz]", "[::1]x",
                               "a.com\r\nX: y", "host:80:80", "ex_ample.com", "\xc3\xa9.com"}) {
    EXPECT_FALSE(web::isValidHost(bad)) << bad;
  }
  // A DNS label holds at most 63 characters: 64 fail here, 63 pass below.
  EXPECT_FALSE(web::isValidHost(std::string(64, 'a') + ".com"));
  EXPECT_FALSE(web::isValidHost(std::string("[::\0\0\x1e]:8080", 13)));  // inet_pton would stop at the NUL
  EXPECT_TRUE(web::isValidHost(std::string(63, 'a') + ".com"));
}

// The steps build on one request, so their order matters: add() appends another field, while set()
// replaces the value already there.
TEST(BaseURL, SchemeAndHostOfTheRequest) {
  http::Request r;
  EXPECT_FALSE(web::requestBaseURL(r).has_value());  // no Host at all
  r.headers.add("Host", "mirror.example:8080");
  EXPECT_EQ(web::requestBaseURL(r), "http://mirror.example:8080");
  // The scheme is matched without regard to case and comes out in lower case.
  r.headers.add("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(web::requestBaseURL(r), "https://mirror.example:8080");
  // A value other than a known scheme is ignored and the base URL falls back to http.
  r.headers.set("X-Forwarded-Proto", "ftp");
  EXPECT_EQ(web::requestBaseURL(r), "http://mirror.example:8080");
  r.headers.add("Host", "other.example");
  EXPECT_FALSE(web::requestBaseURL(r).has_value());  // two Host fields
}

}  // namespace
