/*
 * Translates permission rules into the network and filesystem lists of a sandbox section. Each raw
 * rule is parsed once and routed by tool name: WebFetch domain rules are checked against the
 * supported patterns and go to the domain lists, while file tool rules have their path resolved
 * against the rule source's root or the home directory. AddOnce then drops repeats for the list
 * concerned. Sections are created only when an entry is about to be added, so rules that yield
 * nothing leave no trace in the result.
 */
#include "config/sandbox_derive.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"
#include "config/read_util.h"
#include "permission/rule_parser.h"

namespace zedod::config {
namespace {

using base::TrimSpace;

bool IsIPv4(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not guarantee, hence the copy. It
  // returns 1 only for a complete dotted address.
  in_addr addr{};
  return inet_pton(AF_INET, std::string(s).c_str(), &addr) == 1;
}

bool HasValidDomainLabels(std::string_view host) {
  if (host == "localhost") return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label rejects leading, trailing and doubled dots: "example.com." ends with an empty
    // label after its last dot and fails.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The entries already in each list being derived, so that adding stays
// linear in the rules.
using SeenByList = std::unordered_map<const OptionalList*, std::unordered_set<std::string>>;

// `seen` is keyed by the list's address, so a list must not move while rules are being added. The
// sections live inside the caller's local result and are emplaced once.
void AddOnce(OptionalList& list, std::string value, SeenByList& seen) {
  if (!list) list.emplace();
  // The set takes its own copy of `value`, which is what allows the move into the list afterwards.
  if (seen[&list].insert(value).second) list->push_back(std::move(value));
}

std::string ResolvePathForSandbox(std::string_view content, const permission::RuleSource& source,
                                  const permission::SourceRoots& roots, std::string_view home) {
  content = TrimSpace(content);
  if (content.empty()) return "";
  // Must come before the single slash test, which would place the path under the source's root:
  // "//etc/x" means "/etc/x" whatever the root.
  if (content.starts_with("//")) return "/" + std::string(content.substr(2));
  if (content.starts_with("~/")) {
    if (home.empty()) return std::string(content);
    return base::path::Join(home, content.substr(2));
  }
  const auto root = roots.find(source);
  // A source with an empty root counts as having none. Then "/x" resolves from "/" and "./x"
  // becomes plain "x"; with a root both are joined to it.
  const bool has_root = root != roots.end() && !root->second.empty();
  if (content.starts_with("/")) {
    return base::path::Join(has_root ? std::string_view(root->second) : "/", content.substr(1));
  }
  if (content.starts_with("./")) {
    if (!has_root) return std::string(content.substr(2));
    return base::path::Join(root->second, content.substr(2));
  }
  return std::string(content);
}

const std::vector<std::string>* RulesOf(const permission::RulesBySource& rules,
                                        std::string_view source) {
  // The result points into the map, so it holds only as long as the rules are not modified; null
  // means the source has no entry.
  const auto it = rules.find(std::string(source));
  return it == rules.end() ? nullptr : &it->second;
}

}  // namespace

bool IsSupportedSandboxDomainPattern(std::string_view pattern) {
  pattern = TrimSpace(pattern);
  if (pattern.empty()) return false;
  for (std::string_view bad : {"://", "/", "\\", ":"}) {
    if (pattern.find(bad) != std::string_view::npos) return false;
  }
  if (pattern.starts_with("*.")) {
    std::string_view rest = pattern.substr(2);
    // The rest after "*." needs a dot of its own, so "*.example.com" passes but "*.com" does not;
    // a second star or an IPv4 address is refused as well.
    return !rest.empty() && rest.find('.') != std::string_view::npos &&
           rest.find('*') == std::string_view::npos && !IsIPv4(rest) && HasValidDomainLabels(rest);
  }
  if (pattern.find('*') != std::string_view::npos) return false;
  if (IsIPv4(pattern)) return true;
  return HasValidDomainLabels(pattern);
}

std::optional<SandboxSettings> DeriveSandboxSettingsFromPermissions(
    const permission::ToolPermissionContext* context, const permission::SourceRoots& roots,
    std::string_view home) {
  if (context == nullptr) return std::nullopt;
  SandboxSettings out;
  SeenByList seen;
  bool any = false;
  const auto sources = permission::OrderedSources();

  // Allow rules of every source, then deny rules; each rule parsed once
  // feeds the network lists or the filesystem lists (each list fills in that
  // order).
  for (const bool allow : {true, false}) {
    for (std::string_view source : sources) {
      const auto* rules = RulesOf(allow ? context->allow_rules : context->deny_rules, source);
      if (rules == nullptr) continue;
      for (const std::string& raw : *rules) {
        const permission::RuleValue rule = permission::ParseRule(raw);
        if (rule.tool_name == "WebFetch" && rule.content.starts_with("domain:")) {
          // 7 is the length of "domain:"; blanks after the prefix are trimmed, so "domain:
          // example.com" gives "example.com".
          std::string_view domain = TrimSpace(std::string_view(rule.content).substr(7));
          if (domain.empty() || !IsSupportedSandboxDomainPattern(domain)) continue;
          // Created only after the domain has passed, because the mere presence of a network
          // section turns isolation on.
          SandboxNetworkSettings& n = out.network ? *out.network : out.network.emplace();
          AddOnce(allow ? n.allowed_domains : n.denied_domains, std::string(domain), seen);
          any = true;
          continue;
        }
        if (rule.content.empty()) continue;
        const bool write_tool =
            rule.tool_name == "Write" || rule.tool_name == "Edit" || rule.tool_name == "MultiEdit";
        // Read rules count only in the deny pass, where they fill `deny_read`; an allowed Read
        // adds nothing. Write tools count in both passes.
        if (!write_tool && (allow || rule.tool_name != "Read")) continue;
        std::string path = ResolvePathForSandbox(rule.content, std::string(source), roots, home);
        if (path.empty()) continue;
        SandboxFilesystemSettings& f = out.filesystem ? *out.filesystem : out.filesystem.emplace();
        OptionalList& list = allow ? f.allow_write : (write_tool ? f.deny_write : f.deny_read);
        AddOnce(list, std::move(path), seen);
        any = true;
      }
    }
  }
  // No entry was added, so the caller gets "absent" and not an empty section to merge.
  if (!any) return std::nullopt;
  return out;
}

}  // namespace zedod::config
