/*
 * Turns the files of a plugin folder, or the bytes of one manifest, into a list of findings.
 * ValidatePluginContents finds and reads the files, hands plugin.json to ValidateManifestData and
 * checks markdown, hooks and MCP files itself; ValidateMarketplaceData stands apart and works on
 * bytes alone. Checks append to one vector in a fixed order, so callers can rely on the sequence
 * of groups. A document that does not decode as an object ends its own check with a single
 * finding, while lesser problems let the remaining checks run.
 */
#include "plugin/validate.h"

#include <array>
#include <unordered_set>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "mcp/serverconfig/serverconfig.h"
#include "plugin/decode.h"
#include "plugin/manifest.h"
#include "plugin/policy.h"

namespace zedod::plugin {
namespace {

using Findings = std::vector<ValidationResult>;

void Add(Findings& out, ValidationLevel level, std::string message, std::string_view file) {
  out.push_back({level, std::move(message), std::string(file)});
}

// A member read as a string; anything else reads as empty.
std::string StringOrEmpty(const std::string_view* raw) {
  std::string s;
  if (raw != nullptr && decode::KindOf(*raw) == "string") {
    // A failed decode clears s, so nothing it may have written is taken for a value.
    if (auto st = decode::String(raw, "", s); !st) s.clear();
  }
  return s;
}

// Leaves the decoded text in value for the caller's message. The test is a plain substring search,
// so two dots anywhere in the string count, not only a whole ".." path part.
bool IsTraversal(std::string_view raw, std::string& value) {
  if (decode::KindOf(raw) != "string") return false;
  if (auto st = decode::String(&raw, "", value); !st) return false;
  return value.find("..") != std::string::npos;
}

// Looks at the value itself or one level into an array or object, and never deeper. That lets one
// function serve both path lists and inline definitions: {"a":"../x"} is reported, but a command
// inside the handler lists of inline hooks is not a path and is passed over.
void CheckPaths(Findings& out, std::string_view key, std::string_view raw, std::string_view file) {
  std::string value;
  // Captures value by reference, so each call reports the string IsTraversal decoded last.
  auto report = [&] {
    Add(out, ValidationLevel::kError, std::string(key) + ": path traversal detected in " + value,
        file);
  };
  const std::string_view kind = decode::KindOf(raw);
  if (kind == "string") {
    if (IsTraversal(raw, value)) report();
  } else if (kind == "array") {
    auto elements = base::json::ArrayElements(raw);
    if (!elements) return;
    for (std::string_view e : *elements) {
      if (IsTraversal(e, value)) report();
    }
  } else if (kind == "object") {
    auto members = base::json::ObjectMembers(raw);
    if (!members) return;
    for (const auto& [name, v] : *members) {
      if (IsTraversal(v, value)) report();
    }
  }
}

bool IsKnownOptionType(std::string_view type) {
  return type == "string" || type == "number" || type == "boolean" || type == "email";
}

void CheckMarkdown(Findings& out, env::FileSystem& fs, const std::string& file) {
  auto bytes = fs.ReadFile(file);
  if (!bytes) {
    Add(out, ValidationLevel::kError, "cannot read file", file);
    return;
  }
  std::string_view text = base::TrimSpace(*bytes);
  if (!text.starts_with("---")) return;
  text.remove_prefix(3);
  // Drops the rest of the opening line, so the closing rule must come after a later newline. For
  // "---\nname: x\n---" the text searched is "name: x\n---", which holds one; a file of just "---"
  // leaves nothing to search and is reported.
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
  }
  if (text.find("\n---") == std::string_view::npos) {
    Add(out, ValidationLevel::kWarning, "unterminated YAML frontmatter", file);
  }
}

// The MCP file form: an object with an optional "mcpServers" map of entries.
base::Status DecodeMCPFile(std::string_view bytes) {
  auto members = decode::Object(bytes, "mcp.MCPConfig");
  if (!members) return base::Fail(members.error());
  const std::string_view* servers = decode::Find(*members, "mcpServers");
  // A missing or null map means no servers, and a null entry below is skipped in the same way. The
  // first entry that fails to parse ends the check, so a file gives at most one error.
  if (servers == nullptr || decode::IsNull(*servers)) return base::Ok();
  auto entries = decode::Object(*servers, "map[string]MCPServerEntry");
  if (!entries) return base::Fail(entries.error());
  for (const auto& [name, raw] : *entries) {
    if (decode::IsNull(raw)) continue;
    auto entry = mcp::serverconfig::ParseEntry(raw);
    if (!entry) return base::Fail(entry.error());
  }
  return base::Ok();
}

}  // namespace

