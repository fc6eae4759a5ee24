// The walking fallback of Glob and Grep: used when there is no ripgrep or it
// cannot run. It walks the tree depth-first in name order without following
// symbolic links, skips what it cannot read, and matches with glob_match.h
// and RE2.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/path.h"
#include "cli/localenv/glob_match.h"
#include "cli/localenv/search.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

enum class Step { kContinue, kSkipDir, kStop };

// is_dir is true only for a real folder; a symbolic link to one stays false, which is what keeps
// Walk from following links.
struct Entry {
  std::string name;
  bool is_dir = false;
};

// Visits `root` and everything below it, depth-first, each folder's entries
// in byte order of their names. `visit` gets the path, the base name and
// whether it is a folder; kSkipDir on a folder leaves it out, kStop ends the
// walk. A root that is a link to a folder is walked; links below it are not
// followed. Unreadable entries are passed over.
void Walk(std::string_view root, const std::function<Step(const std::string&, bool)>& visit) {
  const std::string root_path(root);
  struct stat st;
  // A missing root ends the walk without a visit, so the searches return an empty list and no
  // error.
  if (::lstat(root_path.c_str(), &st) != 0) return;
  bool root_is_dir = S_ISDIR(st.st_mode);
  // Only the root is looked at through its link; a dangling link keeps root_is_dir false and is
  // visited like a file.
  if (S_ISLNK(st.st_mode) && ::stat(root_path.c_str(), &st) == 0) root_is_dir = S_ISDIR(st.st_mode);
  const Step first = visit(root_path, root_is_dir);
  if (!root_is_dir || first != Step::kContinue) return;

  // One folder on the way down. The explicit stack takes the place of recursion, and a folder is
  // read in full and closed before its subfolders are opened, so a deep tree costs memory but
  // neither call stack nor open descriptors.
  struct Frame {
    std::string path;
    std::vector<Entry> entries;
    size_t next = 0;
  };
  auto open = [](std::string path) {
    Frame f{.path = std::move(path)};
    DIR* dir = ::opendir(f.path.c_str());
    // An unreadable folder gives a frame without entries, which the loop below pops on its next
    // turn.
    if (dir == nullptr) return f;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in d_type; lstat then decides, again without following a
      // link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat est;
        const std::string child = f.path + "/" + std::string(name);
        is_dir = ::lstat(child.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
      }
      f.entries.push_back({std::string(name), is_dir});
    }
    ::closedir(dir);
    std::sort(f.entries.begin(), f.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(open(base::path::Clean(root_path)));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // top refers into the stack, and the push_back below may move the frames, so nothing may read
    // it after that push.
    const Entry& e = top.entries[top.next++];
    std::string path = top.path == "."   ? e.name
                       : top.path == "/" ? "/" + e.name
                                         : top.path + "/" + e.name;
    const Step step = visit(path, e.is_dir);
    if (step == Step::kStop) return;
    if (e.is_dir && step == Step::kContinue) stack.push_back(open(std::move(path)));
  }
}

// A malformed pattern counts as no match; a caller that must report one has to check it
// beforehand, as GlobFallback does for patterns without "**".
bool MatchesQuietly(std::string_view pattern, std::string_view name) {
  auto matched = MatchGlob(pattern, name);
  return matched && *matched;
}

// For a link this is the time of the link itself, not of its target.
std::optional<TimePoint> LstatModTime(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return StatModTime(st);
}

// Newest first, then by path, entries without a time last: times 5, 9 and none come out as 9, 5,
// none. The times are read before the sort, so a file changed meanwhile cannot make the comparison
// contradict itself.
void SortKeyed(std::vector<std::pair<std::optional<TimePoint>, std::string>>& keyed) {
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second < b.second;
  });
}

size_t SegmentCount(std::string_view p) { return std::count(p.begin(), p.end(), '/') + 1; }

