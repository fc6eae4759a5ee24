// list and get: the servers a session in the working folder would see from
// files, the project's MCP files merged with every settings file's entries.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/mcpcmd/commands.h"
#include "cli/mcpio/load.h"
#include "config/load.h"
#include "config/settings_read.h"
#include "permission/types.h"
#include "platform/termui/text.h"

namespace zedod::cli::mcpcmd {
namespace {

using mcp::serverconfig::MCPConfig;
using mcp::serverconfig::MCPServerEntry;
using platform::termui::SanitizeLine;

// The servers a session would see, or why the files cannot show them.
struct MergedView {
  std::optional<MCPConfig> config;
  // One line per file that exists but cannot be read or parsed, naming it.
  std::vector<std::string> problems;
};

// The scope of a settings file: "local", "project" or "user".
std::string ScopeOfSource(std::string_view source) {
  if (source == permission::kLocalSettings) return "local";
  if (source == permission::kProjectSettings) return "project";
  return std::string(mcpio::kScopeUser);
}

// The `mcpServers` entries of every settings file, a later file's entry
// replacing an earlier one of the same name (and its scope in `scopes`). A
// blank file holds none.
std::map<std::string, base::json::RawJson> SettingsServers(
    const Session& s, std::vector<std::string>& problems,
    std::map<std::string, std::string>& scopes) {
  std::map<std::string, base::json::RawJson> servers;
  for (const auto& source : config::DiscoverSources(s.env, s.cwd)) {
    auto text = config::ReadSettingsFile(source.path);
    if (!text) {
      if (!config::IsMissingSettingsFile(text.error())) problems.push_back(text.error().What());
      continue;
    }
    if (base::TrimSpace(*text).empty()) continue;
    auto parsed = config::Parse(*text);
    if (!parsed) {
      problems.push_back(source.path + ": " + parsed.error().What());
      continue;
    }
    for (auto& [name, raw] : parsed->mcp_servers) {
      servers[name] = std::move(raw);
      scopes[name] = ScopeOfSource(source.source);
    }
  }
  return servers;
}

// A view built over a file that could not be read would show servers as
// missing that are not: the caller reports the problems instead.
MergedView LoadMerged(const Session& s) {
  MergedView view;
  if (!s.cwd.empty()) {
    auto loaded = mcpio::LoadProjectMCP(s.cwd);
    if (loaded) {
      view.config = std::move(*loaded);
    } else {
      view.problems.push_back(loaded.error().What());
    }
  }
  // The project's own files are the project's scope too.
  if (view.config && view.config->servers) {
    for (auto& [name, entry] : *view.config->servers) entry.scope = "project";
  }
  std::map<std::string, std::string> scopes;
  auto settings = SettingsServers(s, view.problems, scopes);
  if (!settings.empty()) {
    view.config = mcpio::MergeFromSettings(std::move(view.config), settings).config;
    // Each settings entry is named by the file it came from.
    for (const auto& [name, scope] : scopes) {
      auto it = view.config->servers->find(name);
      // An entry that did not decode left the project's own in place.
      if (it != view.config->servers->end() && it->second.scope == mcpio::kScopeUser) {
        it->second.scope = scope;
      }
    }
  }
  return view;
}

// Complains about each problem of the view; answers whether there was one.
bool ComplainAboutFiles(const MergedView& view, Outcome& o) {
  for (const std::string& problem : view.problems) Complain(o, SanitizeLine(problem));
  return !view.problems.empty();
}

std::string Transport(const MCPServerEntry& e) {
  if (e.type == "stdio" || (e.type.empty() && !e.command.empty())) return "stdio: " + e.command;
  if (e.type == "sse") return "sse: " + e.url;
  if (e.type == "http" || (e.type.empty() && !e.url.empty())) return "http: " + e.url;
  return "(no transport)";
}

// Names whose values are credentials: any holding "auth", "token", "key" or
// "secret", in any letter case.
bool IsSensitiveName(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  for (std::string_view part : {"auth", "token", "key", "secret"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

void Mask(std::map<std::string, std::string>& values) {
  for (auto& [name, value] : values) {
    if (IsSensitiveName(name)) value = "***";
  }
}

}  // namespace

void List(const Session& s, Outcome& o) {
  const MergedView view = LoadMerged(s);
  if (ComplainAboutFiles(view, o)) return;
  const std::optional<MCPConfig>& merged = view.config;
  if (!merged || !merged->servers || merged->servers->empty()) {
    o.out += "(no MCP servers configured)\n";
    return;
  }
  for (const auto& [name, entry] : *merged->servers) {
    o.out += SanitizeLine(name) + "\t[" +
             SanitizeLine(entry.scope.empty() ? "(unknown)" : entry.scope) + "]\t" +
             SanitizeLine(Transport(entry)) + "\n";
  }
}

void Get(const Session& s, std::span<const std::string> args, Outcome& o) {
  if (args.empty()) return Complain(o, "zedod mcp get <name>");
  const std::string& name = args[0];
  const MergedView view = LoadMerged(s);
  if (ComplainAboutFiles(view, o)) return;
  const std::optional<MCPConfig>& merged = view.config;
  const MCPServerEntry* found = nullptr;
  if (merged && merged->servers) {
    if (auto it = merged->servers->find(name); it != merged->servers->end()) found = &it->second;
  }
  if (found == nullptr) return Complain(o, "server " + base::Quote(name) + " not found");
  MCPServerEntry shown = *found;
  Mask(shown.headers);
  Mask(shown.env);
  base::json::Writer w;
  mcp::serverconfig::WriteJSON(w, shown);
  auto compact = std::move(w).Finish();
  if (!compact) return Complain(o, compact.error().What());
  o.out += base::json::Indent(*compact) + "\n";
}

}  // namespace zedod::cli::mcpcmd
