/*
 * Builds the program, arguments and environment of a git run, without starting it. SafeGit joins
 * the fixed override tables with the caller's extra entries, passes the scrubbed environment
 * through Kept, and appends the settings as numbered GIT_CONFIG_* variables, which
 * SafeGitShellCommand lifts back out into a shell line. Switching off a repository's filter
 * drivers takes two runs: the listing command goes first, and FilterDriverOverrides turns its
 * output into the extra_config of the second. The folder walk at the end uses none of this and
 * only looks at the file system.
 */
#include "platform/os/safe_git.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/os/child_env.h"
#include "platform/os/spawn.h"

namespace zedod::platform::os {
namespace {

// Keys the commands we run could follow to a program, at command scope.
constexpr std::string_view kOverrides[] = {
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "core.pager=cat",
    "core.editor=true",
    "sequence.editor=true",
    "gpg.program=false",
    "gpg.openpgp.program=false",
    "gpg.x509.program=false",
    "gpg.ssh.program=false",
    "gpg.ssh.defaultKeyCommand=false",
    "log.showSignature=false",
    "commit.gpgSign=false",
    "tag.gpgSign=false",
    "status.submoduleSummary=false",
    "submodule.recurse=false",
    "protocol.ext.allow=never",
};

// Further keys for work on the local repository only.
constexpr std::string_view kLocalOverrides[] = {
    "protocol.allow=never",
    "credential.helper=",
    "core.askPass=",
    "core.sshCommand=false",
};

// The user's own ssh settings, kept for fetches.
constexpr std::string_view kFetchKeptEnv[] = {"GIT_SSH", "GIT_SSH_COMMAND", "GIT_SSH_VARIANT"};

// The pieces of `s` between the separators (a trailing separator ends the
// last piece rather than starting an empty one).
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // The pieces are views into the caller's text, which must outlive them. "a::b" gives "a", "" and
  // "b"; "a:" gives only "a"; empty input gives nothing.
  while (!s.empty()) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::string_view NameOf(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Local work drops every GIT_ variable, and a fetch keeps the few listed. Inherited GIT_CONFIG_*
// entries go in both cases, so they cannot clash with the numbered ones SafeGit appends.
bool Kept(std::string_view name, GitUse use) {
  if (!name.starts_with("GIT_")) return true;
  if (use != GitUse::kFetch) return false;
  // The user's certificate settings name files, never programs.
  if (name.starts_with("GIT_SSL_")) return true;
  for (std::string_view k : kFetchKeptEnv) {
    if (name == k) return true;
  }
  return false;
}

// The search path without empty and relative entries, which name folders
// relative to wherever git happens to run.
std::string AbsoluteSearchPath(std::string_view path) {
  std::string out;
  for (std::string_view entry : SplitOn(path, ':')) {
    // An empty entry fails this test too: ":/usr/bin:bin:/bin" becomes "/usr/bin:/bin".
    if (!entry.starts_with('/')) continue;
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

}  // namespace

const std::string& GitProgram() {
  // Initialised once, even with several threads calling; a later change of PATH has no effect.
  static const std::string program = [] {
    const char* path = std::getenv("PATH");
    std::string found = FindOnAbsolutePath("git", path ? path : "");
    if (!found.empty()) return found;
    return std::string("git");
  }();
  return program;
}

std::string SafeGitShellCommand(const std::vector<std::string>& args) {
  const auto quote = [](std::string_view word) {
    std::string out = "'";
    for (char c : word) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added, and a new one opened: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  };
  const GitCommand cmd = SafeGit(args);
  std::string line;
  for (const auto& entry : cmd.env) {
    const std::string_view name = NameOf(entry);
    if (!name.starts_with("GIT_CONFIG_")) continue;
    // The name and "=" stay unquoted, since a shell takes a quoted name for a command word, not an
    // assignment.
    line += std::string(name) + "=" + quote(std::string_view(entry).substr(name.size() + 1)) + " ";
  }
  line += quote(cmd.program);
  for (const auto& a : cmd.args) line += " " + quote(a);
  return line;
}

GitCommand SafeGit(std::vector<std::string> args, GitUse use,
                   const std::vector<std::string>& extra_config) {
  GitCommand cmd;
  cmd.program = GitProgram();
  cmd.args.reserve(args.size() + 1);
  cmd.args.emplace_back("--no-pager");
  for (auto& a : args) cmd.args.push_back(std::move(a));

  std::vector<std::string_view> config(std::begin(kOverrides), std::end(kOverrides));
  if (use == GitUse::kLocal) {
    config.insert(config.end(), std::begin(kLocalOverrides), std::end(kLocalOverrides));
  }
  // Added last, because git lets the last value win for a key that holds one value.
  for (const auto& c : extra_config) config.push_back(c);

  bool has_ssh = false;
  for (auto& entry : ScrubbedEnvironment()) {
    const std::string_view name = NameOf(entry);
    if (!Kept(name, use)) continue;
    // Reached only by entries that were kept. GIT_SSH_VARIANT does not count, as it names no
    // command to run.
    has_ssh = has_ssh || name == "GIT_SSH" || name == "GIT_SSH_COMMAND";
    if (name == "PATH") {
      cmd.env.push_back("PATH=" + AbsoluteSearchPath(std::string_view(entry).substr(5)));
      continue;
    }
    // `name` is a view into `entry`, so it must not be used after this move.
    cmd.env.push_back(std::move(entry));
  }
  cmd.env.emplace_back("GIT_TERMINAL_PROMPT=0");
  cmd.env.emplace_back("GIT_EDITOR=true");
  // Without a command of the user's own, batch mode makes ssh fail instead of waiting for a
  // password nobody can type.
  if (use == GitUse::kFetch && !has_ssh)
    cmd.env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  // Command-scope settings through the environment take any key as it is,
  // whatever characters a driver's name holds, and reach the git commands
  // git itself starts.
  cmd.env.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
  // The indexes must run from 0 to count - 1 without gaps, or git rejects the configuration. Entry
  // 0, "core.fsmonitor=false", becomes GIT_CONFIG_KEY_0=core.fsmonitor and
  // GIT_CONFIG_VALUE_0=false.
  for (size_t i = 0; i < config.size(); ++i) {
    const size_t eq = config[i].find('=');
    cmd.env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, config[i].substr(0, eq)));
    cmd.env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i,
                                  eq == std::string_view::npos ? "" : config[i].substr(eq + 1)));
  }
  return cmd;
}

