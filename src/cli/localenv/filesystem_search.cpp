// Glob and Grep of the local file system through ripgrep: the argument
// lists, the runs (ripgrep.h) and the reading of their output. A search that
// ripgrep cannot serve for a reason that is not the user's walks the tree
// instead (search_fallback.cpp).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/ripgrep.h"
#include "cli/localenv/search.h"

namespace zedod::cli::localenv {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// A leading "!" makes a ripgrep glob exclude what it matches. The version control folders get it
// here, the configured patterns through FormatExcludePattern.
void AddSkipRules(std::vector<std::string>& args, const std::vector<std::string>& excludes) {
  for (std::string_view vcs : kVcsFolders) {
    args.emplace_back("--glob");
    args.push_back("!" + std::string(vcs));
  }
  for (const std::string& pattern : excludes) {
    args.emplace_back("--glob");
    args.push_back(FormatExcludePattern(pattern));
  }
}

// The modification times of `paths` (each the whole of a string, so
// NUL-terminated), a missing one as nullopt. A long list is read on several
// threads: a search that lists tens of thousands of files spends most of its
// own time here.
std::vector<std::optional<TimePoint>> StatTimesOf(const std::vector<std::string_view>& paths) {
  // Sized up front so that each thread writes only the slots of its own range, which needs no
  // lock.
  std::vector<std::optional<TimePoint>> times(paths.size());
  auto stat_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      struct stat st;
      if (::stat(paths[i].data(), &st) == 0) times[i] = StatModTime(st);
    }
  };
  constexpr size_t kPerThread = 1024;
  // One worker for each 1024 paths begun, but at most 8 and no more than the hardware's threads:
  // 1000 paths take 1, 3000 up to 3, 20000 up to 8. hardware_concurrency() may return 0, hence the
  // max with 1.
  const size_t workers = std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()),
                                           (paths.size() + kPerThread - 1) / kPerThread});
  if (workers <= 1) {
    stat_range(0, paths.size());
    return times;
  }
  // Rounded up so that no path is left over: 3001 paths on 3 workers give shares of 1001, 1001 and
  // 999. The min calls below keep the last ranges inside the list.
  const size_t share = (paths.size() + workers - 1) / workers;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
      const size_t begin = std::min(w * share, paths.size());
      const size_t end = std::min((w + 1) * share, paths.size());
      try {
        threads.emplace_back(stat_range, begin, end);
      } catch (const std::system_error&) {
        stat_range(begin, end);  // no thread to be had: this one does it
      }
    }
    // The calling thread takes the first range itself, which is why only workers - 1 threads are
    // started. The end of this block joins them, so the times are complete before they are
    // returned.
    stat_range(0, std::min(share, paths.size()));
  }  // joined
  return times;
}

// Sets each match's modification time, each file examined once.
void FillModTimes(std::vector<env::GrepMatch>& matches) {
  // The views point into the matches' own strings, so the vector must not grow or move its
  // elements until the times are set. Matches in a, a, b give files {a, b} and file_of {0, 0, 1},
  // so two files are examined instead of three.
  std::vector<std::string_view> files;
  std::vector<size_t> file_of(matches.size());
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < matches.size(); ++i) {
    auto [it, added] = index.try_emplace(matches[i].file, files.size());
    if (added) files.push_back(matches[i].file);
    file_of[i] = it->second;
  }
  const auto times = StatTimesOf(files);
  for (size_t i = 0; i < matches.size(); ++i) {
    // A file that is gone by now gets the clock's epoch, which is older than normal file times.
    matches[i].mod_time = times[file_of[i]].value_or(TimePoint());
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "12:text" or "12-text" (a context line) after the path's NUL.
void ReadNumberedText(std::string_view rest, env::GrepMatch& m) {
  size_t i = 0;
  while (i < rest.size() && IsDigit(rest[i])) ++i;
  // Text without a line number in front is kept whole and the line is left unset. Nine digits are
  // the most that are sure to fit an int, so a longer run counts as text too.
  if (i == 0 || i == rest.size() || (rest[i] != ':' && rest[i] != '-') || i > 9) {
    m.content = std::string(rest);
    return;
  }
  int line = 0;
  for (size_t k = 0; k < i; ++k) line = line * 10 + (rest[k] - '0');
  m.line = line;
  m.content = std::string(rest.substr(i + 1));
}

// An empty or unknown mode counts as content, just as in the last branch of GrepRgArgs.
bool IsContentMode(const env::GrepOptions& options) {
  return options.output_mode != "count" && options.output_mode != "files_with_matches";
}

// Runs ripgrep; nullopt when the search should walk the tree instead.
std::optional<base::Result<std::string>> RunRg(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::string_view folder) {
  // An empty program stands for no ripgrep, so the caller walks the tree.
  if (program.empty()) return std::nullopt;
  // No caller can stop a search; the runner's own time limit does.
  auto output = ExecRgWith(base::Context::Background(), program, args, folder, kRgTimeLimit);
  // Output, the user's own errors and timeouts are final answers. Other failures, such as a
  // program that does not start, become nullopt and lead to the walk.
  if (output || IsRgUserError(output.error()) || IsRgTimeoutError(output.error())) return output;
  return std::nullopt;
}

}  // namespace

