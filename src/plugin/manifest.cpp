/*
 * Turns the JSON text of plugin and marketplace manifests into plain records, and converts plugin
 * ids and source descriptions between text and structs. Both loaders walk the same ordered
 * candidate paths and hand the first file that reads to a decoder; when none reads, one builds a
 * bare manifest and the other fails. The decoders split an object into its members, then fill the
 * fields in a fixed order, and the first failure ends the decode, so a caller gets a whole record
 * or one error. Component fields and an entry's source stay raw text, the latter interpreted by
 * ParsePluginSource. The one piece of shared state is the built-in list, guarded by a mutex.
 */
#include "plugin/manifest.h"

#include <mutex>

#include "base/path.h"
#include "plugin/decode.h"

namespace zedod::plugin {
namespace {

// The key serves only to build error paths: a bad title under the option "token" is reported at
// "userConfig.token.title". A null value gives a default field, so the option still appears in the
// map DecodeUserConfig builds.
base::Result<UserConfigField> DecodeUserConfigField(std::string_view raw, const std::string& key) {
  UserConfigField field;
  if (decode::IsNull(raw)) return field;
  const std::string path = "userConfig." + key;
  // Tested before decode::Object, which is given only the type name, so that the message can carry
  // the option's path.
  if (decode::KindOf(raw) != "object") {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}",
                                   decode::KindOf(raw), path, "UserConfigField"));
  }
  auto m = decode::Object(raw, "UserConfigField");
  if (!m) return base::Fail(m.error());
  if (auto st = decode::String(decode::Find(*m, "type"), path + ".type", field.type); !st) {
    return base::Fail(st.error());
  }
  if (auto st = decode::String(decode::Find(*m, "title"), path + ".title", field.title); !st) {
    return base::Fail(st.error());
  }
  if (auto st =
          decode::String(decode::Find(*m, "description"), path + ".description", field.description);
      !st) {
    return base::Fail(st.error());
  }
  // Kept as raw text and not compared with field.type, so a default whose kind disagrees with the
  // declared type still decodes.
  decode::Raw(decode::Find(*m, "default"), field.default_value);
  if (auto st = decode::Bool(decode::Find(*m, "required"), path + ".required", field.required);
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = decode::Bool(decode::Find(*m, "sensitive"), path + ".sensitive", field.sensitive);
      !st) {
    return base::Fail(st.error());
  }
  return field;
}

// Each step runs only while st is good, so the error returned is that of the first bad field. The
// paths in messages are fixed texts and do not tell which entry of the list failed. The caller has
// already ruled out kinds other than object and null.
base::Result<MarketplacePluginEntry> DecodePluginEntry(std::string_view raw) {
  MarketplacePluginEntry e;
  if (decode::IsNull(raw)) return e;
  auto m = decode::Object(raw, "MarketplacePluginEntry");
  if (!m) return base::Fail(m.error());
  base::Status st = decode::String(decode::Find(*m, "name"), "plugins.name", e.name);
  decode::Raw(decode::Find(*m, "source"), e.source);
  if (st) st = decode::String(decode::Find(*m, "version"), "plugins.version", e.version);
  if (st) {
    st = decode::String(decode::Find(*m, "description"), "plugins.description", e.description);
  }
  if (st) st = decode::AuthorValue(decode::Find(*m, "author"), "plugins.author", e.author);
  if (st) st = decode::String(decode::Find(*m, "category"), "plugins.category", e.category);
  if (st) st = decode::StringList(decode::Find(*m, "tags"), "plugins.tags", e.tags);
  if (!st) return base::Fail(st.error());
  return e;
}

// BuiltinList hands out a reference, so this lock has to be held for as long as that reference is
// used, not just during the call.
std::mutex builtin_mu;
std::vector<BuiltinPluginDefinition>& BuiltinList() {
  static std::vector<BuiltinPluginDefinition> list;
  return list;
}

}  // namespace

bool Manifest::SandboxEnabled() const { return sandbox.value_or(true); }

