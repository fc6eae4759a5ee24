/*
 * Builds the fixed reminder text from sections: the instruction files, at most one memory file,
 * and the date. LoadInstructionFilesFromDisk first climbs from the working folder to find the
 * project folder, then reads in the opposite direction, so text from deeper folders comes later.
 * BuildSubAgentContextAt sets the sections between a fixed opening and closing, and
 * BuildSubAgentContext feeds it HOME and the clock. A file that can't be read simply drops out; no
 * error reaches the caller.
 */
#include "cli/tui/app/subagent_context.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "cli/localenv/project.h"
#include "env/file_system.h"
#include "platform/os/bounded_read.h"
#include "platform/os/confined_read.h"

namespace zedod::cli::tui::app {

namespace {

// A memory file larger than this is not one anybody wrote.
constexpr std::size_t kSubCtxMaxFileBytes = std::size_t{4} << 20;

// The labels start with a space because they are appended straight to the path, as in "Contents of
// /w/AGENTS.md (project instructions, checked into the codebase):".
constexpr std::string_view kSubCtxGlobalLabel =
    " (user's private global instructions for all projects)";
constexpr std::string_view kSubCtxProjectLabel = " (project instructions, checked into the codebase)";
constexpr std::string_view kSubCtxLocalLabel =
    " (user's private project instructions, not checked in)";

constexpr std::string_view kSubCtxOpening =
    "As you answer the user's questions, you can use the following context:\n";
constexpr std::string_view kSubCtxAgentsHeader =
    "# agentMD\nCodebase and user instructions are shown below. Be sure to adhere to these "
    "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST "
    "follow them exactly as written.\n";
// Brings its own blank line, so the last section is added without a separator after it.
constexpr std::string_view kSubCtxClosing =
    "\n\n      IMPORTANT: this context may or may not be relevant to your tasks. You should not "
    "respond to this context unless it is highly relevant to your task.";

// An unset HOME becomes the empty string, which switches off the global and memory files further
// on.
std::string SubCtxHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

std::string SubCtxLocalDate(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return "1970-01-01";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace

std::vector<SubAgentInstruction> LoadInstructionFilesFromDisk(std::string_view home,
                                                              std::string_view cwd) {
  std::vector<SubAgentInstruction> out;
  // Paths already used. When cwd lies inside home, the walk meets home's ".zedod/AGENTS.md" again;
  // the first entry, with the global label, wins. Paths are compared as text.
  std::set<std::string> taken;
  // Read only when, after links, inside `root`: the home for the user's own
  // file, the project for the project's.
  auto try_file = [&](std::string path, std::string_view label, std::string_view root) {
    if (taken.contains(path)) return;
    auto content = platform::os::ReadFileWithin(path, root, env::kMaxDefinitionFileBytes);
    if (!content || base::TrimSpace(*content).empty()) return;
    // Must come before the push_back, which moves `path` away.
    taken.insert(path);
    out.push_back({std::move(path), std::string(label), std::move(*content)});
  };
  if (!home.empty()) {
    try_file(base::path::Join(home, ".zedod/AGENTS.md"), kSubCtxGlobalLabel, home);
  }
  if (!cwd.empty()) {
    std::vector<std::string> chain;  // from cwd upwards
    std::string project;             // the first folder up holding ".git", else cwd
    // Climbs until Dir gives back its own input, as it does at "/". From /a/p/s the chain is
    // /a/p/s, /a/p, /a, /.
    for (std::string dir = base::path::Clean(cwd);;) {
      chain.push_back(dir);
      struct stat st {};
      // Any kind of ".git" entry counts, file or folder. The empty check keeps the nearest match
      // while the climb goes on to complete the chain.
      if (project.empty() && ::stat(base::path::Join(dir, ".git").c_str(), &st) == 0) {
        project = dir;
      }
      std::string parent = base::path::Dir(dir);
      if (parent == dir) break;
      dir = std::move(parent);
    }
    if (project.empty()) project = chain.front();
    // With /a/p/.git and cwd /a/p/s the order is /, /a, /a/p, /a/p/s. The last two may link
    // anywhere inside /a/p; the first two are each confined to their own folder.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Folders above the project hold their own files only.
      const std::string& root = platform::os::PathWithin(*it, project) ? project : *it;
      try_file(base::path::Join(*it, "AGENTS.md"), kSubCtxProjectLabel, root);
      try_file(base::path::Join(*it, ".zedod/AGENTS.md"), kSubCtxProjectLabel, root);
      try_file(base::path::Join(*it, "AGENTS.local.md"), kSubCtxLocalLabel, root);
    }
  }
  return out;
}

std::string BuildSubAgentContextAt(std::string_view home, std::string_view cwd,
                                   std::chrono::system_clock::time_point now) {
  std::vector<std::string> sections;
  const std::vector<SubAgentInstruction> files = LoadInstructionFilesFromDisk(home, cwd);
  if (!files.empty()) {
    std::string s(kSubCtxAgentsHeader);
    for (const auto& f : files) {
      // Nothing is added after a file's content, so a blank line before the next heading appears
      // only if that content ends in a newline.
      s += "\nContents of ";
      s += f.path;
      s += f.desc;
      s += ":\n\n";
      s += f.content;
    }
    sections.push_back(std::move(s));
  }
  if (!home.empty()) {
    const std::string key =
        localenv::SanitizeProjectPath(localenv::FindCanonicalGitRoot(cwd));
    // The order is the priority: a missing or empty ".zedod" file falls through to ".ziruva", and
    // the break stops the two from being combined. Unlike the instruction files, a file of blanks
    // counts as content here.
    for (std::string_view product : {".zedod", ".ziruva"}) {
      const std::string path = base::path::Join(home, product, "projects", key, "memory/MEMORY.md");
      auto content = platform::os::ReadRegularFile(path, kSubCtxMaxFileBytes);
      if (!content || content->empty()) continue;
      sections.push_back("Contents of " + path + ":\n\n" + *content);
      break;
    }
  }
  sections.push_back("# currentDate\nToday's date is " + SubCtxLocalDate(now) + ".");

  std::string out(kSubCtxOpening);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  out += kSubCtxClosing;
  return out;
}

std::string BuildSubAgentContext(std::string_view cwd) {
  return BuildSubAgentContextAt(SubCtxHome(), cwd, std::chrono::system_clock::now());
}

// Tests for an empty home first, so that no path outside a home folder is made up.
std::string PlansDir(std::string_view home) {
  return home.empty() ? std::string() : base::path::Join(home, ".zedod/plans");
}

}  // namespace zedod::cli::tui::app
