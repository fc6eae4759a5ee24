// Slash-command suggestions and their completion.
#include "cli/tui/commands/suggestions.h"

#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/model/model.h"
#include "cli/tui/textwidth/textwidth.h"
#include "command/command.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Built on the first call and then shared, so it does not depend on the order in which other files
// initialise their statics.
const termui::Style& SuggestGrey() {
  static const termui::Style s =
      termui::Style().Foreground(termui::Color::Adaptive("#999999", "#888888"));
  return s;
}

const termui::Style& SuggestAccent() {
  static const termui::Style s =
      termui::Style().Bold().Foreground(termui::Color::Adaptive("#874BFD", "#7D56F4"));
  return s;
}

// Decides whether the prompt still holds a bare command name. CollapseSpace adds form feed and
// vertical tab to this set.
bool SuggestIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// `prefix` carries its leading "/", so skill, plugin and alias names get one before they are
// compared.
std::vector<std::string> CollectSlashMatches(std::string_view prefix,
                                             const std::vector<SkillSummary>& skills,
                                             const std::vector<PluginCommandSummary>& plugins) {
  std::vector<std::string> out;
  for (const std::string& name : SlashCommandNames()) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  // A cheap test first: only a name that begins with the prefix is looked up.
  auto offer = [&](std::string name, std::vector<std::string>* seen) {
    if (!name.starts_with(prefix)) return;
    if (seen != nullptr) {
      // Catches repeats within one plugin command, such as an alias equal to the short name:
      // "p:ship" with the alias "ship" offers "/ship" once.
      if (std::find(seen->begin(), seen->end(), name) != seen->end()) return;
      seen->push_back(name);
    }
    // A built-in command keeps its name: a skill called "clear" is not offered beside the built-in
    // "/clear".
    if (FindCommand(name).row != nullptr) return;
    out.push_back(std::move(name));
  };
  for (const SkillSummary& s : skills) {
    if (!s.hidden) offer("/" + s.name, nullptr);
  }
  std::vector<std::string> seen;
  for (const PluginCommandSummary& c : plugins) {
    // Emptied per command, so names are not merged across commands: "a:build" and "b:build" both
    // offer "/build".
    seen.clear();
    offer("/" + c.name, &seen);
    // The short name is what follows the last colon, and both sides must be non-empty: ":odd" and
    // "odd:" have none.
    const size_t colon = c.name.rfind(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < c.name.size()) {
      const std::string_view bare = std::string_view(c.name).substr(colon + 1);
      if (!command::IsReserved(bare)) offer("/" + std::string(bare), &seen);
    }
    for (const std::string& alias : c.aliases) {
      if (!alias.empty() && !command::IsReserved(alias)) offer("/" + alias, &seen);
    }
  }
  return out;
}

// Moves the window up to the selection, then down to it, then back from the end. With five rows,
// selection 5 at offset 0 starts at 1; selection 6 at offset 6 of 8 matches starts at 3. The last
// step cannot hide a selection below `count`, since the window then ends on the last match.
int SuggestionWindowStart(int selected, int offset, int count) {
  int start = offset;
  if (selected < start) start = selected;
  if (selected >= start + kSuggestionRows) start = selected - (kSuggestionRows - 1);
  if (start + kSuggestionRows > count) start = std::max(0, count - kSuggestionRows);
  return std::max(0, start);
}

// The blank is written when a run ends, so leading and trailing runs also become one blank and are
// not trimmed. Removing line breaks matters to the list, whose rows are themselves joined by line
// breaks.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool in_space = false;
  for (char c : s) {
    if (SuggestIsBlank(c) || c == '\f' || c == '\v') {
      in_space = true;
      continue;
    }
    if (in_space) out += ' ';
    in_space = false;
    out += c;
  }
  if (in_space) out += ' ';
  return out;
}

std::string FitDescription(std::string_view desc, int room) {
  if (room <= 0 || termui::StringWidth(desc) <= room) return std::string(desc);
  if (room <= 2) return "…";
  // PrefixWithin gives a length in bytes for a limit in cells, so wide characters stay whole. A
  // room of 30 keeps at most 27 cells of text.
  return std::string(desc.substr(0, textwidth::PrefixWithin(desc, room - 3))) + "…";
}

// Both texts are sanitised before they are measured, so the width is that of what is shown, and
// styled only after the cut, so no escape sequence can be cut. " /abcdef  " takes 10 cells and
// leaves 30 of 40.
std::string RenderSuggestionRow(std::string_view name, std::string_view desc, int width,
                                bool selected) {
  const std::string prefix = " " + termui::Sanitize(name) + "  ";
  std::string text = termui::Sanitize(desc);
  if (width > 0) text = FitDescription(text, width - termui::StringWidth(prefix));
  return (selected ? SuggestAccent() : SuggestGrey()).Render(prefix) + SuggestGrey().Render(text);
}