// Tests only whether raw text is present, so an empty value such as "themes": [] still gives its
// warning.
std::vector<std::string> Manifest::UnsupportedFieldWarnings() const {
  std::vector<std::string> out;
  if (!output_styles.empty()) {
    out.emplace_back(
        "manifest declares 'outputStyles' which Zedod does not implement; the plugin will load "
        "but custom output styles will not apply");
  }
  if (!status_line.empty()) {
    out.emplace_back(
        "manifest declares 'statusLine' which Zedod does not implement; the plugin will load but "
        "the status line will not change");
  }
  if (!themes.empty()) {
    out.emplace_back(
        "manifest declares 'themes' which Zedod does not implement; the plugin will load but "
        "theme contributions will not apply");
  }
  if (!channels.empty()) {
    out.emplace_back(
        "manifest declares 'channels' which Zedod does not implement; the plugin will load but "
        "per-channel userConfig overlays will not apply");
  }
  return out;
}

// An absent or empty name is accepted here; LoadManifest is what fills it in.
base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto m = decode::Object(bytes, "plugin.Manifest");
  if (!m) return base::Fail(m.error());
  Manifest out;
  auto f = [&](std::string_view key) { return decode::Find(*m, key); };
  base::Status st = decode::String(f("name"), "name", out.name);
  if (st) st = decode::String(f("version"), "version", out.version);
  if (st) st = decode::String(f("description"), "description", out.description);
  if (st) st = decode::AuthorValue(f("author"), "author", out.author);
  if (st) st = decode::StringList(f("dependencies"), "dependencies", out.dependencies);
  if (st) {
    // An absent key leaves the map empty, the same result as an explicit null. DecodeUserConfig
    // returns a Result instead of a Status, so its error leaves directly and does not pass through
    // st.
    if (const std::string_view* raw = f("userConfig")) {
      auto config = DecodeUserConfig(*raw);
      if (!config) return base::Fail(config.error());
      out.user_config = std::move(*config);
    }
  }
  if (st) st = decode::OptionalBool(f("sandbox"), "sandbox", out.sandbox);
  if (st) {
    st = decode::StringList(f("requires_dotfiles"), "requires_dotfiles", out.requires_dotfiles);
  }
  // The last look at st: a field whose decoding can fail belongs above this line, or its error
  // would be lost.
  if (!st) return base::Fail(st.error());
  // From here on the values are stored without a check of their kind, so "commands": 5 does not
  // fail the manifest; whoever interprets the field has to deal with it.
  decode::Raw(f("commands"), out.commands);
  decode::Raw(f("agents"), out.agents);
  decode::Raw(f("skills"), out.skills);
  decode::Raw(f("hooks"), out.hooks);
  decode::Raw(f("mcpServers"), out.mcp_servers);
  decode::Raw(f("outputStyles"), out.output_styles);
  decode::Raw(f("statusLine"), out.status_line);
  decode::Raw(f("themes"), out.themes);
  decode::Raw(f("channels"), out.channels);
  return out;
}

// One option that does not decode fails the whole map; no partial result is returned.
base::Result<std::map<std::string, UserConfigField>> DecodeUserConfig(std::string_view raw) {
  std::map<std::string, UserConfigField> out;
  if (decode::IsNull(raw)) return out;
  if (decode::KindOf(raw) != "object") {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal {} into field \"userConfig\" of type map[string]UserConfigField",
        decode::KindOf(raw)));
  }
  auto m = decode::Object(raw, "map[string]UserConfigField");
  if (!m) return base::Fail(m.error());
  for (const auto& [key, value] : *m) {
    auto field = DecodeUserConfigField(value, key);
    if (!field) return base::Fail(field.error());
    out[key] = std::move(*field);
  }
  return out;
}

// The order is the precedence for both loaders. For "/p" and "plugin.json" it is
// /p/.zedod-plugin/plugin.json, /p/.ziruva-plugin/plugin.json, /p/plugin.json.
std::vector<std::string> ManifestPlaces(std::string_view dir, std::string_view file) {
  return {base::path::Join(dir, ".zedod-plugin", file),
          base::path::Join(dir, ".ziruva-plugin", file), base::path::Join(dir, file)};
}

