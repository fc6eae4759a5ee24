// `zedod mcp ...`: lists, shows and edits MCP server definitions from the
// shell without starting a session. list and get show the servers of the
// project's MCP files merged with the `mcpServers` entries of every settings
// file; add, add-json, remove and reset-project-choices change only the
// `mcpServers` key of one settings file per scope (cli/pluginio), never the
// project's MCP files.
//
// Called by the process entry with every argument after the word "mcp",
// before any flag is parsed. One pass on the calling thread.
#pragma once

#include <span>
#include <string>

namespace zedod::cli::mcpcmd {

struct Options {
  std::string cwd;   // the working folder, read once by the caller; may be empty
  std::string home;  // the user's home folder; may be empty
};

struct Outcome {
  int status = 0;   // 0, or 1 after a complaint
  std::string out;  // for standard output
  std::string err;  // for standard error
};

Outcome RunMCP(std::span<const std::string> args, const Options& options);

}  // namespace zedod::cli::mcpcmd
