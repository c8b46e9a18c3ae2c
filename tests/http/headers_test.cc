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

// A set that is cleared and filled again, or copied, shows only its present
// fields, in order, whatever storage it kept from earlier ones.
TEST(HeadersTest, ReusedStorageShowsOnlyThePresentFields) {
  http::Headers h;
  h.add("Content-Type", "application/octet-stream; a long value");
  h.add("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  h.add("X-Gone", "g");
  h.remove("content-type");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (http::Headers::Field{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}));
  EXPECT_EQ(h.fields()[1], (http::Headers::Field{"X-Gone", "g"}));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.has("Date"));
  h.add("A", "1");
  h.set("B", "2");
  h.add("a", "3");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[2], (http::Headers::Field{"a", "3"}));
  EXPECT_EQ(h.value("a"), "1");

  http::Headers copy = h;
  copy.remove("A");
  ASSERT_EQ(copy.fields().size(), 1u);
  EXPECT_EQ(copy.fields()[0], (http::Headers::Field{"B", "2"}));
  copy = h;
  EXPECT_EQ(copy.fields().size(), 3u);
  http::Headers smaller;
  smaller.add("Only", "o");
  copy = smaller;
  ASSERT_EQ(copy.fields().size(), 1u);
  EXPECT_EQ(copy.fields()[0], (http::Headers::Field{"Only", "o"}));
  EXPECT_EQ(h.fields().size(), 3u);  // the source is unchanged
}

}  // namespace
