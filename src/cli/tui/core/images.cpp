// Image attachments: path cleaning, media types, Git LFS pointers, the
// bounded file read and the clipboard tools.
#include "cli/tui/core/images.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/os/bounded_read.h"
#include "platform/os/os_error.h"
#include "platform/os/spawn.h"

namespace zedod::cli::tui::core {

namespace {

// Turns a typed path or the system clipboard into a PendingImage holding Base64 data, and pending
// images into message blocks and display names. A path is cleaned, typed by its extension, checked
// with stat, read under a size limit and tested for being a Git LFS pointer. The clipboard route
// runs an external tool with its output in a temporary file, then reads that file back under the
// same limit. Both routes meet in ImageFromBytes, and failures travel as error values.
constexpr std::string_view kLfsVersionLine = "version https://git-lfs.github.com/spec/v1";
constexpr auto kClipboardLimit = std::chrono::seconds(3);

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, since an empty match would be found forever.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Base64 makes four characters of every three bytes, so an image at the 5242880 byte limit is held
// as 6990508 characters. The index is left at its default.
base::Result<PendingImage> ImageFromBytes(std::string path, std::string media_type,
                                          std::string_view bytes) {
  PendingImage img;
  img.path = std::move(path);
  img.media_type = std::move(media_type);
  img.data = base::Base64Encode(bytes);
  return img;
}

// Runs `argv` with its standard output in `out_fd` and no input, waiting at
// most `limit`; the exit status, or an error when it could not start, was
// killed by a signal or ran too long (then it is killed).
base::Status RunToFile(const std::vector<std::string>& argv, int out_fd,
                       std::chrono::milliseconds limit) {
  const auto spawned =
      platform::os::SpawnProcess({.program = argv[0],
                                  .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                  .stdout_fd = out_fd,
                                  .own_group = false,
                                  .default_signals = false});
  if (!spawned) return base::Fail(platform::os::PathError("exec", argv[0], spawned.error()));
  pid_t pid = *spawned;

  int status = 0;
  bool timed_out = false;
  // A process descriptor becomes readable when the child exits, so poll can wait for the exit and
  // the time limit at once. It does not reap the child, which is left to the waitpid below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    timed_out = n == 0;
    ::close(pidfd);
  } else {
    // Without process descriptors (an old kernel): look every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(10 * 1000);
    }
    // Zero marks that WNOHANG has already collected the status, so the final wait is skipped and
    // `status` keeps its value.
    if (!timed_out) pid = 0;  // already reaped
  }
  if (timed_out) ::kill(pid, SIGKILL);
  // Reaps the child after a poll or a kill, so that no zombie stays behind. SIGKILL is sent first,
  // otherwise this wait would last as long as the stuck tool.
  while (pid != 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the signal, because a child killed for running too long would otherwise be
  // reported as killed by signal 9.
  if (timed_out) return base::Fail(base::Errorf("{} timed out", argv[0]));
  if (WIFSIGNALED(status)) {
    return base::Fail(base::Errorf("{} killed by signal {}", argv[0], WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("{} exited with status {}", argv[0], WEXITSTATUS(status)));
  }
  return base::Ok();
}

bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (std::string_view rest = path; !rest.empty();) {
    const size_t colon = rest.find(':');
    // Without a further colon the position is npos and substr takes the whole remainder, which is
    // the last entry. Empty entries are skipped: "/usr/bin::/bin" tries two directories.
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string full = std::string(dir) + "/" + std::string(program);
    if (::access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A variable that is set but empty counts as missing.
bool HasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string CleanPath(std::string_view text, std::string_view home) {
  std::string s(base::TrimSpace(text));
  // The length check keeps a lone quote, which is both first and last character, from being
  // stripped as a pair. Quotes go before the tilde test, so '~/a.png' in quotes still expands.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  s = ReplaceAll(std::move(s), "\\ ", " ");
  s = ReplaceAll(std::move(s), "\\(", "(");
  s = ReplaceAll(std::move(s), "\\)", ")");
  // Only a bare "~" or "~/" qualifies; "~other/a.png" names another user's home and stays as
  // typed.
  if (!home.empty() && (s == "~" || s.starts_with("~/"))) {
    std::string joined(home);
    const std::string rest = s.substr(1);
    // With home "/home/u", "~/a.png" leaves "/a.png" as the rest; its slash is dropped and one is
    // added only if home lacks it, giving "/home/u/a.png". Both "~" and "~/" give home unchanged.
    if (!rest.empty() && rest != "/") {
      if (!joined.ends_with('/')) joined += '/';
      joined += rest.substr(1);
    }
    s = std::move(joined);
  }
  return s;
}

std::string DetectMediaType(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The dot is sought in the last element only, so "/dir.png/file" has no extension.
  const size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return {};
}

bool IsGitLFSPointer(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Marks and white space may alternate, so each round strips one item until neither is in front.
  // Only the local view shrinks.
  for (;;) {
    if (bytes.starts_with(kBom)) {
      bytes.remove_prefix(kBom.size());
    } else if (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t' ||
                                  bytes.front() == '\r' || bytes.front() == '\n')) {
      bytes.remove_prefix(1);
    } else {
      break;
    }
  }
  return bytes.starts_with(kLfsVersionLine);
}

base::Result<PendingImage> TryLoadImage(std::string_view text, std::string_view home) {
  const std::string path = CleanPath(text, home);
  std::string media_type = DetectMediaType(path);
  // A NUL would cut the path short at the system call: another file.
  if (media_type.empty() || path.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("not an image path"));
  }
  // A FIFO or device would block the UI thread, a huge file exhaust memory:
  // look before opening, and read a regular file of bounded size only.
  struct stat st {};
  // stat follows symbolic links, so a link named like a picture is judged by its target.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(platform::os::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  // A file of exactly kMaxImageBytes passes. The limit is given to the read again, since the file
  // can change after this check.
  if (static_cast<uint64_t>(st.st_size) > kMaxImageBytes) {
    return base::Fail(
        base::Errorf("image too large ({} bytes, max {})", st.st_size, kMaxImageBytes));
  }
  auto bytes = platform::os::ReadRegularFile(path, kMaxImageBytes);
  if (!bytes) return base::Fail(bytes.error());
  if (IsGitLFSPointer(*bytes)) {
    return base::Fail(base::Errorf(
        "{} is an unfetched Git LFS pointer, not the actual image; run `git lfs pull` first",
        path));
  }
  return ImageFromBytes(path, std::move(media_type), *bytes);
}

base::Result<PendingImage> ReadClipboardImageFile(const std::string& path) {
  // One byte over the limit is enough to know the picture is too large.
  struct stat st {};
  // A failed stat is not reported here; the read below then supplies the error.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxImageBytes) {
    return base::Fail(
        base::Errorf("clipboard image too large ({} bytes, max {})", st.st_size, kMaxImageBytes));
  }
  auto bytes = platform::os::ReadRegularFile(path, kMaxImageBytes);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read temp file"));
  // A tool can exit with status 0 and write nothing, which would otherwise become an attachment
  // without data.
  if (bytes->empty()) return base::Fail(base::Errorf("clipboard image is empty"));
  return ImageFromBytes("clipboard", "image/png", *bytes);
}

base::Result<PendingImage> TryLoadClipboardImage() {
  std::vector<std::string> argv;
  // Wayland wins when both displays are set; if wl-paste is not found, xclip is still tried.
  if (HasEnv("WAYLAND_DISPLAY") && OnPath("wl-paste")) {
    argv = {"wl-paste", "--no-newline", "--type", "image/png"};
  } else if (HasEnv("DISPLAY") && OnPath("xclip")) {
    argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
  } else {
    return base::Fail(base::Errorf("clipboard image unavailable"));
  }
  std::error_code ec;
  const std::string dir = std::filesystem::temp_directory_path(ec).string();
  std::string tmpl = (ec ? std::string("/tmp") : dir) + "/clipboard-XXXXXX.png";
  // The 4 is the length of ".png", which must follow the six X characters. mkostemps writes the
  // chosen name into `tmpl`, so the later steps use the real path.
  const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(
        base::Wrap(platform::os::SyscallError("mkostemps", errno), "create temp file"));
  }
  // Removes the temporary file on every return from here on. In the last return the file is read
  // first, as the destructor runs after the result is built.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmpl};
  const base::Status ran =
      RunToFile(argv, fd, std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardLimit));
  ::close(fd);
  if (!ran) return base::Fail(base::Wrap(ran.error(), "clipboard read"));
  return ReadClipboardImageFile(tmpl);
}

std::vector<message::ContentBlock> PendingImagesToBlocks(const std::vector<PendingImage>& images) {
  std::vector<message::ContentBlock> out;
  out.reserve(images.size());
  for (const PendingImage& img : images) {
    // The data is already Base64 and goes into the block as it is.
    out.emplace_back(message::ImageBlock{img.media_type, img.data});
  }
  return out;
}

std::vector<std::string> PendingImageNames(const std::vector<PendingImage>& images) {
  std::vector<std::string> out;
  out.reserve(images.size());
  for (const PendingImage& img : images) out.push_back(BaseName(img.path));
  return out;
}

}  // namespace zedod::cli::tui::core
