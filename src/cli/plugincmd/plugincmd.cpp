#include "cli/plugincmd/plugincmd.h"

#include <memory>

#include "base/strconv.h"
#include "cli/localio/filesystem.h"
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

constexpr std::string_view kScopeFlag = "--scope";

bool ValidScope(std::string_view scope) {
  return scope == "user" || scope == "project" || scope == "local";
}

}  // namespace

int Session::Complain(std::string_view text) const {
  err(text);
  return 1;
}

int Session::Fail(std::string_view message) const {
  return Complain("Error: " + std::string(message) + "\n");
}

std::string Message(std::string_view text) { return platform::termui::Sanitize(text); }

std::optional<ScopedArgs> ParseScoped(const Session& s, std::span<const std::string> args) {
  ScopedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    if (a == kScopeFlag) {
      // A --scope with nothing after it names no valid scope.
      value = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a.starts_with(std::string(kScopeFlag) + "=")) {
      value = a.substr(kScopeFlag.size() + 1);
    }
    if (!value) {
      parsed.positional.push_back(a);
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
  if (args.empty()) {
    options.out(kUsage);
    return 0;
  }
  config::Env env{.fs = std::make_shared<localio::FS>(), .home_dir = options.home};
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
  if (command == "enable") return Enable(s, rest, true);
  if (command == "disable") return Enable(s, rest, false);
  if (command == "configure") return Configure(s, rest);
  if (command == "marketplace") return Marketplace(s, rest);
  if (command == "validate") return Validate(s, rest);
  return s.Complain("Unknown plugin command: " + SanitizeLine(command) + "\n");
}

}  // namespace zedod::cli::plugincmd
