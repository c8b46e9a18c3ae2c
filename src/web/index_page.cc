#include "web/index_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "web/kept_page.h"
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

// Collects the page in the pages it will be sealed in: the engine copies
// its writes straight into the spare room, and only a write that does not
// fit grows it (the kernel moves the pages; nothing is copied).
class PageOutput final : public htmltemplate::Output {
 public:
  explicit PageOutput(std::size_t expected) { grow(std::max(expected + 1, kInitialBytes)); }

  // The page as written so far (the whole of it once the execution returned), sealed.
  [[nodiscard]] std::shared_ptr<const http::SealedBytes> take() && {
    const std::size_t used = this->used();
    setBuffer(nullptr, nullptr);
    return room_.seal(used);
  }

 private:
  static constexpr std::size_t kInitialBytes = 64 * 1024;

  bool overflow(std::string_view data) override {
    const std::size_t used = this->used();
    grow(std::max(2 * room_.capacity(), used + data.size() + 1));
    std::memcpy(room_.data() + used, data.data(), data.size());
    setBuffer(room_.data() + used + data.size(), room_.data() + room_.capacity());
    return true;
  }

  // Makes room for `size` bytes, keeping those written.
  void grow(std::size_t size) {
    const std::size_t used = this->used();
    room_.reserve(size);
    setBuffer(room_.data() + used, room_.data() + room_.capacity());
  }

  [[nodiscard]] std::size_t used() const {
    return bufferNext() == nullptr ? 0 : static_cast<std::size_t>(bufferNext() - room_.data());
  }

  http::SealedBytes::Builder room_;
};

// Parses the template text and renders the page from `images`; the error is
// the text for the log line. An execution error leaves the page cut where it
// happened and is not reported.
std::expected<std::shared_ptr<const http::SealedBytes>, std::string> renderPage(std::string_view text,
                                                   std::shared_ptr<const catalogue::BoardMap> images,
                                                   std::size_t expectedSize) {
  auto parsed = htmltemplate::Template::parse(std::string(kTemplateName), text);
  if (!parsed) return std::unexpected(parsed.error().message);
  // The labels come from the map itself, which no one changes once published.
  auto boards = std::make_shared<std::vector<std::string>>();
  boards->reserve(images->size());
  for (const auto& entry : *images) boards->push_back(entry.first);
  std::sort(boards->begin(), boards->end());
  IndexPageData data{
      .Title = std::string(kPageTitle),
      .PageHeader = std::string(kPageTitle),
      .Boards = std::move(boards),
      .Images = std::move(images),
  };
  PageOutput out(expectedSize);
  (void)(*parsed)->execute(out, pageValue(data));
  return std::move(out).take();
}

// The 500 answer first, then the log line.
void failToLoad(http::ResponseWriter& w, const std::string& error) {
  http::writeTextError(w, kLoadFailure, 500);
  shell::logf("템플릿 파싱 오류: %v", {error});
}

// The one page kept for every request.
KeptPage keptPage;

}  // namespace

void serveIndex(http::ResponseWriter& w, const http::Request&) {
  // Only the reference is taken under the read lock; the page shows the
  // catalogue as it was then.
  std::shared_ptr<const catalogue::BoardMap> images = catalogue::appState.snapshot();

  // The file is read at every request, so an edit, a removal or a broken file
  // shows on the very next one; only rendering is saved while nothing changed.
  const std::string path = base::joinPath(shell::templatesPath, kTemplateName);
  auto text = readWholeFile(path);
  if (!text) return failToLoad(w, text.error());
  auto page = keptPage.findOrRender(*text, images, [&] { return renderPage(*text, images, keptPage.keptSize()); });
  if (!page) return failToLoad(w, page.error());
  // One write: the server sends a page longer than its buffer as one chunk.
  if ((*page)->bytes->size() > 0) (void)w.writeSealed((*page)->bytes);
}

}  // namespace web
