// Two guards in front of marketplaces: the source policy (allow and block
// lists of marketplace sources) and the check that refuses marketplace and
// plugin names posing as official ones.
//
// Called by adding a marketplace (source-aware name check, policy) and by
// validation (plain name check). Pure functions; any thread.
#pragma once

#include <span>
#include <string_view>

#include "plugin/manifest.h"

namespace zedod::plugin {

// Whether `source` may be used: never when a block-list entry matches; else
// always when the allow list is empty; else only when an allow-list entry
// matches. Matching compares the type and then, exactly, the url (git), repo
// (github), path (directory) or url and path (git-subdir); other types never
// match.
bool IsSourceAllowedByPolicy(std::span<const MarketplaceSource> allow,
                             std::span<const MarketplaceSource> block,
                             const MarketplaceSource& source);

// Whether a name is refused: it holds a byte outside ASCII, or it poses as an
// official name of the product or of the Ziruva Code tool's maker.
bool IsBlockedOfficialName(std::string_view name);

// Whether a marketplace name is refused for the source it came from. A
// reserved official marketplace name is accepted only from a github source
// in one of the maker's organisations, and refused from anywhere else
// (whether or not the plain check catches it); other names as the plain
// check says.
bool IsBlockedOfficialNameForSource(std::string_view name, const MarketplaceSource* source);

}  // namespace zedod::plugin
