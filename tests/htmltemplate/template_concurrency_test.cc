// A parsed template is immutable: one may be executed from many threads at once.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "htmltemplate/template.h"
#include "../template/language_fixture.h"

namespace htmltemplate {
namespace {

// Renders a parsed page once on the main thread for a reference text, then has eight threads
// execute the same template over the same data, fifty times each, and counts the results that fail
// or differ.
TEST(TemplateConcurrency, OneTemplateExecutesOnManyThreads) {
  auto parsed = Template::parse("t",
                                "{{define \"row\"}}<li title=\"{{.}}\">{{printf \"%03d\" .}}</li>{{end}}"
                                "<ul>{{range $i, $e := .List}}{{template \"row\" $e}}{{end}}</ul>{{.Map.zz}}{{.Title}}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  std::shared_ptr<const Template> page = *parsed;
  Value data = tmpl::testing::languageData();
  tmpl::testing::StringOutput expected;
  ASSERT_TRUE(page->execute(expected, data).has_value());

  constexpr int kThreads = 8;
  // Sized before any thread starts, and each thread touches only its own element, so the counts
  // need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop changes t while threads run, so it is captured by value.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        tmpl::testing::StringOutput out;
        if (!page->execute(out, data) || out.text != expected.text) ++mismatches[t];
      }
    });
  }
  // Joining first makes the counts readable without a race.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace htmltemplate
