/*
 * Lets the user pick one language from the list in the spec and reports the choice through the
 * spec's callbacks. Update moves the highlight or closes the panel, and Spec rebuilds the frame
 * from the current highlight and message catalogue each time it is called. On Enter the dismiss
 * callback runs before the select callback, and the commands they return are combined.
 */
#include "cli/tui/panels/language_panel.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// Drops leading line feeds, which would otherwise add rows above the footer text; text made only
// of line feeds becomes empty.
std::string LanguagePanelLine(std::string text) {
  const size_t start = text.find_first_not_of('\n');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

LanguageSelectorPanel::LanguageSelectorPanel(LanguagePickerSpec spec) : spec_(std::move(spec)) {
  const int n = static_cast<int>(spec_.languages.size());
  // An initial index outside the list falls back to the first entry, so 7 with two languages gives
  // 0.
  choice_ = spec_.initial >= 0 && spec_.initial < n ? spec_.initial : 0;
}

termui::Cmd LanguageSelectorPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  const int n = static_cast<int>(spec_.languages.size());
  if (panel::MoveOptionSelection(*key, choice_, n)) return nullptr;
  if (key->type != termui::KeyType::kEnter && key->type != termui::KeyType::kEsc) return nullptr;
  // Closing drops this panel: keep what the answer needs first.
  const std::string language =
      n > 0 ? spec_.languages[static_cast<size_t>(choice_)] : std::string();
  const auto on_select = spec_.on_select;
  const auto on_dismiss = spec_.on_dismiss;
  // This call may destroy the panel, so from here on only the locals and the message are used, not
  // members.
  termui::Cmd closed = on_dismiss ? on_dismiss() : nullptr;
  if (key->type == termui::KeyType::kEsc || n == 0) return closed;
  termui::Cmd chosen = on_select ? on_select(language) : nullptr;
  if (!closed) return chosen;
  if (!chosen) return closed;
  // Batch is needed only when both callbacks returned a command.
  return termui::Batch({std::move(closed), std::move(chosen)});
}

panel::PanelSpec LanguageSelectorPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  std::vector<panel::PanelOption> options;
  for (const std::string& l : spec_.languages) {
    options.push_back(panel::PanelOption{.label = std::string(i18n::DisplayName(l))});
  }
  spec.blocks.push_back(panel::NewSelectorBlock(i18n::T("language.select_header"),
                                                std::move(options), choice_, spec.theme.options));
  spec.blocks.push_back(panel::NewFooterBlock({"", LanguagePanelLine(i18n::T("language.footer"))}));
  return spec;
}

std::shared_ptr<panel::Panel> NewLanguageSelectorPanel(LanguagePickerSpec spec) {
  return std::make_shared<LanguageSelectorPanel>(std::move(spec));
}

}  // namespace zedod::cli::tui::core
