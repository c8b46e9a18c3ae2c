// A headless Chromium driven through chromedriver (the W3C WebDriver protocol
// over loopback HTTP): load a page, run scripts in it, emulate a phone or a
// colour scheme through the DevTools protocol, and take screenshots.
//
//   std::string why;
//   auto browser = Browser::start(dir / "profile", why);
//   if (!browser) GTEST_SKIP() << why;
//   browser->navigate(url);
//   std::string title = browser->run("return document.title;");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace testing_support {

class Browser {
 public:
  // nullptr, with the reason in `why`, when chromium or chromedriver is missing
  // or the session cannot start.
  static std::unique_ptr<Browser> start(const std::string& profileDir, std::string& why);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads `url` and waits for its load event.
  bool navigate(const std::string& url);
  // Runs `body` as the body of a function in the page. A string result comes
  // back as it is, anything else as its JSON text; an error as "error: ...".
  std::string run(const std::string& body);
  // The same, for a body that ends by calling done(result), its last argument.
  std::string runAsync(const std::string& body);
  // A DevTools command with its parameters as a JSON object; false on error.
  bool devtools(const std::string& method, const std::string& paramsJson);
  // The viewport as PNG bytes.
  std::string screenshot();

 private:
  Browser() = default;
  std::string call(const std::string& method, const std::string& path, const std::string& body);
  std::string execute(const std::string& kind, const std::string& body);

  pid_t driver_ = -1;
  std::uint16_t port_ = 0;
  std::string session_;
};

// JSON text of a string.
std::string jsonString(const std::string& text);

}  // namespace testing_support
