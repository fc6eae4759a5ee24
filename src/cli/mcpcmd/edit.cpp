// add, add-json, remove and reset-project-choices: edits of the `mcpServers`
// key of one settings file per scope.
#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/strconv.h"
#include "cli/flagset/flagset.h"
#include "cli/mcpcmd/commands.h"
#include "cli/pluginio/settings_edit.h"
#include "config/settings_file.h"
#include "mcp/serverconfig/serverconfig.h"
#include "platform/termui/text.h"

namespace zedod::cli::mcpcmd {
namespace {

constexpr std::string_view kScopeHelp = "scope (user|project|local)";

// Runs the command's own flag parser. A help flag anywhere before a "--"
// (among the flags, as a flag's value, among the name and the server's own
// arguments) prints `usage` and the flag list on standard output and ends
// the command with status 0, changing nothing. On a bad flag its complaint
// and flag list go to standard error, then the complaint itself ends the
// command. Answers whether the command goes on.
bool ParseFlags(FlagSet& fs, std::span<const std::string> args, std::string_view usage,
                Outcome& o) {
  std::string complaint;
  auto help = [&] {
    o.out += std::string(usage) + "\nFlags (before the name):\n" + fs.Defaults();
    return false;
  };
  if (AsksForHelp(args)) return help();
  switch (fs.Parse(args, &complaint)) {
    case FlagSet::Outcome::kOk:
      return true;
    case FlagSet::Outcome::kHelp:
      return help();
    case FlagSet::Outcome::kError:
      o.err += complaint + "\n" + fs.Usage();
      Complain(o, complaint);
      return false;
  }
  return false;
}

// KEY=VAL split at the first "="; the key must not be empty.
std::optional<std::pair<std::string, std::string>> SplitKV(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::pair<std::string, std::string>(text.substr(0, eq), text.substr(eq + 1));
}

// Fills `into` from KEY=VAL texts; a text that does not split is named in
// "bad -<flag> value ..." and ends the command.
bool SplitAll(const std::vector<std::string>& texts, std::string_view flag,
              std::map<std::string, std::string>& into, Outcome& o) {
  for (const auto& text : texts) {
    auto kv = SplitKV(text);
    if (!kv) {
      Complain(o,
               "bad -" + std::string(flag) + " value " + base::Quote(text) + " (expected KEY=VAL)");
      return false;
    }
    into[kv->first] = kv->second;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void Store(const Session& s, const std::string& name, const std::string& json,
           const std::string& scope, Outcome& o) {
  auto stored = pluginio::SetMCPServerInSettings(s.env, name, json, scope, s.cwd);
  if (!stored) return Complain(o, stored.error().What());
  o.out += "Added MCP server " + base::Quote(name) + " in scope " + base::Quote(scope) + "\n";
}

// Whether the settings file of `scope` can be read as an object (a missing
// file can). Read under the folder's lock and left as it is.
base::Status CheckScopeReadable(const Session& s, std::string_view scope) {
  const std::string path = pluginio::SettingsPathForScope(s.env, scope, s.cwd);
  if (s.env.fs && !s.env.fs->Stat(path)) return base::Ok();
  config::SettingsEditOptions options;
  options.blank_is_empty = true;
  return config::EditSettingsFile(
      s.env, path, [](base::json::Json&) -> base::Result<bool> { return false; }, options);
}

}  // namespace

void Add(const Session& s, std::span<const std::string> args, Outcome& o) {
  std::string scope = "user";
  std::string transport;
  std::string header_helper;
  std::vector<std::string> env_texts;
  std::vector<std::string> header_texts;
  FlagSet fs("mcp add");
  fs.String("s", &scope, std::string(kScopeHelp));
  fs.String("scope", &scope, std::string(kScopeHelp));
  fs.String("transport", &transport, "explicit transport (stdio|http|sse)");
  fs.String("type", &transport, "alias for --transport");
  fs.String("header-helper", &header_helper, "executable that emits dynamic headers as JSON");
  fs.StringSlice("e", &env_texts, "environment variable KEY=VAL (repeatable)");
  fs.StringSlice("H", &header_texts, "header KEY=VAL (repeatable)");
  if (!ParseFlags(fs, args, "Usage: zedod mcp add [flags] <name> <commandOrUrl> [args...]\n", o)) {
    return;
  }
  const auto& rest = fs.Args();
  if (rest.size() < 2) return Complain(o, "zedod mcp add <name> <commandOrUrl> [args...]");

  mcp::serverconfig::MCPServerEntry entry;
  entry.type = transport;
  entry.headers_helper = header_helper;
  const std::string& target = rest[1];
  if (StartsWith(target, "http://") || StartsWith(target, "https://")) {
    entry.url = target;
    if (entry.type.empty()) entry.type = "http";
  } else {
    entry.command = target;
    entry.args.assign(rest.begin() + 2, rest.end());
    if (entry.type.empty()) entry.type = "stdio";
  }
  if (!SplitAll(env_texts, "e", entry.env, o)) return;
  if (!SplitAll(header_texts, "H", entry.headers, o)) return;

  auto json = base::json::WriteRecord(entry);
  if (!json) return Complain(o, json.error().What());
  Store(s, rest[0], *json, scope, o);
}

void AddJSON(const Session& s, std::span<const std::string> args, Outcome& o) {
  std::string scope = "user";
  FlagSet fs("mcp add-json");
  fs.String("s", &scope, std::string(kScopeHelp));
  fs.String("scope", &scope, std::string(kScopeHelp));
  if (!ParseFlags(fs, args, "Usage: zedod mcp add-json [flags] <name> <jsonObject>\n", o)) {
    return;
  }
  const auto& rest = fs.Args();
  if (rest.size() < 2) return Complain(o, "zedod mcp add-json <name> <jsonObject>");
  auto parsed = base::json::Parse(rest[1]);
  if (!parsed) return Complain(o, "invalid JSON: " + parsed.error().What());
  if (!parsed->is_object()) {
    return Complain(
        o, "invalid JSON: not a JSON object (got " + std::string(parsed->type_name()) + ")");
  }
  Store(s, rest[0], rest[1], scope, o);
}

void Remove(const Session& s, std::span<const std::string> args, Outcome& o) {
  std::string scope;
  constexpr std::string_view kHelp = "scope (user|project|local); empty searches all scopes";
  FlagSet fs("mcp remove");
  fs.String("s", &scope, std::string(kHelp));
  fs.String("scope", &scope, std::string(kHelp));
  if (!ParseFlags(fs, args, "Usage: zedod mcp remove [flags] <name>\n", o)) return;
  const auto& rest = fs.Args();
  if (rest.empty()) return Complain(o, "zedod mcp remove <name>");
  const std::string& name = rest[0];
  std::vector<std::string> scopes = {scope};
  if (scope.empty()) scopes = {"local", "project", "user"};
  // A file that cannot be read may hold the server too: while one cannot,
  // nothing is removed from the others either.
  std::vector<base::Error> failures;
  for (const auto& sc : scopes) {
    if (auto st = CheckScopeReadable(s, sc); !st) failures.push_back(st.error());
  }
  if (!failures.empty()) {
    for (const base::Error& err : failures) {
      Complain(o, platform::termui::SanitizeLine(err.What()));
    }
    return;
  }
  std::string hits;
  for (const auto& sc : scopes) {
    auto existed = pluginio::SetMCPServerInSettings(s.env, name, std::nullopt, sc, s.cwd);
    if (!existed) {
      // A file that could not be read, or a write that failed, may still
      // hold the server: never "not found".
      failures.push_back(existed.error());
    } else if (*existed) {
      hits += (hits.empty() ? "" : ", ") + sc;
    }
  }
  // The project's own files are the project's scope too: what `list` shows
  // from them can be removed.
  if (scope.empty() || scope == "project") {
    auto files = RemoveFromProjectFiles(s, name);
    if (!files) failures.push_back(files.error());
    for (const std::string& path : files.value_or(std::vector<std::string>{})) {
      hits += (hits.empty() ? "" : ", ") + path;
    }
  }
  if (!hits.empty()) {
    o.out += "Removed MCP server " + base::Quote(name) + " from " +
             platform::termui::SanitizeLine(hits) + "\n";
  }
  for (const base::Error& err : failures) Complain(o, platform::termui::SanitizeLine(err.What()));
  if (hits.empty() && failures.empty()) {
    Complain(o, "server " + base::Quote(name) + " not found");
  }
}

void ResetProjectChoices(const Session& s, Outcome& o) {
  auto names = pluginio::ClearMCPServersInSettings(s.env, "project", s.cwd);
  if (!names) return Complain(o, names.error().What());
  if (names->empty()) {
    o.out += "(no project-scope MCP servers to reset)\n";
    return;
  }
  o.out += "Cleared " + std::to_string(names->size()) + " project-scope mcpServers\n";
}

}  // namespace zedod::cli::mcpcmd