std::chrono::system_clock::time_point StatModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string FormatExcludePattern(std::string_view pattern) {
  if (!pattern.starts_with("/") && !pattern.starts_with("!")) {
    return "!**/" + std::string(pattern);
  }
  if (pattern.starts_with("!")) pattern.remove_prefix(1);
  return "!" + std::string(pattern);
}

// Splits at white space, then at commas: "*.ts,*.js *.{c,h}" gives "*.ts", "*.js" and "*.{c,h}". A
// piece with both braces stays whole, since its commas may belong to the alternatives.
std::vector<std::string> SplitGlobPatterns(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Fields(text)) {
    if (piece.find('{') != std::string_view::npos && piece.find('}') != std::string_view::npos) {
      out.emplace_back(piece);
      continue;
    }
    size_t start = 0;
    // start may equal the size after a trailing comma; that last round finds an empty part and
    // drops it. Each round moves start past a comma or past the end, so the loop stops.
    while (start <= piece.size()) {
      size_t comma = piece.find(',', start);
      if (comma == std::string_view::npos) comma = piece.size();
      const std::string_view part = base::TrimSpace(piece.substr(start, comma - start));
      if (!part.empty()) out.emplace_back(part);
      start = comma + 1;
    }
  }
  return out;
}

std::pair<std::string, std::string> ExtractGlobBaseDir(std::string_view pattern) {
  const size_t meta = pattern.find_first_of("*?[{");
  if (meta == std::string_view::npos) {
    return {base::path::Dir(pattern), base::path::Base(pattern)};
  }
  const size_t slash = pattern.rfind('/', meta);
  if (slash == 0) return {"/", std::string(pattern.substr(1))};
  return {std::string(pattern.substr(0, slash)), std::string(pattern.substr(slash + 1))};
}

std::vector<std::string> GlobRgArgs(std::string_view glob,
                                    const std::vector<std::string>& excludes) {
  std::string anchored(glob);
  if (!anchored.starts_with("/")) anchored.insert(0, "/");
  std::vector<std::string> args = {"--files", "--null", "--glob", anchored, "--sort=modified",
                                   "--hidden"};
  // Added after the glob because the last matching glob wins in ripgrep; put first, these rules
  // would be overridden by the glob.
  AddSkipRules(args, excludes);
  return args;
}

std::vector<std::string> GrepRgArgs(std::string_view pattern, const env::GrepOptions& options,
                                    const std::vector<std::string>& excludes) {
  std::vector<std::string> args = {"--hidden"};
  AddSkipRules(args, excludes);
  args.insert(args.end(), {"--max-columns", "500"});
  if (options.output_mode == "count") {
    args.insert(args.end(), {"-c", "--null"});
  } else if (options.output_mode == "files_with_matches") {
    args.insert(args.end(), {"-l", "--null"});
  } else {
    // --null ends the path with a NUL, so colons, dashes and digits in a file name cannot be
    // mistaken for the line number. The "--" lines between context groups are turned off because
    // they have no NUL, and ParseRgResults would take one as the start of the next path.
    args.insert(args.end(), {"--null", "--no-context-separator"});
  }
  if (options.multiline) args.insert(args.end(), {"-U", "--multiline-dotall"});
  if (options.case_insensitive) args.emplace_back("-i");
  if (options.show_line_numbers && IsContentMode(options)) args.emplace_back("-n");
  // A context above 0 overrides the separate before and after counts.
  if (options.context > 0) {
    args.insert(args.end(), {"-C", std::to_string(options.context)});
  } else {
    if (options.before > 0) args.insert(args.end(), {"-B", std::to_string(options.before)});
    if (options.after > 0) args.insert(args.end(), {"-A", std::to_string(options.after)});
  }
  if (!options.file_type.empty()) args.insert(args.end(), {"--type", options.file_type});
  for (const std::string& piece : SplitGlobPatterns(options.include_pattern)) {
    args.insert(args.end(), {"--glob", piece});
  }
  // Without -e a pattern such as "-foo" would be read as options.
  if (pattern.starts_with("-")) args.emplace_back("-e");
  args.emplace_back(pattern);
  return args;
}

// "a.cpp" found under "src" becomes "src/a.cpp"; absolute paths, and results of a search in ".",
// stay as they are.
std::string UnderFolder(std::string_view folder, std::string_view line) {
  if (line.starts_with("/") || folder == ".") return std::string(line);
  return base::path::Join(folder, line);
}