// Recomputes the whole suggestion state from the prompt. A list needs no open panel, a leading "/"
// and no blank, so it closes once arguments begin.
void Model::RebuildSuggestionHint() {
  const std::string text = composer.Value();
  std::vector<std::string> matches;
  const bool qualifies = active_panel == nullptr && !text.empty() && text.front() == '/' &&
                         std::none_of(text.begin(), text.end(), SuggestIsBlank);
  if (qualifies) {
    std::vector<SkillSummary> skills;
    std::vector<PluginCommandSummary> plugins;
    // Without a host only the built-in rows can match.
    if (turn_host != nullptr) {
      skills = turn_host->SkillSummaries();
      plugins = turn_host->PluginCommandSummaries();
    }
    matches = CollectSlashMatches(text, skills, plugins);
  }
  if (matches.empty()) {
    if (suggestion.count != 0) {
      suggestion.hint.clear();
      suggestion.count = 0;
      suggestion.matched.clear();
      suggestion.selected_idx = 0;
      suggestion.scroll_offset = 0;
    }
    return;
  }
  const int count = static_cast<int>(matches.size());
  // The selection survives a rebuild while it is still a valid index; when the list shrinks past
  // it, the first row is selected.
  if (suggestion.selected_idx < 0 || suggestion.selected_idx >= count) suggestion.selected_idx = 0;
  const int start = SuggestionWindowStart(suggestion.selected_idx, suggestion.scroll_offset, count);
  const int end = std::min(count, start + kSuggestionRows);
  suggestion.scroll_offset = start;
  std::string hint;
  // Only the visible rows are looked up and rendered, at most five however many names match.
  for (int i = start; i < end; ++i) {
    const std::string& name = matches[static_cast<size_t>(i)];
    std::string desc = CommandDescription(name);
    // Sources are tried in the order built-in, skill, plugin command, each only while the
    // description is empty. If none has one, the row shows the name alone.
    if (desc.empty()) {
      if (auto skill = MatchSkill(name)) desc = CollapseSpace(skill->description);
    }
    if (desc.empty()) {
      if (auto cmd = MatchPluginCommand(name)) desc = CollapseSpace(cmd->description);
    }
    if (i > start) hint += '\n';
    hint += RenderSuggestionRow(name, desc, width(), i == suggestion.selected_idx);
  }
  suggestion.hint = std::move(hint);
  suggestion.count = count;
  // Moved last, because the rows above are read from `matches`.
  suggestion.matched = std::move(matches);
}

// Puts the selected match into the prompt, then advances the index for the next call. It works on
// the stored matches and does not rebuild them, so repeated calls walk the same list and wrap:
// after index 4 of 5 comes 0.
bool Model::CompleteSlashCommand() {
  if (suggestion.matched.empty()) return false;
  const size_t n = suggestion.matched.size();
  // Clamps the index to the stored list, negative values included, before it is used.
  const size_t at = std::min(static_cast<size_t>(std::max(0, suggestion.selected_idx)), n - 1);
  composer.SetValue(suggestion.matched[at]);
  suggestion.selected_idx = static_cast<int>((at + 1) % n);
  return true;
}

// The hint shows only between the blank after the command name and the first argument: "/btw " has
// one, "/btw" and "/btw why" do not.
std::string Model::InlineArgHint() const {
  const std::string text = composer.Value();
  if (!text.starts_with('/') || text.find('\n') != std::string::npos) return {};
  const CommandMatch m = FindCommand(text);
  if (m.row == nullptr || m.row->arg_hint_key.empty() || !m.args.empty()) return {};
  // The text must begin with the row's own name and a blank, whatever other spelling FindCommand
  // may accept.
  if (!text.starts_with(m.row->name + " ")) return {};
  return SuggestGrey().Render(i18n::T(m.row->arg_hint_key));
}

// A lone "/" names nothing, hence the minimum of two characters; the lookup gets the name without
// its slash.
std::optional<SkillInfo> Model::MatchSkill(std::string_view text) const {
  if (turn_host == nullptr || text.size() < 2 || text.front() != '/') return std::nullopt;
  return turn_host->FindSkill(text.substr(1));
}

std::optional<PluginCommandInfo> Model::MatchPluginCommand(std::string_view text) const {
  if (turn_host == nullptr || text.size() < 2 || text.front() != '/') return std::nullopt;
  return turn_host->LookupPluginCommand(text.substr(1)).match;
}

// The other half of the lookup in MatchPluginCommand: the candidates when a name fits more than
// one command.
std::vector<PluginCommandInfo> Model::PluginCommandDisambig(std::string_view text) const {
  if (turn_host == nullptr || text.size() < 2 || text.front() != '/') return {};
  return turn_host->LookupPluginCommand(text.substr(1)).ambiguous;
}

}  // namespace zedod::cli::tui::core