std::vector<std::string> FilterDriverListArgs() {
  // With --null both scope and key end in a NUL, so unusual characters in a driver's name cannot
  // shift the pairs. When no key matches, git config exits with 1 and prints nothing.
  return {"config", "--null", "--show-scope", "--name-only", "--get-regexp", "^filter\\."};
}

std::vector<std::string> FilterDriverOverrides(std::string_view listing) {
  std::vector<std::string> out;
  // Records of scope and key, each ended by a NUL.
  const std::vector<std::string_view> fields = SplitOn(listing, '\0');
  // Steps by pairs; a scope left without its key at the end is ignored.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view scope = fields[i];
    const std::string_view key = fields[i + 1];
    if (scope != "local" && scope != "worktree") continue;
    const size_t last = key.rfind('.');
    // 7 is the length of "filter.". In "filter.a.b.process" the last dot is at 10, so the driver
    // is the 3 characters from 7, "a.b"; names with dots stay whole.
    if (last == std::string_view::npos || last <= 7) continue;  // "filter.<driver>.<key>"
    const std::string driver(key.substr(7, last - 7));
    for (std::string_view k : {"clean=", "smudge=", "process="}) {
      out.push_back("filter." + driver + "." + std::string(k));
    }
    // A required filter that has no command makes git fail the operation, so clearing the commands
    // alone would break a checkout.
    out.push_back("filter." + driver + ".required=false");
  }
  return out;
}

RepositoryHints RepositoryHintsOnTheWayUp(std::string_view cwd) {
  RepositoryHints hints;
  std::error_code ec;
  std::filesystem::path dir =
      cwd.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(cwd);
  if (ec) return {.git_entry = true};  // unknown: leave it to git
  for (;;) {
    // Matches a file as well as a folder. The nearest entry ends the walk, and a git directory
    // noted further down stays noted.
    if (std::filesystem::exists(dir / ".git", ec)) {
      hints.git_entry = true;
      return hints;
    }
    if (!hints.git_directory && std::filesystem::exists(dir / "HEAD", ec) &&
        std::filesystem::exists(dir / "objects", ec)) {
      hints.git_directory = true;
    }
    // The root is checked before the walk stops here; its parent is itself, so without this test
    // the loop would not end.
    if (!dir.has_relative_path()) return hints;
    dir = dir.parent_path();
  }
}

}  // namespace zedod::platform::os
