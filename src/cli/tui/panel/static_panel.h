// A panel that shows fixed lines and ignores every message: it stands in
// for panels not yet built from blocks, and for tests that need an open
// panel of some kind.
//
// UI thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::panel {

class StaticPanel : public Panel {
 public:
  explicit StaticPanel(std::vector<std::string> lines, std::string kind = "selector")
      : lines_(std::move(lines)), kind_(std::move(kind)) {}

  PanelSpec Spec(const PanelContext&) override {
    return NewPanelSpec(kind_, {NewRawBodyBlock(lines_, true)});
  }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }

 protected:
  void SetLines(std::vector<std::string> lines) { lines_ = std::move(lines); }

 private:
  std::vector<std::string> lines_;
  std::string kind_;
};

}  // namespace zedod::cli::tui::panel