// A relative path against a pattern: a pattern without "/" matches the base
// name; otherwise the whole path, or else its last segments, as many as the
// pattern has.
bool MatchPath(std::string_view pattern, std::string_view relative) {
  if (pattern.find('/') == std::string_view::npos) {
    return MatchesQuietly(pattern, base::path::Base(relative));
  }
  if (MatchesQuietly(pattern, relative)) return true;
  const size_t k = SegmentCount(pattern);
  if (SegmentCount(relative) < k) return false;
  size_t start = relative.size();
  for (size_t seen = 0; seen < k; ++seen) start = relative.rfind('/', start - 1);
  return MatchesQuietly(pattern, relative.substr(start + 1));
}

std::vector<std::string> GlobRecursive(std::string_view full,
                                       const std::vector<std::string>& excludes) {
  const size_t stars = full.find("**");
  std::string root = base::path::Clean(full.substr(0, stars));
  std::string_view rest = full.substr(stars + 2);
  if (rest.starts_with("/")) rest.remove_prefix(1);
  std::vector<std::pair<std::optional<TimePoint>, std::string>> keyed;
  Walk(root, [&](const std::string& path, bool is_dir) {
    if (is_dir) {
      return ShouldSkipDir(base::path::Base(path), excludes) ? Step::kSkipDir : Step::kContinue;
    }
    if (!rest.empty()) {
      auto rel = base::path::Rel(root, path);
      if (!MatchPath(rest, rel ? *rel : base::path::Base(path))) return Step::kContinue;
    }
    keyed.emplace_back(LstatModTime(path), path);
    return Step::kContinue;
  });
  SortKeyed(keyed);
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [time, p] : keyed) out.push_back(std::move(p));
  return out;
}

// The names in `dir` matching `pattern` (no "/" in it), joined under `dir`.
std::vector<std::string> GlobIn(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> out;
  struct stat st;
  // stat follows links, unlike the lstat in Walk, so a link to a folder is searched here. A path
  // that is no folder gives an empty list, not an error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (MatchesQuietly(pattern, name)) out.push_back(base::path::Join(dir, name));
  }
  return out;
}

// Shell-style expansion, one path segment at a time.
base::Result<std::vector<std::string>> Expand(std::string_view pattern) {
  // Without wildcards the pattern names one path; because of lstat a dangling link still counts as
  // existing.
  if (!HasGlobMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) != 0) return std::vector<std::string>();
    return std::vector<std::string>{std::string(pattern)};
  }
  const size_t slash = pattern.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  const std::string_view file = pattern.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    // Without its trailing slash dir is shorter than the pattern, so the recursion below comes to
    // an end.
    dir.pop_back();
  }
  if (!HasGlobMeta(dir)) return GlobIn(dir, file);
  if (dir == pattern) return base::Fail(base::Error(std::string(kBadGlobPattern)));
  auto dirs = Expand(dir);
  if (!dirs) return dirs;
  std::vector<std::string> out;
  for (const std::string& d : *dirs) {
    auto more = GlobIn(d, file);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Go's texts for RE2's compile errors.
std::string_view ErrorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      // An empty text makes GrepFallback use RE2's own message.
      return "";
  }
}

// What stays the same for every file of one search. It holds references to a local and an argument
// of GrepFallback, so it must not outlive that call.
struct FileMatcher {
  const RE2& re;
  const env::GrepOptions& options;
  bool content_mode;
};

// The text split at line feeds; a final line feed leaves an empty last line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The lines are views into text, which must outlive them. Even empty text gives one line, so
  // lines.size() - 1 in the callers cannot wrap around.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Matching lines with their context, each line once; in content mode at
