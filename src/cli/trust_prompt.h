// The folder-trust question of an interactive start. A repository can carry
// files that widen what a session may do in it (settings that allow tools,
// pick a mode that asks less, declare hooks or MCP servers or open the
// sandbox; MCP server files; skills and agents). Before the session object
// reads any of them, the entry asks once whether the folder is trusted and
// records a yes in the trust store (cli/localenv/folder_trust.h); a no runs the
// session with those files left out. A headless run never asks.
//
// Called by the process entry on the main thread, before the UI program
// takes the terminal: the question is a plain line read in cooked mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zedod::cli {

// One file or folder under the working folder and what it would bring.
struct WideningSource {
  std::string path;
  std::string what;  // "allow rules, hooks", "MCP servers", "skills", "agents"
};

// What under `cwd` would widen a session's rights, were the folder trusted,
// in a fixed order: settings files, MCP server files from the project root
// down, skill folders, agent folders. Files of the user's own home (`cwd` is
// `home`) are the user's and never listed.
std::vector<WideningSource> FindWideningSources(std::string_view home, std::string_view cwd);

// The question, as written to the terminal: the folder, the sources, and the
// prompt. Every name from the file system is shown sanitised.
// `width` above 0: every line word-wrapped to that many columns (a word
// longer than a line, such as a path, broken), so that no word is split
// where the terminal would wrap it.
std::string TrustQuestion(std::string_view folder, const std::vector<WideningSource>& sources,
                          int width = 0);

// Whether a typed answer says yes: "y" or "yes" in any case, space around it
// ignored.
bool IsYes(std::string_view answer);

// Reads one line from `in_fd` (cooked mode: the terminal echoes and edits);
// at most `max_bytes` are kept, the rest of a longer line is read and
// dropped. Ends at a line feed, at the end of input, on a read error, or when
// `ctx` is cancelled (then whatever came so far; the caller checks ctx).
std::string ReadAnswerLine(const base::Context& ctx, int in_fd, std::size_t max_bytes = 256);

struct TrustPromptOptions {
  std::string home;
  std::string cwd;
  int in_fd = 0;
  int out_fd = 2;
  int64_t now_ms = 0;
};

// The start's decision for the working folder. Trusted without a question
// when the environment or the store says so; untrusted without a question
// when nothing would widen (nothing differs) or `ctx` ends. Otherwise the
// question is asked once; a yes is recorded under the folder's trust key (a
// failed write is reported on `out_fd` and the answer still holds for this
// session).
bool DecideFolderTrust(const base::Context& ctx, const TrustPromptOptions& options);

}  // namespace zedod::cli
