/*
 * Finds, reads and combines MCP server definitions. WalkUpToProjectRoot lists folders from the
 * innermost outwards, and LoadProjectMCP goes through that list backwards, so that plain map
 * assignment lets the later, deeper definition win. MergeFromSettings uses the same assignment to
 * put the settings on top. The two treat errors differently: a bad project file ends the load,
 * while a bad settings entry is recorded and skipped.
 */
#include "cli/mcpio/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "platform/os/bounded_read.h"

namespace zedod::cli::mcpio {
namespace fs = std::filesystem;
using base::Error;
using base::Fail;

namespace {

// Accepts a folder or a regular file, as a linked work tree has a .git file. A status error counts
// as no .git, so the walk goes on upwards.
bool HasGit(const fs::path& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(dir / ".git", ec);  // follows links
  return !ec && (fs::is_directory(st) || fs::is_regular_file(st));
}

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const fs::path& path) {
  auto bytes = platform::os::ReadRegularFile(path.string(), platform::os::kMaxSettingsFileBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a missing file becomes nullopt; other failures stay errors, so a file that is there but
  // unreadable is not silently ignored.
  if (base::Is(bytes.error(), platform::os::kErrNoSuchFile)) return std::optional<std::string>();
  return Fail(bytes.error());
}

std::string QuotedName(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

}  // namespace

std::vector<std::string> WalkUpToProjectRoot(std::string_view cwd) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(cwd), ec);
  if (ec) dir = fs::path(cwd);
  dir = dir.lexically_normal();
  // "/a/b/" has an empty last part, and its parent is "/a/b", so without this step the folder
  // would be listed twice. The first test leaves "/" alone.
  if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
  std::vector<std::string> out;
  while (true) {
    out.push_back(dir.string());
    if (HasGit(dir)) break;
    fs::path parent = dir.parent_path();
    // The file-system root is its own parent, and a relative path runs out into an empty one;
    // either ends the walk.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return out;
}

base::Result<std::optional<MCPConfig>> LoadProjectMCP(std::string_view cwd) {
  std::vector<std::string> dirs = WalkUpToProjectRoot(cwd);
  MCPConfig cfg;
  bool any = false;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    for (const char* rel : {".mcp.json", ".zedod/mcp.json", ".ziruva/mcp.json"}) {
      const fs::path path = fs::path(*it) / rel;
      auto bytes = ReadIfExists(path);
      if (!bytes) return Fail(base::Wrap(bytes.error(), "read mcp config " + path.string()));
      if (!*bytes) continue;
      auto parsed = mcp::serverconfig::ParseConfig(**bytes);
      if (!parsed) return Fail(base::Wrap(parsed.error(), "parse mcp config " + path.string()));
      // Set before the servers check, so a file holding {"mcpServers":null} still yields a config,
      // though one without servers.
      any = true;
      if (!parsed->servers) continue;
      if (parsed->flat) {
        base::log::Info("loaded flat-form mcp.json",
                        {{"path", path.string()}, {"servers", parsed->servers->size()}});
      }
      if (!cfg.servers) cfg.servers.emplace();
      for (auto& [name, entry] : *parsed->servers) {
        entry.origin = path.string();
        (*cfg.servers)[name] = std::move(entry);
      }
    }
  }
  if (!any) return std::optional<MCPConfig>();
  return std::optional<MCPConfig>(std::move(cfg));
}

MergeResult MergeFromSettings(std::optional<MCPConfig> config,
                              const std::map<std::string, base::json::RawJson>& settings,
                              std::string_view origin) {
  MergeResult out;
  // Returns before a config is created, so an absent config stays absent.
  if (settings.empty()) {
    out.config = std::move(config);
    return out;
  }
  out.config = config ? std::move(*config) : MCPConfig{};
  if (!out.config->servers) out.config->servers.emplace();
  for (const auto& [name, raw] : settings) {
    // Entries are parsed one at a time, so a bad one does not lose the others. It also leaves a
    // project server of the same name in place.
    auto entry = mcp::serverconfig::ParseEntry(raw.text);
    if (!entry) {
      out.errors.push_back(
          base::Wrap(entry.error(), "settings.mcpServers[" + QuotedName(name) + "]"));
      continue;
    }
    // Set after parsing, so a scope written in the settings JSON cannot replace it.
    entry->scope = std::string(kScopeUser);
    entry->origin = std::string(origin);
    (*out.config->servers)[name] = std::move(*entry);
  }
  return out;
}

}  // namespace zedod::cli::mcpio
