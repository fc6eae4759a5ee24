#include "platform/os/confined_read.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/strconv.h"
#include "platform/os/bounded_read.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {

const base::Error kErrOutsideRoot = base::Error::Sentinel("outside its folder");

namespace {

// The path with every link resolved; errno set on failure.
std::optional<std::string> Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> got(::realpath(path.c_str(), nullptr), &::free);
  if (!got) return std::nullopt;
  return std::string(got.get());
}

}  // namespace

bool PathWithin(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

base::Result<std::string> ReadFileWithin(std::string_view path, std::string_view root,
                                         std::size_t max_bytes) {
  if (path.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error(fmt::format("open {}: invalid argument", base::Quote(path))));
  }
  const std::optional<std::string> file = Resolved(std::string(path));
  if (!file) {
    base::Error err = PathError("open", path, errno);
    if (errno == ENOENT || errno == ENOTDIR) err = err.WithCause(kErrNoSuchFile, false);
    return base::Fail(std::move(err));
  }
  // A FIFO or device is refused as what it is, wherever it lies; judged
  // without opening it.
  struct stat st {};
  if (::stat(file->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Fail(NotRegularFileError(path, st.st_mode));
  }
  const std::optional<std::string> base = Resolved(std::string(root));
  if (!base || !PathWithin(*file, *base)) {
    return base::Fail(base::Error(fmt::format("read {}: outside {} after links", path, root))
                          .WithCause(kErrOutsideRoot, false));
  }
  // The resolved path is read, so a link swapped in since cannot lead out.
  auto text = ReadRegularFile(*file, max_bytes);
  if (!text) {
    // Name the file as the caller knows it.
    std::string what = text.error().What();
    if (*file != path) {
      const std::string from = " " + *file + ":";
      if (auto at = what.find(from); at != std::string::npos) {
        what.replace(at, from.size(), fmt::format(" {}:", path));
      }
    }
    return base::Fail(base::Error(std::move(what)).WithCause(text.error(), false));
  }
  return text;
}

}  // namespace zedod::platform::os