base::Result<Manifest> LoadManifest(env::FileSystem& fs, std::string_view dir,
                                    std::string_view default_name) {
  for (const std::string& path : ManifestPlaces(dir, "plugin.json")) {
    auto bytes = fs.ReadFile(path);
    // Any read failure moves on to the next place, not just a missing file, and the read error
    // itself is dropped.
    if (!bytes) continue;
    auto manifest = DecodeManifest(*bytes);
    if (!manifest) return base::Fail(base::Wrap(manifest.error(), "parse manifest " + path));
    if (manifest->name.empty()) manifest->name = std::string(default_name);
    return manifest;
  }
  // With sandbox left unset, a plugin without a manifest reports SandboxEnabled() as true.
  Manifest bare;
  bare.name = std::string(default_name);
  return bare;
}

// "a@b@c" gives "a" and "b@c", and "@m" gives an empty name. "a@" and "a" parse alike, so the
// trailing "@" does not come back from FormatIdentifier.
Identifier ParseIdentifier(std::string_view id) {
  const std::size_t at = id.find('@');
  if (at == std::string_view::npos) return {std::string(id), ""};
  return {std::string(id.substr(0, at)), std::string(id.substr(at + 1))};
}

// ParseIdentifier undoes this only when the name holds no "@": "a@b" with "m" gives "a@b@m", which
// parses as "a" and "b@m".
std::string FormatIdentifier(std::string_view name, std::string_view marketplace) {
  if (marketplace.empty()) return std::string(name);
  std::string id(name);
  id += '@';
  id += marketplace;
  return id;
}

