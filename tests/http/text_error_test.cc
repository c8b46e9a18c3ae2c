#include "http/text_error.h"

#include <gtest/gtest.h>

#include "support/response_recorder.h"

namespace {

TEST(WriteTextErrorTest, ReplacesTheContentTypeAndAddsALineFeed) {
  testing_support::ResponseRecorder w;
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT");
  http::writeTextError(w, "템플릿을 로드할 수 없습니다.", 500);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sentHeaders().value("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(w.body(), "템플릿을 로드할 수 없습니다.\n");
  EXPECT_EQ(w.body().size(), 41u);
}

}  // namespace