// The returned views point into `output`, which must outlive them.
std::vector<std::string_view> RgFileList(std::string_view output) {
  std::vector<std::string_view> paths;
  for (size_t at = 0;;) {
    const size_t nul = output.find('\0', at);
    if (nul == std::string_view::npos) break;  // the rest was cut off
    if (nul > at) paths.push_back(output.substr(at, nul - at));
    at = nul + 1;
  }
  return paths;
}

std::vector<env::GrepMatch> ParseRgResults(std::string_view output, std::string_view folder,
                                           const env::GrepOptions& options) {
  if (options.output_mode == "files_with_matches") {
    std::vector<env::GrepMatch> out;
    for (std::string_view path : RgFileList(output)) {
      out.push_back(env::GrepMatch{.file = UnderFolder(folder, path)});
    }
    FillModTimes(out);
    return out;
  }
  // Each record is a path ended by a NUL, then the rest of its line.
  std::vector<env::GrepMatch> out;
  const bool count = options.output_mode == "count";
  for (size_t at = 0;;) {
    const size_t nul = output.find('\0', at);
    // The line feed is looked for only after the NUL, so a path that contains one stays whole. For
    // "src/a.c", NUL, "12:int x;" and a line feed, path is "src/a.c" and rest is "12:int x;".
    const size_t end = nul == std::string_view::npos ? nul : output.find('\n', nul + 1);
    if (end == std::string_view::npos) break;  // the last record was cut off
    const std::string_view path = output.substr(at, nul - at);
    std::string_view rest = output.substr(nul + 1, end - nul - 1);
    at = end + 1;
    while (rest.ends_with('\r')) rest.remove_suffix(1);
    if (path.empty()) continue;
    env::GrepMatch m{.file = UnderFolder(folder, path)};
    if (count) {
      // A count that is not a plain number drops the whole record; the limit of nine digits keeps
      // the sum below within an int.
      if (rest.empty() || rest.size() > 9 || !std::all_of(rest.begin(), rest.end(), IsDigit)) {
        continue;
      }
      for (char c : rest) m.count = m.count * 10 + (c - '0');
    } else if (options.show_line_numbers) {
      ReadNumberedText(rest, m);
    } else {
      m.content = std::string(rest);
    }
    out.push_back(std::move(m));
  }
  // Run only once the list is complete, since it holds views into the matches while it works.
  FillModTimes(out);
  return out;
}

// Reads each time once before sorting, because a file changed during the sort could otherwise give
// the comparison contradictory answers.
void SortNewestFirst(std::vector<std::string>& paths) {
  std::vector<std::optional<TimePoint>> times;
  {
    // The views live only in this block, so none is left when the strings are moved out below.
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    times = StatTimesOf(views);
  }
  std::vector<std::pair<std::optional<TimePoint>, std::string>> keyed;
  keyed.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) keyed.emplace_back(times[i], std::move(paths[i]));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Paths with no time go last; among themselves they are ordered by path, like paths with equal
    // times.
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second < b.second;
  });
  paths.clear();
  for (auto& [time, p] : keyed) paths.push_back(std::move(p));
}

std::string FS::RgProgram() const { return rg_program_ ? *rg_program_ : FindRg(); }

base::Result<std::vector<std::string>> FS::Glob(std::string_view pattern, std::string_view folder) {
  std::string search_folder, glob;
  // An absolute pattern brings its own search folder, and `folder` is then ignored.
  if (pattern.starts_with("/")) {
    std::tie(search_folder, glob) = ExtractGlobBaseDir(pattern);
  } else {
    search_folder = folder.empty() ? "." : std::string(folder);
    glob = std::string(pattern);
  }
  auto output = RunRg(RgProgram(), GlobRgArgs(glob, exclude_patterns_), search_folder);
  // The walk gets the caller's pattern and folder, not the pair split off above. This tests the
  // outer optional; the next line tests the result inside it.
  if (!output) return GlobFallback(pattern, folder, exclude_patterns_);
  if (!*output) return base::Fail(output->error());
  std::vector<std::string> paths;
  for (std::string_view path : RgFileList(**output)) {
    paths.push_back(UnderFolder(search_folder, path));
  }
  SortNewestFirst(paths);
  return paths;
}

base::Result<std::vector<env::GrepMatch>> FS::Grep(std::string_view pattern, std::string_view path,
                                                   const env::GrepOptions& options) {
  const std::string folder = path.empty() ? "." : std::string(path);
  auto output = RunRg(RgProgram(), GrepRgArgs(pattern, options, exclude_patterns_), folder);
  // Unlike in Glob, the walk gets the folder with "." already filled in for an empty path.
  if (!output) return GrepFallback(pattern, folder, options, exclude_patterns_);
  if (!*output) return base::Fail(output->error());
  return ParseRgResults(**output, folder, options);
}

}  // namespace zedod::cli::localenv
