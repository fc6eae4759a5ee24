// SkillsPanel: the /skills panel. The list view shows the session's skills,
// ten rows at a time, each with a rough size of its description; Enter
// opens a read-only view of the highlighted skill (its name, description
// and body as plain lines, scrolled with ↑↓ and Page Up/Down), Esc goes
// back to the list and, from the list, closes the panel.
//
// Built by the UI model's `plugin_cmds.new_skills_panel` factory over the
// SkillsPanelState below, which the /skills command fills (cmd_skills.cpp);
// its UpdateDetail moves the body's scroll. THREAD-SAFETY: UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/core/plugin_host.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {

// The skill detail view's scroll: first line shown, lines that fit (0 until
// drawn) and lines of content.
struct DetailScroll {
  int offset = 0;
  int viewport = 0;
  int total = 0;
  friend bool operator==(const DetailScroll&, const DetailScroll&) = default;
};

// The skills panel's state that the command sets and the detail keys change.
struct SkillsPanelState {
  std::vector<SkillDetail> skills;
  int selected = 0;
  bool detail = false;
  DetailScroll detail_scroll;
  std::function<void()> dismiss;
  // Keys of the detail view: Esc back to the list (the choice kept), Up and
  // Down one line, Page Up and Page Down ten, never past the last page.
  void UpdateDetail(const platform::termui::KeyMsg& key);
};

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