std::string_view LevelText(ValidationLevel level) {
  return level == ValidationLevel::kError ? "error" : "warning";
}

std::vector<ValidationResult> ValidateManifestData(std::string_view bytes, std::string_view path) {
  Findings out;
  auto members = decode::Object(bytes, "map[string]json.RawMessage");
  if (!members) {
    Add(out, ValidationLevel::kError, "invalid JSON: " + members.error().What(), path);
    return out;
  }
  // Gives null only when the key is absent. A member written as null is still present, so
  // "version":null satisfies the recommended-field check. The match is exact: "Name" does not
  // count as name.
  auto field = [&](std::string_view key) { return decode::FindExact(*members, key); };

  const std::string name = StringOrEmpty(field("name"));
  if (name.empty()) {
    Add(out, ValidationLevel::kError, "missing required field: name", path);
  } else {
    // The two name checks are independent: Ziruva-Official gets the error and, for its capitals,
    // the warning as well.
    if (IsBlockedOfficialName(name)) {
      Add(out, ValidationLevel::kError, "plugin name impersonates an official source", path);
    }
    if (name != base::ToLowerASCII(name) || name.find_first_of(" _") != std::string::npos) {
      Add(out, ValidationLevel::kWarning,
          "plugin name should be kebab-case for marketplace compatibility", path);
    }
  }
  for (std::string_view key : {"version", "description", "author"}) {
    if (field(key) == nullptr) {
      Add(out, ValidationLevel::kWarning, "missing recommended field: " + std::string(key), path);
    }
  }
  for (std::string_view key : {"commands", "agents", "skills", "hooks", "mcpServers"}) {
    if (const std::string_view* raw = field(key)) CheckPaths(out, key, *raw, path);
  }
  if (const std::string_view* raw = field("userConfig")) {
    auto config = DecodeUserConfig(*raw);
    if (!config) {
      Add(out, ValidationLevel::kError, "invalid userConfig: " + config.error().What(), path);
    } else {
      for (const auto& [key, option] : *config) {
        // An option without a type is accepted; only a type that is given and not known draws a
        // warning.
        if (!option.type.empty() && !IsKnownOptionType(option.type)) {
          Add(out, ValidationLevel::kWarning, "userConfig." + key + ": unknown type " + option.type,
              path);
        }
      }
    }
  }
  // Presence alone is enough here, whatever the value's type.
  for (std::string_view key : {"category", "tags", "id", "strict"}) {
    if (field(key) != nullptr) {
      Add(out, ValidationLevel::kWarning,
          "field " + std::string(key) + " is marketplace-only and will be ignored in plugin.json",
          path);
    }
  }
  return out;
}