// most `room` entries (0: no bound). Count mode gives one entry with the
// number of matching lines, files mode one entry for the file.
void SingleLineMatches(const std::string& file, std::string_view text, TimePoint mod_time,
                       int64_t room, const FileMatcher& m, std::vector<env::GrepMatch>& out) {
  const std::vector<std::string_view> lines = SplitLines(text);
  std::vector<size_t> hits;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], m.re)) hits.push_back(i);
  }
  if (hits.empty()) return;
  if (!m.content_mode) {
    const int count = m.options.output_mode == "count" ? static_cast<int>(hits.size()) : 0;
    out.push_back({.file = file, .mod_time = mod_time, .count = count});
    return;
  }
  // A context of 1 or more overrides before and after. Negative values become 0 before the cast,
  // which would turn them into huge counts.
  const size_t before = static_cast<size_t>(
      std::max(0, m.options.context >= 1 ? m.options.context : m.options.before));
  const size_t after = static_cast<size_t>(
      std::max(0, m.options.context >= 1 ? m.options.context : m.options.after));
  int64_t emitted = 0;
  size_t next_unemitted = 0;  // lines go out in order, so one mark suffices
  for (size_t hit : hits) {
    // Starting no earlier than next_unemitted merges overlapping contexts. In a long file with
    // before and after at 2 and hits at indexes 4 and 6, the first hit gives 2 to 6 and the second
    // only 7 and 8.
    const size_t from = std::max(hit >= before ? hit - before : 0, next_unemitted);
    const size_t to = std::min(hit + std::min(after, lines.size()), lines.size() - 1);
    for (size_t i = from; i <= to; ++i) {
      // The expression was tested on the whole line, so the match may lie beyond the kMaxLineBytes
      // kept here.
      out.push_back({.file = file,
                     .line = static_cast<int>(i + 1),
                     .content = std::string(lines[i].substr(0, kMaxLineBytes)),
                     .mod_time = mod_time});
      next_unemitted = i + 1;
      // Context lines use up room too, so the output can end inside the context of a hit.
      if (room > 0 && ++emitted >= room) return;
    }
  }
}

// For each start line, the shortest window of up to nine lines in which the
// expression matches.
void MultilineMatches(const std::string& file, std::string_view text, TimePoint mod_time,
                      int64_t room, const FileMatcher& m, std::vector<env::GrepMatch>& out) {
  const std::vector<std::string_view> lines = SplitLines(text);
  std::vector<env::GrepMatch> found;
  int64_t emitted = 0;
  std::string window;
  for (size_t i = 0; i < lines.size(); ++i) {
    window.clear();
    for (size_t n = 1; n <= 9 && i + n <= lines.size(); ++n) {
      if (n > 1) window += '\n';
      window += lines[i + n - 1];
      if (!RE2::PartialMatch(window, m.re)) continue;
      found.push_back(
          {.file = file, .line = static_cast<int>(i + 1), .content = window, .mod_time = mod_time});
      ++emitted;
      break;
    }
    if (m.content_mode && room > 0 && emitted >= room) break;
    // One hit settles files mode, while count mode has to try every start line.
    if (!found.empty() && m.options.output_mode == "files_with_matches") break;
  }
  if (found.empty()) return;
  if (!m.content_mode) {
    const int count = m.options.output_mode == "count" ? static_cast<int>(found.size()) : 0;
    out.push_back({.file = file, .mod_time = mod_time, .count = count});
    return;
  }
  std::move(found.begin(), found.end(), std::back_inserter(out));
}

// The file's text when it is a regular file of at most the size limit whose
// first bytes hold no NUL. Opened without blocking, so a FIFO in the tree
// cannot stall the search.
std::optional<std::string> ReadSearchable(const std::string& path, TimePoint& mod_time) {
  // open follows links, so a link to a regular file is searched, while a link to a folder fails
  // the S_ISREG test below.
  platform::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st;
  // Checked on the descriptor, so the size, the time and the text belong to one file even if the
  // path is replaced meanwhile. A file of exactly kGrepMaxFileSize still passes.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepMaxFileSize) {
    return std::nullopt;
  }
  mod_time = StatModTime(st);
  auto text = platform::os::ReadAll(fd.get(), path);
  if (!text) return std::nullopt;
  // A NUL at offset 4095 marks the file binary; one at 4096 is no longer noticed.
  const std::string_view probe = std::string_view(*text).substr(0, kBinaryProbeSize);
  if (probe.find('\0') != std::string_view::npos) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Version-control names are compared exactly, excludes as globs. The walks ask this for their root
