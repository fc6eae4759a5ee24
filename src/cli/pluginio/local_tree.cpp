/*
 * Copies, resolves and removes folder trees on the local disk while keeping paths inside the
 * folder they belong to. The containment checks resolve links first and then compare whole path
 * parts, and both copying and guarded removal run such a check before they touch anything.
 * Failures come back as error values that name the operation and the path.
 */
#include "cli/pluginio/local_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/path.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::pluginio {
namespace fs = std::filesystem;
namespace os = platform::os;

namespace {

base::Error CodeError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return os::PathError(op, path, ec.value());
}

// The path with the links of every existing part resolved, or "" when even
// that cannot be worked out.
std::string Canonical(std::string_view path) {
  std::error_code ec;
  // The path is made absolute first, because a relative path of which nothing exists would
  // otherwise stay relative and never match an absolute root.
  const fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
  return ec ? std::string() : p.lexically_normal().string();
}

// The added slash makes the comparison stop at a part boundary: "/a/bc" is not below "/a/b". An
// empty string means a path that could not be resolved and is never below anything.
bool Below(const std::string& root, const std::string& path, bool or_equal) {
  if (root.empty() || path.empty()) return false;
  if (path == root) return or_equal;
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

// Copies one regular file, creating it with the source's permission bits.
base::Status CopyRegularFile(const std::string& src, const std::string& dest) {
  // The caller has already seen a regular file here, but it may have been replaced since.
  // O_NOFOLLOW refuses a link put in its place, and the type is checked again on the open
  // descriptor.
  auto in = os::OpenFile(src, O_RDONLY | O_NOFOLLOW);
  if (!in) return base::Fail(in.error());
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return base::Fail(os::PathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return base::Ok();  // changed under us: not a file any more
  if (auto made = os::MkdirAll(base::path::Dir(dest), 0755); !made) return made;
  // The mask drops set-id and sticky bits, and the umask may take away more. A file that already
  // exists is truncated and keeps its own mode.
  auto out = os::OpenFile(dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, st.st_mode & 0777);
  if (!out) return base::Fail(out.error());
  if (auto copied = os::CopyContents(in->get(), src, out->get(), dest); !copied) return copied;
  // Closing explicitly lets a write error that only appears at close reach the caller.
  return out->Close(dest);
}

base::Status CopyEntries(const std::string& src, const std::string& dest) {
  // An explicit stack keeps deep trees off the call stack; each folder's
  // entries are visited in lexical order.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string from = rel.empty() ? src : base::path::Join(src, rel);
    const std::string to = rel.empty() ? dest : base::path::Join(dest, rel);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return base::Fail(CodeError("lstat", from, ec));
    if (fs::is_symlink(st)) {
      // The link's text is copied as it stands and not followed, so a relative link points within
      // the copy just as it did within the source.
      const fs::path target = fs::read_symlink(from, ec);
      if (ec) return base::Fail(CodeError("readlink", from, ec));
      if (auto made = os::MkdirAll(base::path::Dir(to), 0755); !made) return made;
      // Creating a link fails if the name is taken, so an old file or link is removed first. The
      // result of the removal is not looked at, because the next call sets ec again.
      fs::remove(to, ec);
      fs::create_symlink(target, to, ec);
      if (ec) return base::Fail(CodeError("symlink", to, ec));
    } else if (fs::is_directory(st)) {
      if (auto made = os::MkdirAll(to, 0755); !made) return made;
      std::vector<std::string> names;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      if (ec) return base::Fail(CodeError("open", from, ec));
      std::sort(names.begin(), names.end(), std::greater<>());  // popped in lexical order
      for (const auto& name : names) pending.push_back(rel.empty() ? name : rel + "/" + name);
    } else if (fs::is_regular_file(st)) {
      if (auto copied = CopyRegularFile(from, to); !copied) return copied;
    }
    // FIFOs, devices and sockets are not plugin content: a FIFO would block
    // the copy for ever and a device may never end.
  }
  return base::Ok();
}

}  // namespace

base::Status CopyLocal(std::string_view src, std::string_view dest) {
  const std::string from(src);
  const std::string to(dest);
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Wrap(std::move(cause), "copy " + from + " to " + to));
  };
  // Copying into the source would make the walk meet its own output, and copying onto itself would
  // truncate each file before it is read.
  if (Below(Canonical(from), Canonical(to), true)) {
    return fail(base::Error("the destination is inside the source"));
  }
  if (auto copied = CopyEntries(from, to); !copied) return fail(copied.error());
  // Only the .git at the top is removed, once the copy is complete; having none is not an error.
  if (auto removed = RemoveTree(base::path::Join(to, ".git")); !removed) return removed;
  return base::Ok();
}

const base::Error kErrPathMissing = base::Error::Sentinel("no such file or directory");

// An absolute rel replaces the base when the paths are joined, so it passes only if it leads back
// inside. With base "/b", a missing "x" is reported as not found, but a missing "../x" as
// escaping. Other failures to resolve also count as escaping.
base::Result<std::string> ResolveWithin(std::string_view base_dir, std::string_view rel) {
  const std::string root = Canonical(base_dir);
  std::error_code ec;
  const fs::path joined = fs::path(std::string(base_dir)) / fs::path(std::string(rel));
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec == std::errc::no_such_file_or_directory && Below(root, Canonical(joined.string()), true)) {
    // Inside the base as far as it exists: the folder is missing, not
    // escaping.
    return base::Fail(
        base::Errorf("{} not found in {}", rel, base_dir).WithCause(kErrPathMissing, false));
  }
  if (ec || !Below(root, resolved.string(), true)) {
    return base::Fail(base::Errorf("{} escapes {}", rel, base_dir));
  }
  return resolved.string();
}

base::Result<std::string> MakeTempDir(std::string_view parent, std::string_view prefix) {
  if (auto made = os::MkdirAll(parent, 0755); !made) return base::Fail(made.error());
  // mkdtemp writes the chosen name over the X's in this string, so the same string is returned. It
  // creates the folder for its owner only, hence the wider mode set afterwards. Removing the
  // folder is left to the caller.
  std::string templ = base::path::Join(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail(os::PathError("mkdtemp", templ, errno));
  ::chmod(templ.c_str(), 0755);
  return templ;
}

base::Status RemoveTree(std::string_view path) {
  std::error_code ec;
  // Links inside the tree are removed without being followed, and a path that does not exist
  // counts as success.
  fs::remove_all(fs::path(std::string(path)), ec);
  if (ec) return base::Fail(CodeError("remove", path, ec));
  return base::Ok();
}

bool IsStrictlyInside(std::string_view root, std::string_view path) {
  const std::string clean = base::path::Clean(path);
  // The last part is not resolved: a link inside the root is removed as a
  // link, not followed.
  const std::string parent = Canonical(base::path::Dir(clean));
  const std::string name = base::path::Base(clean);
  if (parent.empty() || name == "." || name == ".." || name == "/") return false;
  // The root itself is refused, so a path equal to it can never be approved for removal.
  return Below(Canonical(root), base::path::Join(parent, name), false);
}

base::Status RemoveInsidePluginsArea(std::string_view plugins_dir, std::string_view area,
                                     std::string_view path) {
  if (!IsStrictlyInside(base::path::Join(plugins_dir, area), path)) {
    return base::Fail(
        base::Errorf("refusing to remove {}: not inside the plugins folder's {}/", path, area));
  }
  return RemoveTree(path);
}

}  // namespace zedod::cli::pluginio