// "a/b@m" becomes "a-b--m". The mapping is one-way, since a "-" already in the id is copied as it
// is, like every other character.
std::string SanitizeID(std::string_view id) {
  std::string out;
  // Only "@" lengthens the text, by one character each, so the spare two cover ids with up to two
  // of them without growing.
  out.reserve(id.size() + 2);
  for (char c : id) {
    if (c == '/') {
      out += '-';
    } else if (c == '@') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<PluginSource> ParsePluginSource(const base::json::RawJson& raw) {
  PluginSource out;
  if (raw.empty()) return out;
  const std::string_view kind = decode::KindOf(raw.text);
  if (kind == "string" || kind == "null") {
    // decode::String takes a pointer, as decode::Find returns, so the view needs a named local to
    // point to.
    const std::string_view text = raw.text;
    if (auto st = decode::String(&text, "source", out.relative_path); !st) {
      return base::Fail(st.error());
    }
    return out;
  }
  if (kind != "object") {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go value of type TypedSource", kind));
  }
  auto m = decode::Object(raw.text, "TypedSource");
  if (!m) return base::Fail(m.error());
  TypedSource t;
  auto f = [&](std::string_view key) { return decode::Find(*m, key); };
  base::Status st = decode::String(f("source"), "source", t.source);
  if (st) st = decode::String(f("repo"), "repo", t.repo);
  if (st) st = decode::String(f("url"), "url", t.url);
  if (st) st = decode::String(f("path"), "path", t.path);
  if (st) st = decode::String(f("ref"), "ref", t.ref);
  if (st) st = decode::String(f("sha"), "sha", t.sha);
  if (!st) return base::Fail(st.error());
  // Later code then has one word to compare for git sources: {"source":"url","url":"u"} ends up as
  // "git" with url "u". The match is exact, and whether the fields a type needs are present is not
  // checked here.
  if (t.source == kSourceURL) t.source = std::string(kSourceGit);
  out.typed = std::move(t);
  return out;
}

// Entries keep the order of the list, and repeated names are kept too. One bad entry fails the
// whole list.
base::Result<std::vector<MarketplacePluginEntry>> DecodePluginEntries(std::string_view raw) {
  std::vector<MarketplacePluginEntry> out;
  if (decode::IsNull(raw)) return out;
  if (decode::KindOf(raw) != "array") {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal {} into field \"plugins\" of type []MarketplacePluginEntry",
        decode::KindOf(raw)));
  }
  auto elements = base::json::ArrayElements(raw);
  if (!elements) return base::Fail(elements.error());
  out.reserve(elements->size());
  for (std::string_view e : *elements) {
    // Null passes and becomes a blank entry, so the result has as many entries as the array has
    // elements.
    if (!decode::IsNull(e) && decode::KindOf(e) != "object") {
      return base::Fail(base::Errorf(
          "json: cannot unmarshal {} into field \"plugins\" of type MarketplacePluginEntry",
          decode::KindOf(e)));
    }
    auto entry = DecodePluginEntry(e);
    if (!entry) return base::Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// Unlike a plugin's, an empty marketplace name is not replaced by a default, here or in
// LoadMarketplaceManifest.
base::Result<MarketplaceManifest> DecodeMarketplaceManifest(std::string_view bytes) {
  auto m = decode::Object(bytes, "plugin.MarketplaceManifest");
  if (!m) return base::Fail(m.error());
  MarketplaceManifest out;
  auto f = [&](std::string_view key) { return decode::Find(*m, key); };
  base::Status st = decode::String(f("name"), "name", out.name);
  if (st) st = decode::AuthorValue(f("owner"), "owner", out.owner);
  if (st) {
    if (const std::string_view* raw = f("plugins")) {
      auto entries = DecodePluginEntries(*raw);
      if (!entries) return base::Fail(entries.error());
      out.plugins = std::move(*entries);
    }
  }
  if (st) {
    st = decode::StringList(f("allowCrossMarketplaceDependenciesOn"),
                            "allowCrossMarketplaceDependenciesOn",
                            out.allow_cross_marketplace_dependencies_on);
  }
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<MarketplaceManifest> LoadMarketplaceManifest(env::FileSystem& fs,
                                                          std::string_view dir) {
  for (const std::string& path : ManifestPlaces(dir, "marketplace.json")) {
    auto bytes = fs.ReadFile(path);
    if (!bytes) continue;
    auto manifest = DecodeMarketplaceManifest(*bytes);
    if (!manifest) {
      return base::Fail(base::Wrap(manifest.error(), "parse marketplace manifest " + path));
    }
    return manifest;
  }
  // Also reached when files exist but cannot be read, since the loop drops read errors.
  return base::Fail(base::Errorf("no marketplace.json found in {}", dir));
}

base::Result<MarketplaceSource> ReadMarketplaceSource(const base::json::Json& value) {
  MarketplaceSource out;
  if (value.is_string()) {
    // The text is not checked for an "owner/repo" form: "acme/tools" gives source "github" and
    // repo "acme/tools", and so would any other string become the repo.
    out.source = std::string(kSourceGitHub);
    out.repo = value.get<std::string>();
    return out;
  }
  if (value.is_null()) return out;
  if (!value.is_object()) {
    // Strings, null and objects have returned or been let through by now, so what is neither array
    // nor boolean is called a number.
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go value of type "
                     "MarketplaceSource",
                     value.is_array()     ? "array"
                     : value.is_boolean() ? "bool"
                                          : "number"));
  }
  // The reader writes straight into out and reports only at Done(), so out may be partly filled
  // until st has been checked; on failure it is discarded.
  auto st = base::json::RecordReader(value)
                .Str("source", out.source)
                .Str("repo", out.repo)
                .Str("url", out.url)
                .Str("path", out.path)
                .Str("ref", out.ref)
                .Done();
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<MarketplaceSource> ParseMarketplaceSource(std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Fail(value.error());
  return ReadMarketplaceSource(*value);
}

// A source read from the bare string "acme/tools" is written in the long form,
// {"source":"github","repo":"acme/tools"}. Leaving out empty keys loses nothing, since absent ones
// read back as empty.
void WriteJSON(base::json::Writer& w, const MarketplaceSource& source) {
  w.BeginObject();
  w.Key("source").String(source.source);
  w.StringIfNotEmpty("repo", source.repo);
  w.StringIfNotEmpty("url", source.url);
  w.StringIfNotEmpty("path", source.path);
  w.StringIfNotEmpty("ref", source.ref);
  w.EndObject();
}

// The returned copy is made before the lock is released, so callers can walk it without holding
// the mutex.
std::vector<BuiltinPluginDefinition> GetBuiltinPlugins() {
  std::lock_guard lock(builtin_mu);
  return BuiltinList();
}

}  // namespace zedod::plugin
