#include "base/physical_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "base/path.h"

namespace zedod::base {
namespace {

// Links followed before resolution gives up, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

// The non-empty components of `path`, put in front of or behind `out`.
void SplitComponentsInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

}  // namespace

std::string AbsoluteUncleaned(std::string_view path) {
  if (path::IsAbs(path)) return std::string(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  std::string out = buf;
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

std::optional<std::string> ResolvePhysicalPath(std::string_view path) {
  if (!path::IsAbs(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::deque<std::string> todo;
  SplitComponentsInto(path, todo, false);
  std::string done = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // `done` holds no link (each was followed when reached), so its parent
      // is the one the kernel steps to.
      done = path::Dir(done);
      continue;
    }
    std::string next = path::Join(done, part);
    struct stat st {};
    // A missing component (or one below a missing folder) is kept as
    // written; a later ".." may lead back into folders that exist, whose
    // links are followed again.
    if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    if (path::IsAbs(target)) done = "/";
    SplitComponentsInto(target, todo, true);
  }
  return done;
}

}  // namespace zedod::base
