// MemoryPanel: the /memory picker between the project's and the user's
// MEMORY.md. Enter closes the panel and shows the highlighted file in the
// conversation, "e" closes it and opens the file in the user's editor, Esc
// only closes.
//
// Opened by the /memory handler (info_commands.cpp), which passes the two
// files and what viewing and editing do. THREAD-SAFETY: UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/tui/panel/panel.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

// The two memory files and what the memory panel does with one of them.
struct MemoryItem {
  std::string label;
  std::string path;
};

struct MemoryPanelActions {
  std::function<platform::termui::Cmd(const MemoryItem&)> view;
  std::function<platform::termui::Cmd(const MemoryItem&)> edit;
  std::function<void()> dismiss;
};

class MemoryPanel final : public panel::Panel {
 public:
  MemoryPanel(std::vector<MemoryItem> items, MemoryPanelActions actions);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;

  int Choice() const { return choice_; }

 private:
  std::vector<MemoryItem> items_;
  int choice_ = 0;
  MemoryPanelActions actions_;
};

}  // namespace zedod::cli::tui::core
