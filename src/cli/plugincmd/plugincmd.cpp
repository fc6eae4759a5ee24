/*
 * Turns the words after "plugin" into one command's run and its exit status. RunPlugin answers
 * help requests first, then builds the Session with its output writers, folder and plugin store,
 * and hands the remaining words to the handler of the first word. Handlers that accept a scope
 * share ParseScoped, which separates the scope option from the positional words wherever it
 * stands. Complaints go through Session::Complain or Session::Fail, whose result of 1 the handlers
 * can return directly as the status.
 */
#include "cli/plugincmd/plugincmd.h"

#include <memory>

#include "base/strconv.h"
#include "cli/flagset/flagset.h"
#include "cli/localenv/filesystem.h"
#include "cli/plugincmd/commands.h"
#include "cli/pluginio/plugins_dir.h"
#include "platform/termui/text.h"

namespace zedod::cli::plugincmd {
namespace {

constexpr std::string_view kUsage =
    "Usage: zedod plugin <command>\n"
    "\n"
    "Commands:\n"
    "  list                            List installed plugins\n"
    "  install <name[@marketplace]>    Install a plugin\n"
    "  uninstall <name[@marketplace]>  Uninstall a plugin\n"
    "  update [name[@marketplace]]     Update a plugin (or all)\n"
    "  enable <name[@marketplace]>     Enable a plugin\n"
    "  disable <name[@marketplace]>    Disable a plugin\n"
    "  configure <name[@marketplace]>  Set userConfig values for a plugin\n"
    "\n"
    "  marketplace add <source>        Add a marketplace (owner/repo, URL, or path)\n"
    "  marketplace list                List registered marketplaces\n"
    "  marketplace remove <name>       Remove a marketplace\n"
    "  marketplace update [name]       Update a marketplace (or all)\n"
    "\n"
    "  validate [path]                 Validate a plugin or marketplace directory\n";

// The usage a help flag after `command` (and `rest`) shows.
std::string CommandUsage(const std::string& command, std::span<const std::string> rest) {
  constexpr std::string_view kScoped = " [-s|--scope user|project|local] <name[@marketplace]>\n";
  if (command == "list") return "Usage: zedod plugin list\n";
  if (command == "install" || command == "uninstall" || command == "enable" ||
      command == "disable") {
    return "Usage: zedod plugin " + command + std::string(kScoped);
  }
  if (command == "update") {
    return "Usage: zedod plugin update [-s|--scope user|project|local] [name[@marketplace]]\n";
  }
  if (command == "configure") {
    return "Usage: zedod plugin configure <name[@marketplace]> [-s|--scope user|project|local] "
           "[key=value ...]\n";
  }
  if (command == "validate") return "Usage: zedod plugin validate [path]\n";
  if (command == "marketplace") {
    // The word may be the help flag itself: for `marketplace --help` it is "--help", which matches
    // no subcommand and so falls through to the general marketplace line.
    const std::string word = rest.empty() ? std::string() : rest[0];
    if (word == "add") return "Usage: zedod plugin marketplace add <source>\n";
    if (word == "list") return "Usage: zedod plugin marketplace list\n";
    if (word == "remove") return "Usage: zedod plugin marketplace remove <name>\n";
    if (word == "update") return "Usage: zedod plugin marketplace update [name]\n";
    return "Usage: zedod plugin marketplace <add|list|remove|update>\n";
  }
  // An unknown command followed by a help flag gets the full usage and status 0, since RunPlugin
  // looks for help before it looks at the command.
  return std::string(kUsage);
}

// The scope option's value when `arg` is one of its spellings ("-s",
// "--s", "-scope", "--scope"), taking the next argument; with "=value"
// glued on, that value. Otherwise nullopt.
std::optional<std::string> ScopeValue(std::span<const std::string> args, std::size_t& i) {
  std::string_view a = args[i];
  if (!a.starts_with("-")) return std::nullopt;
  // For "--scope=local" this leaves "scope=local"; `eq` is then 5, the name "scope" and the value
  // "local". Without "=", `eq` is npos and substr takes the whole word as the name.
  a.remove_prefix(a.starts_with("--") ? 2 : 1);
  const std::size_t eq = a.find('=');
  const std::string_view name = a.substr(0, eq);
  if (name != "s" && name != "scope") return std::nullopt;
  // "--scope=" yields an empty string rather than nullopt, so ParseScoped rejects it as an invalid
  // scope instead of taking it for a positional word.
  if (eq != std::string_view::npos) return std::string(a.substr(eq + 1));
  // A scope option with nothing after it names no valid scope.
  return i + 1 < args.size() ? args[++i] : std::string();
}

bool ValidScope(std::string_view scope) {
  return scope == "user" || scope == "project" || scope == "local";
}

}  // namespace

// Answers 1 so that a handler can complain and set its exit status in one return statement. The
// text is written as given, so the caller supplies the line feed and sanitises outside names.
int Session::Complain(std::string_view text) const {
  err(text);
  return 1;
}

int Session::Fail(std::string_view message) const {
  return Complain("Error: " + std::string(message) + "\n");
}

std::string Message(std::string_view text) { return platform::termui::Sanitize(text); }

// Collects the words in their order and the last scope given. Each scope is checked as it is read,
// so an invalid one fails the command even if a valid one follows. Other words that begin with a
// dash are not rejected here; they stay positional.
std::optional<ScopedArgs> ParseScoped(const Session& s, std::span<const std::string> args) {
  ScopedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // ScopeValue moves `i` onto the value when that is a separate word, so the loop's own step
    // then passes it. In "--s x" the "x" becomes the scope and is not kept as a plugin name.
    std::optional<std::string> value = ScopeValue(args, i);
    if (!value) {
      parsed.positional.push_back(args[i]);
      continue;
    }
    if (!ValidScope(*value)) {
      s.Complain("Invalid --scope value " + base::Quote(*value) +
                 " (expected user|project|local)\n");
      return std::nullopt;
    }
    parsed.scope = std::move(*value);
  }
  return parsed;
}

