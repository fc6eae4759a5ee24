/*
 * Collects a plugin's MCP servers into one map keyed by name. LoadPluginMCPServers starts with the
 * default .mcp.json and then works through the manifest value in order; PutAll lets a later source
 * replace an earlier server of the same name. Files go through ReadServerFile and inline objects
 * through DecodeServerObject. A manifest entry of the wrong shape becomes a warning, and the other
 * entries still count.
 */
#include "plugin/load_mcp.h"

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "plugin/decode.h"
#include "plugin/load.h"
#include "plugin/plugin_files.h"

namespace zedod::plugin {
namespace {

using mcp::serverconfig::ServerMap;

// The servers of one MCP file; none when it cannot be read or parsed.
ServerMap ReadServerFile(std::string_view plugin_dir, const std::string& path) {
  // Unreadable, unparsable and empty files look alike to the caller: an empty map. AddPathSpec
  // turns that into a warning, while the default .mcp.json is passed over silently.
  auto bytes = ReadPluginFile(plugin_dir, path);
  if (!bytes) return {};
  auto parsed = mcp::serverconfig::ParseConfig(*bytes);
  if (!parsed || !parsed->servers) return {};
  if (parsed->flat) {
    base::log::Info("loaded flat-form .mcp.json",
                    {{"path", path}, {"servers", parsed->servers->size()}});
  }
  return std::move(*parsed->servers);
}

// {name: entry}: every member must decode as an entry; nullopt otherwise.
std::optional<ServerMap> DecodeServerObject(std::string_view raw) {
  auto doc = base::json::Parse(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  ServerMap out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto entry = mcp::serverconfig::ReadEntry(it.value());
    if (!entry) return std::nullopt;
    out[it.key()] = std::move(*entry);
  }
  return out;
}

void PutAll(ServerMap& into, ServerMap from) {
  for (auto& [name, entry] : from) into[name] = std::move(entry);
}

void AddPathSpec(std::string_view plugin_dir, std::string_view raw, ServerMap& servers,
                 std::vector<std::string>& warnings) {
  std::string spec;
  if (!decode::String(&raw, "mcpServers", spec)) return;
  const std::string lower = base::ToLowerASCII(spec);
  // Matched on the lower-case copy, so bundle.MCPB is caught too, while the warning quotes the
  // manifest's spelling. This comes before the path check, so a bundle gets this warning wherever
  // it lies.
  if (lower.ends_with(".mcpb") || lower.ends_with(".dxt")) {
    warnings.push_back("manifest mcpServers references bundle '" + spec +
                       "'; .mcpb / .dxt bundles are not supported by Zedod and the entry was "
                       "skipped");
    return;
  }
  std::optional<std::string> path;
  // An empty name has to be stopped here, because ValidatePathWithinBase would accept it and
  // return the plugin folder itself.
  if (!spec.empty()) {
    if (auto inside = ValidatePathWithinBase(plugin_dir, spec)) path = std::move(*inside);
  }
  if (!path) {
    warnings.push_back("manifest mcpServers references path '" + spec +
                       "' which is outside the plugin directory; the entry was skipped");
    return;
  }
  ServerMap found = ReadServerFile(plugin_dir, *path);
  if (found.empty()) {
    warnings.push_back("manifest mcpServers references '" + spec +
                       "' but no usable mcpServers map was found there");
    return;
  }
  PutAll(servers, std::move(found));
}

}  // namespace

void LoadPluginMCPServers(env::FileSystem& fs, std::string_view plugin_dir,
                          const base::json::RawJson& manifest_servers,
                          std::optional<ServerMap>& servers, std::vector<std::string>& warnings) {
  ServerMap map;
  const std::string default_file = base::path::Join(plugin_dir, ".mcp.json");
  // The existence test comes first, so a plugin without this file gets no warning.
  if (fs.Stat(default_file)) {
    if (auto inside = ValidatePathWithinBase(plugin_dir, ".mcp.json"); !inside) {
      warnings.push_back(fmt::format(".mcp.json skipped: {}", inside.error().What()));
    } else {
      map = ReadServerFile(plugin_dir, default_file);
    }
  }

  if (!manifest_servers.empty()) {
    const std::string_view raw = manifest_servers.text;
    const std::string_view kind = decode::KindOf(raw);
    std::optional<ServerMap> object;
    if (kind == "string") {
      AddPathSpec(plugin_dir, raw, map, warnings);
    } else if (kind == "object" && (object = DecodeServerObject(raw))) {
      PutAll(map, std::move(*object));
    } else if (kind == "array") {
      auto elements = base::json::ArrayElements(raw);
      for (std::string_view element : elements ? *elements : std::vector<std::string_view>{}) {
        std::optional<ServerMap> named;
        if (decode::KindOf(element) == "string") {
          AddPathSpec(plugin_dir, element, map, warnings);
        } else if (decode::KindOf(element) == "object" && (named = DecodeServerObject(element)) &&
                   !named->empty()) {
          PutAll(map, std::move(*named));
        } else {
          warnings.push_back(
              "manifest mcpServers array entry has unsupported shape; expected path string or "
              "{name: entry} object");
        }
      }
    } else {
      warnings.push_back(
          "manifest mcpServers has unsupported shape; expected string path, {name: entry} "
          "object, or array of those");
    }
  }

  // An empty map becomes an empty optional, so callers can test servers alone. Whatever it held
  // before the call is dropped either way.
  if (map.empty()) {
    servers.reset();
  } else {
    servers = std::move(map);
  }
}

}  // namespace zedod::plugin
