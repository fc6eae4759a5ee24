// SkillsPanel: the /skills panel. The list view shows the session's skills,
// ten rows at a time, each with a rough size of its description; Enter
// opens a read-only view of the highlighted skill (its name, description
// and body as plain lines, scrolled with ↑↓ and Page Up/Down), Esc goes
// back to the list and, from the list, closes the panel.
//
// Built by the UI model's `plugin_cmds.new_skills_panel` factory over the
// SkillsPanelState the /skills command fills (cmd_plugins.h), whose
// UpdateDetail moves the body's scroll. THREAD-SAFETY: UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/commands/cmd_plugins.h"
#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::core {

class SkillsPanel final : public panel::Panel {
 public:
  explicit SkillsPanel(std::shared_ptr<SkillsPanelState> state);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;

  const SkillsPanelState& State() const { return *state_; }
  int ScrollOffset() const { return scroll_offset_; }

 private:
  void UpdateList(const platform::termui::KeyMsg& key);
  // The body's lines, one screen line each, not yet cut to a width.
  const std::vector<std::string>& BodyLines();
  std::vector<std::string> RenderList(const panel::BlockRenderContext& ctx) const;
  std::vector<std::string> RenderBody(const panel::BlockRenderContext& ctx);

  std::shared_ptr<SkillsPanelState> state_;
  int scroll_offset_ = 0;
  // The body of skill `body_of_` split into lines (the content never
  // changes while the panel is open).
  int body_of_ = -1;
  std::vector<std::string> body_lines_;
};

std::shared_ptr<panel::Panel> NewSkillsPanel(std::shared_ptr<SkillsPanelState> state);

// A description's rough size in tokens: a quarter of its code points,
// at least 1 for any text, 0 for none.
int SkillDescriptionTokens(std::string_view description);

}  // namespace zedod::cli::tui::core