int RunPlugin(const base::Context& ctx, std::span<const std::string> args, const Options& options) {
  if (args.empty() || IsHelpFlag(args[0])) {
    options.out(kUsage);
    return 0;
  }
  // A help flag shows the command's usage and does nothing else.
  if (AsksForHelp(args.subspan(1))) {
    // The emptiness check above has to come first, because args[0] and subspan(1) need at least
    // one word. Returning here, before the store is set up, keeps a help request from reaching any
    // handler.
    options.out(CommandUsage(args[0], args.subspan(1)));
    return 0;
  }
  config::Env env{.fs = std::make_shared<localenv::FS>(), .home_dir = options.home};
  Session s{.ctx = ctx,
            .cwd = options.cwd,
            .store =
                pluginio::PluginStore{
                    .dir = pluginio::PluginsDir(env), .env = env, .work_dir = options.cwd},
            .in_fd = options.in_fd,
            .out = options.out,
            .err = options.err};
  const std::string& command = args[0];
  auto rest = args.subspan(1);
  if (command == "list") return List(s);
  if (command == "install") return Install(s, rest);
  if (command == "uninstall") return Uninstall(s, rest);
  if (command == "update") return Update(s, rest);
  // Enable serves both directions; the flag is the value written under `enabledPlugins` and also
  // selects the wording of the messages.
  if (command == "enable") return Enable(s, rest, true);
  if (command == "disable") return Enable(s, rest, false);
  if (command == "configure") return Configure(s, rest);
  if (command == "marketplace") return Marketplace(s, rest);
  if (command == "validate") return Validate(s, rest);
  return s.Complain("Unknown plugin command: " + SanitizeLine(command) + "\n");
}

}  // namespace zedod::cli::plugincmd
