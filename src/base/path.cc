#include "base/path.h"

namespace base {
namespace {

// Builds a clean path in `out` from the elements it is given, one path after
// another, without a list of them: each ".." cuts `out` back to the separator
// before its last element.
class CleanBuilder {
 public:
  CleanBuilder(std::string& out, bool rooted) : out_(out), rooted_(rooted) {
    out_.clear();
    if (rooted_) out_.push_back('/');
    base_ = fixed_ = out_.size();
  }

  void take(std::string_view path) {
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      element(path.substr(i, end - i));
      i = end + 1;
    }
  }

  void finish() {
    if (out_.empty()) out_.push_back('.');
  }

 private:
  void element(std::string_view e) {
    if (e.empty() || e == ".") return;
    if (e == "..") {
      if (out_.size() > fixed_) {
        const std::size_t slash = out_.rfind('/');
        out_.resize(slash == std::string::npos || slash < base_ ? base_ : slash);
      } else if (!rooted_) {
        append(e);
        fixed_ = out_.size();  // ".." elements a relative path cannot drop
      }
      return;
    }
    append(e);
  }

  void append(std::string_view e) {
    if (out_.size() > base_) out_.push_back('/');
    out_.append(e);
  }

  std::string& out_;
  const bool rooted_;
  std::size_t base_ = 0;   // where the elements begin: after the root's "/"
  std::size_t fixed_ = 0;  // the end of the leading ".." elements
};

}  // namespace

void cleanPath(std::string_view path, std::string& out) {
  CleanBuilder builder(out, !path.empty() && path.front() == '/');
  builder.take(path);
  builder.finish();
}

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanPath(path, out);
  return out;
}

void joinPath(std::string_view a, std::string_view b, std::string& out) {
  if (a.empty() && b.empty()) {
    out.clear();
    return;
  }
  // The elements of a + "/" + b are those of a, then those of b.
  CleanBuilder builder(out, (a.empty() ? b : a).front() == '/');
  builder.take(a);
  builder.take(b);
  builder.finish();
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out;
  joinPath(a, b, out);
  return out;
}

}  // namespace base
