// /skills and /hooks (see cmd_plugins.h).
#include <string>
#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/cmd_plugins.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panels/hooks_panel.h"
#include "cli/tui/panels/skills_panel.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// Outside text on one line: runs of white space become one blank.
std::string ExtensionListLine(std::string_view text) {
  // Fields drops the white space at both ends, so " a \n b " gives "a b" and a text of blanks
  // gives an empty string, which callers can test for.
  std::string out;
  for (std::string_view w : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return termui::SanitizeLine(out);
}

}  // namespace

// A missing host and a host without skills both end in the same info line. Otherwise the reloaded
// list goes to the panel factory if one is set, or is printed as text. The returned command is
// empty on each path.
termui::Cmd ShowSkills(Model& m) {
  std::vector<SkillDetail> skills;
  if (m.plugin_host != nullptr) skills = m.plugin_host->ReloadSkills();
  if (skills.empty()) {
    m.ShowInfo(i18n::T("skills.empty_info"));
    return nullptr;
  }
  if (m.plugin_cmds.new_skills_panel) {
    auto state = std::make_shared<SkillsPanelState>();
    state->skills = std::move(skills);
    // The callback holds the model by reference, so the model must outlive the panel state.
    state->dismiss = [&m] { m.RecordPanelDismiss("/skills", "skills.panel_dismissed"); };
    m.active_panel = m.plugin_cmds.new_skills_panel(std::move(state));
    return nullptr;
  }
  // Until the panel exists: the list as text.
  std::string text = i18n::T("skills.list_header", static_cast<int>(skills.size()));
  for (const SkillDetail& s : skills) {
    text += "  " + ExtensionListLine(s.name);
    // The cleaned description is tested, not the raw one, so a description of blanks leaves no
    // dangling dot. Name "lint" with "Runs\n the  linter" prints "  lint · Runs the linter".
    if (const std::string d = ExtensionListLine(s.description); !d.empty()) text += " · " + d;
    text += "\n";
  }
  m.ShowInfo(std::move(text));
  return nullptr;
}

// Unlike /skills, this tells two cases apart: no inventory (no host, or the host returned nullopt)
// and an inventory with no rows.
termui::Cmd ShowHooks(Model& m) {
  const std::optional<std::vector<HookRow>> hooks =
      m.plugin_host != nullptr ? m.plugin_host->HookInventory() : std::nullopt;
  if (!hooks) {
    m.ShowInfo("hooks: agent not ready");
    return nullptr;
  }
  if (hooks->empty()) {
    m.ShowInfo("No hooks registered.");
    return nullptr;
  }
  if (m.plugin_cmds.new_hooks_panel) {
    // The panel gets the host, not the rows read above; those serve the checks and the text list.
    HooksPanelRequest req{.host = m.plugin_host, .dismiss = [&m] {
                            m.RecordPanelDismiss("/hooks", "Hooks panel closed.");
                          }};
    m.active_panel = m.plugin_cmds.new_hooks_panel(std::move(req));
    return nullptr;
  }
  // Until the panel exists: the list as text.
  std::string text = i18n::T("hooks.list_header", static_cast<int>(hooks->size())) + "\n";
  for (const HookRow& h : *hooks) {
    text += "  [" + i18n::T(h.disabled ? "hooks.state_off" : "hooks.state_on") + "] " +
            ExtensionListLine(h.event);
    if (!h.matcher.empty()) text += " " + ExtensionListLine(h.matcher);
    text += ": " + ExtensionListLine(h.command) + "  (" + ExtensionListLine(h.scope) + ")\n";
  }
  m.ShowInfo(std::move(text));
  return nullptr;
}

}  // namespace zedod::cli::tui::core
