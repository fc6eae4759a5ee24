// The records of plugins and marketplaces: the plugin manifest (plugin.json),
// plugin ids, plugin sources as a marketplace lists them, the marketplace
// manifest (marketplace.json), marketplace sources, and the built-in plugin
// list; with the two readers that find and decode a manifest in a folder.
//
// Read by loading, validation, the dependency closure, the installer and the
// registries. Pure values and file reads through env::FileSystem; any thread.
//
// JSON is read as the system reads records: keys matched exactly first, then
// ignoring case; unknown keys ignored; nesting up to 10,000 levels. The
// component fields keep their value's raw text as written, so a deep or odd
// value there never has to be built, and an explicit null counts as present.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "env/file_system.h"

namespace zedod::plugin {

// A plugin's author, or a marketplace's owner. In JSON an object with these
// keys or a bare string taken as the name.
struct Author {
  std::string name;
  std::string email;
  std::string url;
  friend bool operator==(const Author&, const Author&) = default;
};

struct UserConfigField {
  std::string type;  // "string", "number", "boolean" or "email"; not checked here
  std::string title;
  std::string description;
  base::json::RawJson default_value;  // "default"; empty when absent
  bool required = false;
  bool sensitive = false;
};

struct Manifest {
  std::string name;
  std::string version;
  std::string description;
  std::optional<Author> author;
  std::vector<std::string> dependencies;               // "name@marketplace" or a bare name
  std::map<std::string, UserConfigField> user_config;  // "userConfig"
  // Component fields: the raw JSON text of the value; empty when absent.
  base::json::RawJson commands;
  base::json::RawJson agents;
  base::json::RawJson skills;
  base::json::RawJson hooks;
  base::json::RawJson mcp_servers;    // "mcpServers"
  base::json::RawJson output_styles;  // "outputStyles"
  base::json::RawJson status_line;    // "statusLine"
  base::json::RawJson themes;
  base::json::RawJson channels;
  std::optional<bool> sandbox;
  std::vector<std::string> requires_dotfiles;  // "requires_dotfiles"

  // `sandbox`, or true when absent.
  bool SandboxEnabled() const;
  // One fixed text per present field that is accepted but not implemented,
  // in the order outputStyles, statusLine, themes, channels.
  std::vector<std::string> UnsupportedFieldWarnings() const;
};

// Decodes plugin.json bytes. Fails with the decoder's message.
base::Result<Manifest> DecodeManifest(std::string_view bytes);
// Decodes a userConfig object (option key to field).
base::Result<std::map<std::string, UserConfigField>> DecodeUserConfig(std::string_view raw);

// The manifest of the plugin folder `dir`: the first readable of
// .zedod-plugin/plugin.json, .ziruva-plugin/plugin.json and plugin.json. An
// empty name becomes `default_name`; no manifest at all gives one holding
// only that name. A file that does not decode fails ("parse manifest
// <path>: <cause>") without looking further.
base::Result<Manifest> LoadManifest(env::FileSystem& fs, std::string_view dir,
                                    std::string_view default_name);

// The parts of a plugin id "name@marketplace", split at the first "@"; no
// "@": the whole text is the name.
struct Identifier {
  std::string name;
  std::string marketplace;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};
Identifier ParseIdentifier(std::string_view id);
// "name@marketplace", or the bare name when the marketplace is empty.
std::string FormatIdentifier(std::string_view name, std::string_view marketplace);
// The id as a data-folder name: "/" becomes "-", "@" becomes "--".
std::string SanitizeID(std::string_view id);

// The marketplace word reserved for built-in plugins.
inline constexpr std::string_view kBuiltinMarketplace = "builtin";

// Source types after reading.
inline constexpr std::string_view kSourceGit = "git";
inline constexpr std::string_view kSourceGitHub = "github";
inline constexpr std::string_view kSourceDirectory = "directory";
inline constexpr std::string_view kSourceGitSubdir = "git-subdir";
inline constexpr std::string_view kSourceURL = "url";

// Where a marketplace's plugin comes from, when given as an object.
struct TypedSource {
  std::string source;  // "url" reads as "git"
  std::string repo;    // github: "owner/repo"
  std::string url;     // git, git-subdir
  std::string path;    // directory: the folder; git-subdir: the sub-folder
  std::string ref;
  std::string sha;  // carried, not acted upon
  friend bool operator==(const TypedSource&, const TypedSource&) = default;
};

struct PluginSource {
  std::string relative_path;         // a JSON string (null reads as empty)
  std::optional<TypedSource> typed;  // a JSON object
};
// An entry's raw `source`: empty text gives neither part; a string (or null)
// a path relative to the marketplace folder; anything else is decoded as a
// TypedSource, whose decoding error is returned.
base::Result<PluginSource> ParsePluginSource(const base::json::RawJson& raw);

struct MarketplacePluginEntry {
  std::string name;
  base::json::RawJson source;  // raw; empty when absent
  std::string version;
  std::string description;
  std::optional<Author> author;
  std::string category;
  std::vector<std::string> tags;
};

struct MarketplaceManifest {
  std::string name;
  std::optional<Author> owner;
  std::vector<MarketplacePluginEntry> plugins;
  // Read and kept; dependency resolution does not consult it.
  std::vector<std::string> allow_cross_marketplace_dependencies_on;
};

base::Result<MarketplaceManifest> DecodeMarketplaceManifest(std::string_view bytes);
// A `plugins` value: a list of entries.
base::Result<std::vector<MarketplacePluginEntry>> DecodePluginEntries(std::string_view raw);

// The first readable marketplace.json of the three places, decoded; fails
// with "parse marketplace manifest <path>: <cause>", or "no marketplace.json
// found in <dir>" when none can be read.
base::Result<MarketplaceManifest> LoadMarketplaceManifest(env::FileSystem& fs,
                                                          std::string_view dir);

// The three places of a manifest file named `file` in `dir`, in search order.
std::vector<std::string> ManifestPlaces(std::string_view dir, std::string_view file);

// Where a marketplace comes from. Read from JSON as an object taken as is
// ("url" stays "url") or a bare string meaning github with that repo.
struct MarketplaceSource {
  std::string source;
  std::string repo;
  std::string url;
  std::string path;
  std::string ref;
  friend bool operator==(const MarketplaceSource&, const MarketplaceSource&) = default;
};
base::Result<MarketplaceSource> ReadMarketplaceSource(const base::json::Json& value);
base::Result<MarketplaceSource> ParseMarketplaceSource(std::string_view text);
// Always an object: `source`, then the other keys when not empty.
void WriteJSON(base::json::Writer& w, const MarketplaceSource& source);

struct BuiltinPluginDefinition {
  std::string name;
  std::string description;
  std::string version;
  bool default_enabled = false;
};
// A copy of the process-wide built-in list (empty: none is defined).
std::vector<BuiltinPluginDefinition> GetBuiltinPlugins();

}  // namespace zedod::plugin
