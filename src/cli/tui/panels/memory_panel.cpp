/*
 * Turns keys into at most one answer: movement keys change the choice and leave the panel open,
 * while Enter, Esc and a plain e dismiss it first and then, except for Esc, return the command of
 * the view or edit callback for the highlighted item.
 */
#include "cli/tui/panels/memory_panel.h"

#include <string>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// Strips leading line breaks only; a text of nothing else gives an empty string, because substr at
// npos would throw.
std::string MemoryPanelLine(std::string text) {
  const size_t start = text.find_first_not_of('\n');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

MemoryPanel::MemoryPanel(std::vector<MemoryItem> items, MemoryPanelActions actions)
    : items_(std::move(items)), actions_(std::move(actions)) {}

termui::Cmd MemoryPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  const int n = static_cast<int>(items_.size());
  if (panel::MoveOptionSelection(*key, choice_, n)) return nullptr;
  // The runes must be exactly one e without Alt, so "ee" in one message is ignored.
  const bool edit = key->type == termui::KeyType::kRunes && key->runes == U"e" && !key->alt;
  if (key->type != termui::KeyType::kEnter && key->type != termui::KeyType::kEsc && !edit) {
    return nullptr;
  }
  // Closing drops this panel: keep what the answer needs first.
  const MemoryPanelActions actions = actions_;
  // With no items choice_ is still 0, which is no valid index, hence the default item.
  const MemoryItem item = n > 0 ? items_[static_cast<size_t>(choice_)] : MemoryItem{};
  if (actions.dismiss) actions.dismiss();
  if (key->type == termui::KeyType::kEsc || n == 0) return nullptr;
  // Refers into the local copy of the actions, so it stays valid after the dismissal.
  const auto& answer = edit ? actions.edit : actions.view;
  return answer ? answer(item) : nullptr;
}

panel::PanelSpec MemoryPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  std::vector<panel::PanelOption> options;
  for (const MemoryItem& item : items_) {
    options.push_back(panel::PanelOption{.label = termui::SanitizeLine(item.label)});
  }
  spec.blocks.push_back(panel::NewSelectorBlock(i18n::T("memory.select_header"), std::move(options),
                                                choice_, spec.theme.options));
  spec.blocks.push_back(panel::NewFooterBlock({"", MemoryPanelLine(i18n::T("memory.footer"))}));
  return spec;
}

}  // namespace zedod::cli::tui::core
