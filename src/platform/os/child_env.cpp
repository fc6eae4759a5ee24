/*
 * Filters "NAME=value" entries by name. ScrubEnvironment cuts each name at the "=" and asks
 * EnvNameMatchesAny, which uppercases name and pattern and leaves the globbing to fnmatch;
 * ScrubbedEnvironment runs that over a copy of the process environment with the default patterns.
 * Values play no part in the decision.
 */
#include "platform/os/child_env.h"

#include <fnmatch.h>

// Declared outside the namespace so that it names the C library's variable.
extern char** environ;

namespace zedod::platform::os {
namespace {

// Converts ASCII letters only, so matching does not depend on the locale.
std::string UpperCaseName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

const std::vector<std::string>& DefaultEnvScrubPatterns() {
  // The underscore is part of the match: "GITHUB_TOKEN" fits "*_TOKEN", a bare "TOKEN" does not.
  static const std::vector<std::string> patterns = {
      "*_API_KEY",    "*_TOKEN",      "*_SECRET",          "*PASSWORD*",
      "ZEDOD_AUTH_*", "AWS_SECRET_*", "AWS_SESSION_TOKEN",
  };
  return patterns;
}

const std::vector<std::string>& OwnCredentialEnvPatterns() {
  static const std::vector<std::string> patterns = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                    "ZEDOD_API_KEY", "ZEDOD_AUTH_*"};
  return patterns;
}

bool EnvNameMatchesAny(std::string_view name, const std::vector<std::string>& patterns) {
  const std::string upper = UpperCaseName(name);
  for (const auto& p : patterns) {
    // "*" stops at "/" as in path globs; names hold none anyway.
    if (::fnmatch(UpperCaseName(p).c_str(), upper.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

std::vector<std::string> ScrubEnvironment(std::vector<std::string> env,
                                          const std::vector<std::string>& patterns) {
  if (patterns.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& entry : env) {
    // The first "=" ends the name, so "MY_TOKEN=a=b" is judged as "MY_TOKEN" and dropped whole.
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos &&
        EnvNameMatchesAny(std::string_view(entry).substr(0, eq), patterns)) {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv(). The entries are copied, so later
  // changes to the environment do not reach the result.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> ScrubbedEnvironment() {
  return ScrubEnvironment(CurrentEnvironment(), DefaultEnvScrubPatterns());
}

}  // namespace zedod::platform::os
