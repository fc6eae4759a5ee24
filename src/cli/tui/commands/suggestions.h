// The slash-command list under the prompt: which names a typed "/prefix"
// offers (built-in rows, then skills, then plugin commands), the five-row
// window around the selection and the rendering of one row. The UI model's
// methods (suggestions.cpp) put these together on every rebuild.
//
// Pure functions; any thread (the model calls them on the UI thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/core/turn_host.h"

namespace zedod::cli::tui::core {

inline constexpr int kSuggestionRows = 5;

// Every name beginning with `prefix` (case-sensitive), in list order: the
// built-in rows; the skills not hidden, unless the name finds a built-in
// row; per plugin command its qualified name, its short name and its
// aliases (short names and aliases that are reserved are left out, each
// name once per command, none that finds a built-in row). Two commands
// sharing a name offer it twice.
std::vector<std::string> CollectSlashMatches(std::string_view prefix,
                                             const std::vector<SkillSummary>& skills,
                                             const std::vector<PluginCommandSummary>& plugins);

// The first visible index of a window of kSuggestionRows over `count`
// matches that shows `selected`, moved from `offset` as little as it takes.
int SuggestionWindowStart(int selected, int offset, int count);

// Every run of white space, line breaks included, as one blank.
std::string CollapseSpace(std::string_view s);

// The description fitted to `room` cells: unchanged when it fits or the
// room is 0 or less; else its longest leading part of at most room − 3
// cells (never cut inside a character) followed by "…", or "…" alone for a
// room of one or two cells.
std::string FitDescription(std::string_view desc, int room);

// One row: " name  " and the description fitted to the rest of `width`
// (not cut when the width is 0); the selected row's name in the bold
// accent, everything else grey. Both texts are shown sanitised.
std::string RenderSuggestionRow(std::string_view name, std::string_view desc, int width,
                                bool selected);

}  // namespace zedod::cli::tui::core
