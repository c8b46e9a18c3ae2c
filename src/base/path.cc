#include "base/path.h"

#include <vector>

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leadingDotDots = 0;  // ".." elements a relative path cannot drop
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > leadingDotDots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elements[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

}  // namespace base
