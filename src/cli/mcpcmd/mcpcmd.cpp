/*
 * Turns the word after "mcp" into a call of one command function and hands back the Outcome that
 * function filled; the exit status and both texts travel in it, and nothing is printed here. Help
 * for the group and for list, get and reset-project-choices is answered before the dispatch. add,
 * add-json and remove answer their own help in ParseFlags, which also knows their flags.
 */
#include "cli/mcpcmd/mcpcmd.h"

#include <memory>

#include "base/strconv.h"
#include "cli/flagset/flagset.h"
#include "cli/localenv/filesystem.h"
#include "cli/mcpcmd/commands.h"

namespace zedod::cli::mcpcmd {
namespace {

// HelpAndMisuse compares this text byte for byte, so a change here needs the same change there.
constexpr std::string_view kHelp =
    "Usage: zedod mcp <command>\n"
    "\n"
    "Commands:\n"
    "  list                              List all MCP servers (project tree + settings + plugins)\n"
    "  get <name>                        Print one server's resolved config\n"
    "  add <name> <commandOrUrl> [args...]\n"
    "                                    Add a server with -e KEY=VAL, -H Header=Val, -s scope,\n"
    "                                    --transport stdio|http|sse, --header-helper, --type\n"
    "  add-json <name> <jsonObject>      Add a server from a literal JSON config object\n"
    "  remove <name> [-s scope]          Remove a server from the given scope\n"
    "  reset-project-choices             Clear all mcpServers under the project scope\n";

constexpr std::string_view kListUsage =
    "Usage: zedod mcp list\n\nList all MCP servers (project tree + settings + plugins)\n";
constexpr std::string_view kGetUsage =
    "Usage: zedod mcp get <name>\n\nPrint one server's resolved config\n";
constexpr std::string_view kResetUsage =
    "Usage: zedod mcp reset-project-choices\n\nClear all mcpServers under the project scope\n";

}  // namespace

// Appends, so several complaints stack up, as when remove reports each failure. Text already in
// `out` stays: a partly done removal reports both its success and status 1.
void Complain(Outcome& o, std::string_view message) {
  o.err += "Error: " + std::string(message) + "\n";
  o.status = 1;
}

Outcome RunMCP(std::span<const std::string> args, const Options& options) {
  Outcome o;
  // The empty test must come first, since args[0] does not exist without arguments.
  if (args.empty() || IsHelpFlag(args[0])) {
    o.out = kHelp;
    return o;
  }
  Session s{.cwd = options.cwd,
            .env = config::Env{.fs = std::make_shared<localenv::FS>(), .home_dir = options.home}};
  const std::string& command = args[0];
  auto rest = args.subspan(1);
  // A help flag shows the command's usage and does nothing else.
  const std::string_view usage = command == "list"                    ? kListUsage
                                 : command == "get"                   ? kGetUsage
                                 : command == "reset-project-choices" ? kResetUsage
                                                                      : std::string_view();
  // An empty usage means a command with its own parser or an unknown word, so "bogus --help" goes
  // on to the complaint below.
  if (!usage.empty() && AsksForHelp(rest)) {
    o.out = usage;
    return o;
  }
  if (command == "list") {
    List(s, o);
  } else if (command == "get") {
    Get(s, rest, o);
  } else if (command == "add") {
    Add(s, rest, o);
  } else if (command == "add-json") {
    AddJSON(s, rest, o);
  } else if (command == "remove") {
    Remove(s, rest, o);
  } else if (command == "reset-project-choices") {
    ResetProjectChoices(s, o);
  } else {
    // Quoting keeps control bytes off the terminal: an escape byte comes out as \x1b.
    Complain(o, "unknown subcommand " + base::Quote(command));
  }
  return o;
}

}  // namespace zedod::cli::mcpcmd
