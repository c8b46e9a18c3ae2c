#include "http/headers.h"

#include <gtest/gtest.h>

namespace {

TEST(HeadersTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  http::Headers h;
  h.add("X-Two", "1");
  h.add("x-two", "2");
  h.add("Other", "o");
  EXPECT_EQ(h.value("X-TWO"), "1");
  EXPECT_FALSE(h.get("missing"));
  EXPECT_EQ(h.value("missing"), "");
  h.set("X-TWO", "3");  // replaces both, appended at the end with the new spelling
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Other");
  EXPECT_EQ(h.fields()[1], (http::Headers::Field{"X-TWO", "3"}));
  h.remove("other");
  EXPECT_FALSE(h.has("Other"));
  EXPECT_TRUE(http::equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(http::equalsIgnoreCase("Content-Type", "Content-Typ"));
}

}  // namespace