std::vector<ValidationResult> ValidatePluginContents(std::string_view dir, env::FileSystem& fs) {
  Findings out;
  bool found = false;
  // The first place that exists is the manifest, and the break keeps later ones from being read,
  // so a second plugin.json adds no findings.
  for (const std::string& place : ManifestPlaces(dir, "plugin.json")) {
    if (!fs.Stat(place)) continue;
    found = true;
    if (auto bytes = fs.ReadFile(place)) {
      for (ValidationResult& r : ValidateManifestData(*bytes, place)) out.push_back(std::move(r));
    }
    break;
  }
  if (!found) Add(out, ValidationLevel::kWarning, "no plugin.json manifest found", dir);

  for (std::string_view kind : {"commands", "agents", "skills"}) {
    const std::string folder = base::path::Join(dir, kind);
    if (!fs.Stat(folder)) continue;
    auto files = fs.Glob("*.md", folder);
    if (!files) continue;
    for (const std::string& f : *files) {
      // Glob results may be absolute or relative to the folder; only the relative ones need
      // joining.
      CheckMarkdown(out, fs, base::path::IsAbs(f) ? f : base::path::Join(folder, f));
    }
  }

  // Same order of preference as loading: hooks/hooks.json hides hooks.json. The break stands after
  // the decode, so a malformed first file is reported and the second is still not tried. Only the
  // outer shape is checked here, not events or handlers.
  for (const std::string& hooks :
       {base::path::Join(dir, "hooks", "hooks.json"), base::path::Join(dir, "hooks.json")}) {
    auto bytes = fs.ReadFile(hooks);
    if (!bytes) continue;
    if (auto members = decode::Object(*bytes, "map[string]json.RawMessage"); !members) {
      Add(out, ValidationLevel::kError, "invalid hooks JSON: " + members.error().What(), hooks);
    }
    break;
  }

  const std::string mcp_file = base::path::Join(dir, ".mcp.json");
  // The file is optional: one that cannot be read gives no finding.
  if (auto bytes = fs.ReadFile(mcp_file)) {
    if (auto st = DecodeMCPFile(*bytes); !st) {
      Add(out, ValidationLevel::kError, "invalid .mcp.json: " + st.error().What(), mcp_file);
    }
  }
  return out;
}

std::vector<ValidationResult> ValidateMarketplaceData(std::string_view bytes,
                                                      std::string_view path) {
  Findings out;
  auto members = decode::Object(bytes, "map[string]json.RawMessage");
  if (!members) {
    Add(out, ValidationLevel::kError, "invalid JSON: " + members.error().What(), path);
    return out;
  }
  const std::string name = StringOrEmpty(decode::FindExact(*members, "name"));
  // A bad name does not stop the check, so the plugins are examined as well. Without a plugins
  // list that decodes there is nothing further to examine, hence the early returns below.
  if (name.empty()) {
    Add(out, ValidationLevel::kError, "missing required field: name", path);
  } else if (IsBlockedOfficialName(name)) {
    Add(out, ValidationLevel::kError, "marketplace name impersonates an official source", path);
  }
  const std::string_view* plugins = decode::FindExact(*members, "plugins");
  if (plugins == nullptr) {
    Add(out, ValidationLevel::kError, "missing required field: plugins", path);
    return out;
  }
  auto entries = DecodePluginEntries(*plugins);
  if (!entries) {
    Add(out, ValidationLevel::kError, "invalid plugins array: " + entries.error().What(), path);
    return out;
  }
  std::unordered_set<std::string> seen;
  for (const MarketplacePluginEntry& e : *entries) {
    if (e.name.empty()) {
      Add(out, ValidationLevel::kError, "plugin entry missing name", path);
      // The later messages identify an entry by its name, so a nameless one is left after this
      // error and never enters seen.
      continue;
    }
    // insert reports false for a name already held, so the first use is silent and each repeat
    // gives one error. The repeated entry still has its source checked.
    if (!seen.insert(e.name).second) {
      Add(out, ValidationLevel::kError, "duplicate plugin name: " + e.name, path);
    }
    if (e.source.empty()) {
      Add(out, ValidationLevel::kError, "plugin " + e.name + " missing source", path);
    } else {
      std::string value;
      // The text is the source's raw JSON. Only a string is tested; a source written as an object
      // gives no warning.
      if (IsTraversal(e.source.text, value)) {
        Add(out, ValidationLevel::kWarning, "plugin " + e.name + ": source path contains ..", path);
      }
    }
  }
  return out;
}

}  // namespace zedod::plugin
