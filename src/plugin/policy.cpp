/*
 * Decides whether a marketplace source may be used, by comparing it with list entries, and whether
 * a name may be, by a pattern and a reserved list. The two decisions share no state. A name's
 * source matters only when the name is reserved; otherwise the plain check settles it.
 */
#include "plugin/policy.h"

#include <re2/re2.h>

#include <array>

namespace zedod::plugin {
namespace {

constexpr std::array<std::string_view, 8> kReservedNames{
    "ziruva-code-marketplace", "ziruva-code-plugins",   "ziruva-plugins-official",
    "velmora-marketplace",     "velmora-plugins",       "agent-skills",
    "life-sciences",           "knowledge-work-plugins"};

// The trailing slash ends the owner's name, so a longer owner that merely begins the same way does
// not match.
constexpr std::array<std::string_view, 2> kOfficialOrgPrefixes{"velmoras/", "velmora/"};

// The first two alternatives match anywhere, the third only at the start: velmora-marketplace is
// caught, x-velmora-marketplace is not. A letter or digit between the two words breaks a match.
// The pattern is compiled once, on first use.
const RE2& ImpersonationPattern() {
  static const RE2 pattern(
      "(?i)(?:official[^a-z0-9]*(zedod|ziruva|velmora)|(?:zedod|ziruva|velmora)[^a-z0-9]*"
      "official|^(?:zedod|ziruva|velmora)[^a-z0-9]*(marketplace|plugins|official))");
  return pattern;
}

bool SourcesMatch(const MarketplaceSource& tested, const MarketplaceSource& entry) {
  if (tested.source != entry.source) return false;
  if (tested.source == kSourceGit) return !tested.url.empty() && tested.url == entry.url;
  if (tested.source == kSourceGitHub) return !tested.repo.empty() && tested.repo == entry.repo;
  if (tested.source == kSourceDirectory) return !tested.path.empty() && tested.path == entry.path;
  // An empty path is a legal value here and must equal the entry's, so only the url has to be
  // non-empty.
  if (tested.source == kSourceGitSubdir) {
    return !tested.url.empty() && tested.url == entry.url && tested.path == entry.path;
  }
  return false;
}

bool AnyMatch(std::span<const MarketplaceSource> list, const MarketplaceSource& source) {
  for (const MarketplaceSource& entry : list) {
    if (SourcesMatch(source, entry)) return true;
  }
  return false;
}

bool IsReservedName(std::string_view name) {
  for (std::string_view reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
}

bool FromOfficialOrg(const MarketplaceSource* source) {
  if (source == nullptr || source->source != kSourceGitHub) return false;
  for (std::string_view prefix : kOfficialOrgPrefixes) {
    if (source->repo.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool IsSourceAllowedByPolicy(std::span<const MarketplaceSource> allow,
                             std::span<const MarketplaceSource> block,
                             const MarketplaceSource& source) {
  if (AnyMatch(block, source)) return false;
  if (allow.empty()) return true;
  return AnyMatch(allow, source);
}

bool IsBlockedOfficialName(std::string_view name) {
  for (char c : name) {
    // Where char is signed, these bytes are negative and would never exceed 127 without the cast.
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return RE2::PartialMatch(name, ImpersonationPattern());
}

bool IsBlockedOfficialNameForSource(std::string_view name, const MarketplaceSource* source) {
  // The reserved names belong to the maker's own organisations: from any
  // other source they are refused even where the pattern lets them pass.
  if (IsReservedName(name)) return !FromOfficialOrg(source);
  return IsBlockedOfficialName(name);
}

}  // namespace zedod::plugin
