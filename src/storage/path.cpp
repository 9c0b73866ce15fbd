/*
 * Normalises and takes apart paths as text. CleanPath splits at "/" and keeps a stack of elements;
 * JoinPath and DirPath prepare their input and pass it through CleanPath, while Within and
 * IsPathElement only compare characters.
 */
#include "storage/path.h"

#include <vector>

namespace kestrum::storage {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "/a/../../b" gives "/b", as the second ".." meets an empty stack and a rooted path drops
      // it; "a/../../b" keeps it and gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  bool any = false;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/a" yields "/" and not ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::optional<std::string> Within(std::string_view root, std::string_view path) {
  if (path == root) return std::string();
  // A root of "/" already ends in the separator; a second one would match no cleaned path.
  const std::string prefix = root == "/" ? std::string(root) : std::string(root) + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return std::string(path.substr(prefix.size()));
}

bool IsPathElement(std::string_view value) {
  return !value.empty() && value != "." && value != ".." && value.find('/') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

}  // namespace kestrum::storage
