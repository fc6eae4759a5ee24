// LanguageSelectorPanel: the /language picker, one row per language of the
// message catalogue under its display name ("English", "简体中文"). Enter
// closes the panel and hands the opener the highlighted language; Esc only
// closes.
//
// Built by the UI model's `language_picker` factory from a
// LanguagePickerSpec (cmd_models.h). THREAD-SAFETY: UI thread only.
#pragma once

#include <memory>

#include "cli/tui/panel/panel.h"
#include "cli/tui/panels/picker_requests.h"

namespace zedod::cli::tui::core {

class LanguageSelectorPanel final : public panel::Panel {
 public:
  explicit LanguageSelectorPanel(LanguagePickerSpec spec);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;

  int Choice() const { return choice_; }

 private:
  LanguagePickerSpec spec_;
  int choice_ = 0;
};

std::shared_ptr<panel::Panel> NewLanguageSelectorPanel(LanguagePickerSpec spec);

}  // namespace zedod::cli::tui::core
