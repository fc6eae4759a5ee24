/*
 * Saves a failed model call as a readable text file in a private folder and keeps that folder
 * bounded. DumpRequestOnError drives it: it prepares the folder, has FormatErrorDump build the
 * text with each body passed through IndentJSON, writes the file and then prunes older dumps. A
 * step that fails ends the dump quietly, or leaves a partly written file when it is the write.
 */
#include "cli/llm/error_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace zedod::cli::llm {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Makes `path` and its missing parents with mode 0700.
bool MakeDirs(const std::string& path) {
  // Starting at 1 skips a leading slash, and running up to the full size makes the last folder
  // too: "/a/b" makes "/a", then "/a/b".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> IndentJSON(std::string_view text) {
  // The scan below does no checking of its own; it relies on this for closed strings and balanced
  // brackets.
  if (!base::json::Valid(text)) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool need_indent = false;  // just opened a container: indent unless it closes at once
  bool done = false;         // the top-level value is complete
  for (; i < text.size() && !done; ++i) {
    char c = text[i];
    if (IsSpace(c)) continue;
    // The line break after an opening bracket waits for the next token, so "[]" stays together
    // while "[1" breaks and goes one level deeper.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      Newline(out, depth);
    }
    switch (c) {
      case '"': {
        // Finds the closing quote, stepping over a backslash together with the character after it
        // so that \" does not end the string. Copying it whole also keeps brackets and commas
        // inside strings from being laid out.
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case '}':
      case ']':
        // Still set means the container is empty: depth was not raised for it, so it must not be
        // lowered either.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          Newline(out, depth);
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
        break;
    }
    // Just after a top-level "[" depth is still 0, so need_indent must be checked as well. For
    // "42" the "4" is followed by another character and the loop goes on; after "2" it is done.
    if (depth == 0 && !need_indent) {
      // A scalar ends where the next delimiter begins.
      bool scalar_continues =
          c != '}' && c != ']' && c != '"' && i + 1 < text.size() && !IsSpace(text[i + 1]);
      if (!scalar_continues) done = true;
    }
  }
  out.append(text.substr(i));  // trailing white space, as Go keeps it
  return out;
}

std::string FormatErrorDump(const ErrorDump& dump, std::chrono::system_clock::time_point now) {
  auto indent = [](std::string_view body) {
    auto pretty = IndentJSON(body);
    // A body that is not valid JSON, such as an HTML error page, is kept unchanged.
    return pretty ? *pretty : std::string(body);
  };
  std::string out = "// URL: " + std::string(dump.url) + "\n";
  if (dump.status > 0) out += "// Status: " + std::to_string(dump.status) + "\n";
  out += "// Time: " + base::FormatRFC3339(now, base::Zone::kLocal) + "\n";
  if (!dump.trace_id.empty()) out += "// x-trace-id: " + std::string(dump.trace_id) + "\n";
  if (dump.response_body) {
    out += "// --- request ---\n";
    out += indent(dump.request_body);
    out += "\n// --- response ---\n";
    // An empty response is marked as such, which sets it apart from no response at all, where the
    // section headings are left out.
    out += dump.response_body->empty() ? std::string("(empty)\n") : indent(*dump.response_body);
  } else {
    out += indent(dump.request_body);
  }
  return out;
}

void DumpRequestOnError(const ErrorDump& dump, const base::Clock& clock) {
  // No home folder, no dump: never the working folder.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  std::string dir = std::string(home) + "/.zedod/error-dumps";
  if (!MakeDirs(dir)) return;
  // The dumps hold whole conversations: the folder is private even when an
  // earlier version made it open, and a link in its place is not followed.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat dir_st {};
  // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700. Check
  // and change both go through the descriptor and so concern the very folder that was opened.
  if (::fstat(dir_fd, &dir_st) != 0 || (dir_st.st_mode & 07777) != 0700) {
    if (::fchmod(dir_fd, 0700) != 0) {
      ::close(dir_fd);
      return;
    }
  }

  // Read once, so the file name and the "Time" line agree.
  auto now = clock.Now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  char name[64];
  std::strftime(name, sizeof name, "request-%Y%m%d-%H%M%S.json", &local);
  std::string text = FormatErrorDump(dump, now);

  // Opened relative to the checked folder, not by path again. The mode given here applies only to
  // a new file, so the fchmod below also covers an existing one of the same name.
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  ::close(dir_fd);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  // A write may take only part of the text, so `rest` tracks what is left; an interrupted call is
  // retried.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  PruneErrorDumps(dir);
}

void PruneErrorDumps(const std::string& dir, std::size_t keep, std::uint64_t max_bytes) {
  struct Dump {
    std::string name;
    struct timespec mtime;
    std::uint64_t size;
  };
  std::vector<Dump> dumps;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("request-") || !name.ends_with(".json")) continue;
    struct stat st {};
    // Links are not followed, so one named like a dump fails the regular-file test and is left
    // alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    dumps.push_back({std::string(name), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    total += dumps[i].size;
    // The total includes removed dumps and never shrinks, so past the limit all older ones go:
    // with sizes of 60, 50 and 10 MiB only the first stays, though the third would still fit.
    if (i == 0 || (i < keep && total <= max_bytes)) continue;
    (void)::unlinkat(::dirfd(d), dumps[i].name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace zedod::cli::llm
