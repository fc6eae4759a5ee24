// The ripgrep runner: finds `rg` once per process and runs it under a time
// limit with a cap on the output kept, turning its outcome into its output,
// no match (no output), or a typed error. Used by the local file system's Glob
// and Grep, which fall back to their own walk on errors that are not the
// user's. Any number of runs may go on at once from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::localenv {

inline constexpr std::chrono::seconds kRgTimeLimit{20};
inline constexpr size_t kRgOutputCap = 20 * 1024 * 1024;

// The program: "rg" beside the running executable when it exists, else "rg"
// on the search path, else "" (searched once per process).
std::string FindRg();
bool RgAvailable();
// The search itself, for a given executable path and search path.
std::string FindRgIn(std::string_view executable_path, std::string_view search_path);

// Runs ripgrep with exactly `args` in `folder` (empty: the current folder),
// standard input from /dev/null. Exit status 0 gives its standard output as
// it came, 1 an empty text; 2 an RgUserError "ripgrep error: <its error
// output>", unless every complaint is about an entry it could not read (then
// the output it printed, empty meaning nothing found); the time limit gives
// the output so far, or an RgTimeoutError when nothing came; any other
// failure "ripgrep failed: ...". The output may end inside a record (the time
// limit, or the cap on what is kept): its reader drops such a last record. A
// run that fails for lack of resources (EAGAIN) is repeated once with "-j"
// "1" appended. Fails with "ripgrep not available" without a program.
base::Result<std::string> ExecRg(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::string_view folder);

// ExecRg with a given program and time limit.
base::Result<std::string> ExecRgWith(const base::Context& ctx, std::string_view program,
                                     const std::vector<std::string>& args,
                                     std::string_view folder, std::chrono::nanoseconds limit);

// One run, without the retry.
base::Result<std::string> ExecRgOnce(const base::Context& ctx, std::string_view program,
                                     const std::vector<std::string>& args,
                                     std::string_view folder, std::chrono::nanoseconds limit);

// Error kinds, found through any wrapping.
bool IsRgTimeoutError(const base::Error& err);
bool IsRgUserError(const base::Error& err);
bool IsEAGAIN(const base::Error& err);

}  // namespace zedod::cli::localenv
