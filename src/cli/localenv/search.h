// The pieces of the local file system's Glob and Grep (filesystem_search.cpp
// runs ripgrep, search_fallback.cpp walks the tree itself), declared here so
// that this package's tests and benchmarks can reach them. Pure functions or
// functions that only read the file system; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "env/file_system.h"

namespace zedod::cli::localenv {

// The version-control folders no search enters, in this order.
inline constexpr std::string_view kVcsFolders[] = {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"};

// The fallback's limits: larger files are not searched, and a NUL among the
// first bytes marks a file binary.
inline constexpr int64_t kGrepMaxFileSize = 10 * 1024 * 1024;
inline constexpr size_t kBinaryProbeSize = 4096;
inline constexpr size_t kMaxLineBytes = 500;

// ---- ripgrep arguments ----

// "node_modules" -> "!**/node_modules"; "/dist" -> "!/dist"; "!tmp" -> "!tmp".
std::string FormatExcludePattern(std::string_view pattern);

// Pieces of an include pattern: split at white space; a piece holding both
// "{" and "}" stays whole, others split at "," (parts trimmed, empties dropped).
std::vector<std::string> SplitGlobPatterns(std::string_view text);

// An absolute glob split into its search folder and the glob below it:
// "/repo/src/**/*.ts" -> {"/repo/src", "**/*.ts"}; "/*.log" -> {"/", "*.log"};
// without any of "*?[{" -> {parent folder, last element}.
std::pair<std::string, std::string> ExtractGlobBaseDir(std::string_view pattern);

// "--files --null --glob <anchored glob> --sort=modified --hidden" and the
// skip rules.
std::vector<std::string> GlobRgArgs(std::string_view glob,
                                    const std::vector<std::string>& excludes);

// The content-search arguments. In every mode each path ends with a NUL
// ("--null"), and content mode has no "--" lines between context groups, so
// no file name, whatever bytes it holds, can be mistaken for a line number or
// for a line of its own.
std::vector<std::string> GrepRgArgs(std::string_view pattern, const env::GrepOptions& options,
                                    const std::vector<std::string>& excludes);

// ---- ripgrep output ----

// `line` joined under `folder` unless it is absolute or the folder is ".".
std::string UnderFolder(std::string_view folder, std::string_view line);

// The paths of a file list (GlobRgArgs, or GrepRgArgs in the files mode),
// each ended by a NUL, as they are; an unended last one was cut off and is
// dropped, and so are empty ones.
std::vector<std::string_view> RgFileList(std::string_view output);

// The output of GrepRgArgs read back, by output mode: in the count and
// content modes each record is a path ended by a NUL, then a count or a line
// up to a line feed (carriage returns before it removed); a record without
// its end was cut off and is dropped. Each distinct file is examined once for
// its modification time (the epoch when that fails).
std::vector<env::GrepMatch> ParseRgResults(std::string_view output, std::string_view folder,
                                           const env::GrepOptions& options);

// ---- ordering ----

// Newest first; equal times by path; paths that cannot be examined last.
void SortNewestFirst(std::vector<std::string>& paths);

// ---- the walking fallback ----

// Whether a walk leaves the folder `name` out: a version-control name, or an
// exclude pattern matching the name alone.
bool ShouldSkipDir(std::string_view name, const std::vector<std::string>& excludes);

base::Result<std::vector<std::string>> GlobFallback(std::string_view pattern, std::string_view path,
                                                    const std::vector<std::string>& excludes);

base::Result<std::vector<env::GrepMatch>> GrepFallback(std::string_view pattern,
                                                       std::string_view path,
                                                       const env::GrepOptions& options,
                                                       const std::vector<std::string>& excludes);

// The modification time of a stat record.
std::chrono::system_clock::time_point StatModTime(const struct stat& st);

}  // namespace zedod::cli::localenv
