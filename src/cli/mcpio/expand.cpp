/*
 * Replaces "${NAME}" and "${NAME:-default}" in the fields of an MCP server entry with environment
 * values. ExpandEntryEnv copies the entry, passes its fields one by one through ExpandEnvVarsWith
 * and gathers the names that had neither a value nor a default. MayExpandOwnCredentials is asked
 * once, before the lookup is built; where it says no, variables matching the own-credential
 * patterns look unset.
 */
#include <algorithm>
#include <cstdlib>

#include "cli/mcpio/build.h"
#include "permission/types.h"
#include "platform/os/child_env.h"

namespace zedod::cli::mcpio {

namespace {

bool PluginPlaceholder(std::string_view name) {
  return name.starts_with("ZIRUVA_PLUGIN_") || name.starts_with("ZEDOD_PLUGIN_") ||
         name.starts_with("user_config.");
}

void AddUnique(std::vector<std::string>& to, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
  }
}

}  // namespace

Expanded ExpandEnvVarsWith(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  Expanded out;
  if (text.find("${") == std::string_view::npos) {
    out.text = std::string(text);
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    if (close == open + 2) {  // "${}" is no placeholder
      // Only the "$" is copied and the scan resumes at "{", so "${}${A}" keeps "${}" and still
      // expands A.
      out.text.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.text.append(text.substr(pos, open - pos));
    const std::string_view whole = text.substr(open, close + 1 - open);
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    pos = close + 1;
    const std::size_t sep = inner.find(":-");
    const std::string name(inner.substr(0, sep));
    // Left verbatim and not reported as missing, even when the placeholder carries a default.
    if (PluginPlaceholder(name)) {
      out.text.append(whole);
      continue;
    }
    std::optional<std::string> value = lookup(name);
    // A variable that is set but empty counts as unset: with A="" the text "${A:-b}" becomes "b".
    if (value && !value->empty()) {
      out.text.append(*value);
    } else if (sep != std::string_view::npos) {
      // The default is copied literally, without a second expansion.
      out.text.append(inner.substr(sep + 2));
    } else {
      out.text.append(whole);
      if (std::find(out.missing.begin(), out.missing.end(), name) == out.missing.end()) {
        out.missing.push_back(name);
      }
    }
  }
  // After an unterminated "${" the loop stops with pos still before it, so that tail is copied
  // unchanged.
  out.text.append(text.substr(std::min(pos, text.size())));
  return out;
}

bool MayExpandOwnCredentials(const MCPServerEntry& entry) {
  return entry.plugin_source.empty() && entry.origin == permission::kUserSettings;
}

std::pair<MCPServerEntry, std::vector<std::string>> ExpandEntryEnv(const MCPServerEntry& entry) {
  const bool own_credentials = MayExpandOwnCredentials(entry);
  auto lookup = [own_credentials](const std::string& name) -> std::optional<std::string> {
    if (!own_credentials &&
        platform::os::EnvNameMatchesAny(name, platform::os::OwnCredentialEnvPatterns())) {
      return std::nullopt;
    }
    // getenv stops at a NUL, so the name "A\0B" would otherwise read the variable A.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  MCPServerEntry out = entry;
  std::vector<std::string> missing;
  auto expand = [&](std::string& field) {
    Expanded e = ExpandEnvVarsWith(field, lookup);
    field = std::move(e.text);
    AddUnique(missing, e.missing);
  };
  expand(out.command);
  expand(out.url);
  expand(out.headers_helper);
  for (std::string& a : out.args) expand(a);
  // Only values are expanded; the keys of both maps stay as written.
  for (auto& [k, v] : out.env) expand(v);
  for (auto& [k, v] : out.headers) expand(v);
  return {std::move(out), std::move(missing)};
}

}  // namespace zedod::cli::mcpio
