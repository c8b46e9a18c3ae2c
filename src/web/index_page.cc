#include "web/index_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/app_state.h"
#include "htmltemplate/template.h"
#include "base/path.h"
#include "http/text_error.h"
#include "shell/log.h"
#include "shell/options.h"
#include "web/page_data.h"

namespace web {
namespace {

constexpr std::string_view kTemplateName = "index.html";
constexpr std::string_view kLoadFailure = "템플릿을 로드할 수 없습니다.";

std::string systemError(std::string_view op, const std::string& path, int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

// Reads the whole file; errors read like "open templates/index.html: no such file or directory".
std::expected<std::string, std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(systemError("read", path, error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Streams the template's output into the response as it is produced, in
// pieces of at most kFlushBytes: the page is never held whole, and the
// response gets a few large writes instead of one for every text and value.
// The engine copies what fits into the held piece itself. Nothing is written
// for an empty page.
class ResponseOutput final : public htmltemplate::Output {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  explicit ResponseOutput(http::ResponseWriter& w) : w_(w), held_(std::make_unique_for_overwrite<char[]>(kFlushBytes)) {
    setBuffer(held_.get(), held_.get() + kFlushBytes);
  }

  // Sends what is held; false once the client has gone away.
  bool flush() {
    if (failed_) return false;
    std::size_t used = static_cast<std::size_t>(bufferNext() - held_.get());
    if (used == 0) return true;
    setBuffer(held_.get(), held_.get() + kFlushBytes);
    return send(std::string_view(held_.get(), used));
  }

 private:
  bool overflow(std::string_view data) override {
    if (!flush()) return false;
    if (data.size() >= kFlushBytes) return send(data);
    return write(data);  // fits in the emptied buffer
  }

  bool send(std::string_view data) {
    if (w_.write(data)) return true;
    failed_ = true;
    setBuffer(nullptr, nullptr);  // every later write fails
    return false;
  }

  http::ResponseWriter& w_;
  std::unique_ptr<char[]> held_;  // kFlushBytes
  bool failed_ = false;
};

// Reads and parses the template file; the error is the text for the log line.
std::expected<std::shared_ptr<const htmltemplate::Template>, std::string> loadTemplate(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = htmltemplate::Template::parse(std::string(kTemplateName), *text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return *parsed;
}

}  // namespace

void serveIndex(http::ResponseWriter& w, const http::Request&) {
  // Only the reference and the sorted labels are taken under the read lock.
  auto boards = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<const catalogue::BoardMap> images = catalogue::appState.snapshot(*boards);
  IndexPageData data{
      .Title = std::string(kPageTitle),
      .PageHeader = std::string(kPageTitle),
      .Boards = std::move(boards),
      .Images = std::move(images),
  };

  const std::string path = base::joinPath(shell::templatesPath, kTemplateName);
  auto parsed = loadTemplate(path);
  if (!parsed) {
    http::writeTextError(w, kLoadFailure, 500);
    shell::logf("템플릿 파싱 오류: %v", {parsed.error()});
    return;
  }

  ResponseOutput out(w);
  // An execution error leaves the page cut where it happened; it is not reported.
  (void)(*parsed)->execute(out, pageValue(data));
  (void)out.flush();
}

}  // namespace web
