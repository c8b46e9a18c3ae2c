// The page template's public face: the template language with every printed
// value escaped for where it lands, and errors that name the template.

#include "htmltemplate/template.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/string_output.h"

namespace htmltemplate {
namespace {

using testing_support::StringOutput;

std::string render(std::string_view text, const Value& data) {
  auto parsed = Template::parse("t", text);
  if (!parsed) return "parse error: " + parsed.error().message;
  StringOutput out;
  auto done = (*parsed)->execute(out, data);
  if (!done) return out.text + "|error: " + done.error().message;
  return out.text;
}

// A text shared from its owner, or lent for the execution, escapes exactly
// like an owned copy of it in every context.
TEST(TemplatePublic, SharedAndLentTextsEscapeLikeOwnedText) {
  auto store = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a<\"b'&", "javascript:x"});
  Value owned = makeRecord({{"S", (*store)[0]}, {"U", (*store)[1]}});
  Value shared = makeRecord({{"S", Value(Value::SharedText(store, &(*store)[0]))},
                             {"U", Value(Value::SharedText(store, &(*store)[1]))}});
  Value lent = makeRecord({{"S", Value::borrowed((*store)[0])}, {"U", Value::borrowed((*store)[1])}});
  const std::string text = "<a href=\"{{.U}}\" title={{.S}} onclick=\"f({{.S}})\">{{.S}}</a>"
                           "<script>var s = \"{{.S}}\", v = {{.S}};</script><!-- {{.S}} -->";
  std::string expected = render(text, owned);
  EXPECT_NE(expected.find("#ZgotmplZ"), std::string::npos);
  EXPECT_EQ(render(text, shared), expected);
  EXPECT_EQ(render(text, lent), expected);
}

// Through the public face: the same language, with every value escaped and the
// template's own text written as it stands.
TEST(TemplatePublic, ValuesAreEscapedAndTemplateTextIsNot) {
  auto parsed = Template::parse("index.html", "<p title=\"{{.T}}\">{{.T}}</p>{{/* c */}}<b>&amp;</b>{{.M.zz}}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ((*parsed)->name(), "index.html");
  Value data = makeRecord({{"T", "<x&\"y>"}, {"M", makeMap({})}});
  StringOutput out;
  ASSERT_TRUE((*parsed)->execute(out, data).has_value());
  EXPECT_EQ(out.text, "<p title=\"&lt;x&amp;&#34;y&gt;\">&lt;x&amp;&#34;y&gt;</p><b>&amp;</b>");
}

TEST(TemplatePublic, ErrorsNameTheTemplate) {
  auto broken = Template::parse("index.html", "<p>\n{{if .X}}");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "template: index.html:2: unexpected EOF");

  auto parsed = Template::parse("index.html", "<p>{{.T}}</p>\n<i>{{.Nope}}</i>");
  ASSERT_TRUE(parsed.has_value());
  StringOutput out;
  auto done = (*parsed)->execute(out, makeRecord({{"T", "<"}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message,
            "template: index.html:2:5: executing \"index.html\" at <.Nope>: can't evaluate field Nope in type record");
  EXPECT_EQ(out.text, "<p>&lt;</p>\n<i>");
}

}  // namespace
}  // namespace htmltemplate
