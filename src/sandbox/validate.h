// Checking a sandbox configuration before it is used, and the check that the
// program confining commands is present and works.
//
// Validate is called by the sandbox service before Initialize and
// UpdateConfig; CheckDependencies by the manager when it starts. Validate is a
// pure function; CheckDependencies runs a short probe process. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/config.h"

namespace zedod::sandbox {

// The first failure of `config`, wrapping kErrInvalidConfig, or Ok.
base::Status Validate(const Config& config);

// A host pattern of the domain lists: a name, "*." and a name of two or more
// labels, or an IP address. Empty text when valid, else the failed rule.
std::string DomainPatternProblem(std::string_view pattern);
// A mach service pattern: a name, "*" alone, or a name with one trailing "*".
std::string MachLookupPatternProblem(std::string_view pattern);

// A missing or unusable confinement program.
struct DependencyError {
  std::string tool;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// "sandbox: dependency missing" then ": " and the tool (when named) and each
// error and warning; empty when there is nothing to report.
std::string DependencyErrorText(const DependencyError& err);
// The error value of `err`: its text, a DependencyError payload, and
// kErrDependencyMissing for Is.
base::Error MakeDependencyError(DependencyError err);

struct DependencyCheck {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// Whether commands can be confined here: "bwrap" found on `path_env` (a PATH
// value) outside `cwd`, and a probe run of it succeeding. A failure names
// what is missing, with the probe's error output.
DependencyCheck CheckDependencies(std::string_view path_env, std::string_view cwd);
// The absolute path of "bwrap" on `path_env`, skipping relative entries and
// folders at or below `cwd` (unless that is "/"); empty when none is found.
std::string FindBwrap(std::string_view path_env, std::string_view cwd);

}  // namespace zedod::sandbox