// as well, so a search started at a folder named .git finds nothing.
bool ShouldSkipDir(std::string_view name, const std::vector<std::string>& excludes) {
  for (std::string_view vcs : kVcsFolders) {
    if (name == vcs) return true;
  }
  for (const std::string& pattern : excludes) {
    if (MatchesQuietly(pattern, name)) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> GlobFallback(std::string_view pattern, std::string_view path,
                                                    const std::vector<std::string>& excludes) {
  const std::string full = !path.empty() && !pattern.starts_with("/")
                               ? base::path::Join(path, pattern)
                               : std::string(pattern);
  if (full.find("**") != std::string::npos) return GlobRecursive(full, excludes);
  // GlobIn matches quietly, so without this test a malformed pattern would look like one that
  // matches nothing.
  if (auto valid = MatchGlob(full, ""); !valid) return base::Fail(valid.error());
  auto paths = Expand(full);
  if (!paths) return paths;
  SortNewestFirst(*paths);
  return paths;
}

base::Result<std::vector<env::GrepMatch>> GrepFallback(std::string_view pattern,
                                                       std::string_view path,
                                                       const env::GrepOptions& options,
                                                       const std::vector<std::string>& excludes) {
  RE2::Options re_options;
  re_options.set_log_errors(false);
  // The flag at the front holds for the whole expression, alternatives included: "(?i)a|b" also
  // matches "B".
  const std::string expression = (options.case_insensitive ? "(?i)" : "") + std::string(pattern);
  const RE2 re(expression, re_options);
  if (!re.ok()) {
    const std::string_view code = ErrorCodeText(re.error_code());
    return base::Fail(base::Errorf("invalid pattern: error parsing regexp: {}: `{}`",
                                   code.empty() ? re.error() : code, re.error_arg()));
  }
  const std::vector<std::string> includes = SplitGlobPatterns(options.include_pattern);
  const bool content_mode =
      options.output_mode != "count" && options.output_mode != "files_with_matches";
  // Only listed lines bound the walk: files and counts need every file.
  const int64_t limit = content_mode && options.max_results > 0
                            ? int64_t{options.max_results} + std::max(0, options.offset)
                            : 0;
  const FileMatcher matcher{re, options, content_mode};
  std::vector<env::GrepMatch> out;
  Walk(path.empty() ? "." : path, [&](const std::string& file, bool is_dir) {
    if (is_dir) {
      return ShouldSkipDir(base::path::Base(file), excludes) ? Step::kSkipDir : Step::kContinue;
    }
    // Includes are tested on the base name only, before the file is opened; one match is enough.
    if (!includes.empty()) {
      const std::string name = base::path::Base(file);
      if (std::none_of(includes.begin(), includes.end(),
                       [&](const std::string& p) { return MatchesQuietly(p, name); })) {
        return Step::kContinue;
      }
    }
    TimePoint mod_time;
    auto text = ReadSearchable(file, mod_time);
    if (!text) return Step::kContinue;
    // The limit covers the offset too: max_results 100 and offset 20 gather up to 120 entries, and
    // the first 20 are still in the result. Reaching the limit has already stopped the walk, so
    // with a limit room is at least 1 here and cannot become the 0 that means no bound.
    const int64_t room = limit > 0 ? limit - static_cast<int64_t>(out.size()) : 0;
    if (options.multiline) {
      MultilineMatches(file, *text, mod_time, room, matcher, out);
    } else {
      SingleLineMatches(file, *text, mod_time, room, matcher, out);
    }
    return limit > 0 && static_cast<int64_t>(out.size()) >= limit ? Step::kStop : Step::kContinue;
  });
  return out;
}

}  // namespace zedod::cli::localenv
