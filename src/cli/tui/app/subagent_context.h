// What a new sub-agent of the interactive session is told about its
// surroundings, since it starts without the main conversation: the
// instruction files from the file-system root down to the working folder,
// the project's memory file and today's date, as one text the agent attaches
// to the child as a fixed reminder.
//
// Called by the sub-agent configuration's context provider (NewApp) each time
// a sub-agent is created; nothing is cached, so an edited file reaches the
// next sub-agent.
//
// THREAD-SAFETY: stateless; runs on the thread creating the sub-agent (a
// turn's thread or a background launcher's thread) and only reads files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::app {

// One instruction file found for the working folder.
struct SubAgentInstruction {
  std::string path;
  std::string desc;     // the label printed after the path
  std::string content;  // as read, not trimmed
};

// The instruction files that apply to `cwd`: the user's global file, then
// per folder from the root down to `cwd` its "AGENTS.md", ".zedod/AGENTS.md"
// and "AGENTS.local.md". Unreadable and blank files are left out, and no
// path is taken twice. `home` and `cwd` may be empty.
std::vector<SubAgentInstruction> LoadInstructionFilesFromDisk(std::string_view home,
                                                              std::string_view cwd);

// The context text for a sub-agent working in `cwd`, dated by `now` in local
// time; `home` empty: no global file and no memory file. Never empty.
std::string BuildSubAgentContextAt(std::string_view home, std::string_view cwd,
                                   std::chrono::system_clock::time_point now);
// The same for the process's home folder and the current time.
std::string BuildSubAgentContext(std::string_view cwd);

// "<home>/.zedod/plans"; empty without a home folder.
std::string PlansDir(std::string_view home);

}  // namespace zedod::cli::tui::app
