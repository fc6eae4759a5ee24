#include "platform/os/confined_read.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "base/path.h"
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

// The link-target check in force, shared so that a check runs outside the
// lock.
std::mutex link_check_mu;  // guards link_check
std::shared_ptr<const LinkTargetCheck> link_check;

std::shared_ptr<const LinkTargetCheck> CurrentLinkTargetCheck() {
  std::lock_guard lock(link_check_mu);
  return link_check;
}

}  // namespace

void SetLinkTargetCheck(LinkTargetCheck check) {
  auto next = check ? std::make_shared<const LinkTargetCheck>(std::move(check)) : nullptr;
  std::lock_guard lock(link_check_mu);
  link_check = std::move(next);
}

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
  // The file's own name a link (it resolves elsewhere than in its folder)
  // to what the check refuses.
  if (auto check = CurrentLinkTargetCheck()) {
    const std::string lexical = base::path::Clean(path);
    const std::optional<std::string> dir = Resolved(base::path::Dir(lexical));
    const bool linked = !dir || base::path::Join(*dir, base::path::Base(lexical)) != *file;
    if (linked && (*check)(*file)) {
      return base::Fail(
          base::Error(fmt::format("read {}: a link to {}, which commands cannot read", path, *file))
              .WithCause(kErrOutsideRoot, false));
    }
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
