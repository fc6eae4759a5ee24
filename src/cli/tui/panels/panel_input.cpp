#include "cli/tui/panels/panel_input.h"

#include <chrono>
#include <utility>

#include "cli/tui/composer/pasteburst.h"
#include "cli/tui/core/images.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {

namespace {

EditorCoreOptions PanelInputCoreOptions(PanelInputOptions& o) {
  EditorCoreOptions c;
  c.placeholder = std::move(o.placeholder);
  if (!o.hide_prompt) c.prompt = o.prompt.empty() ? "> " : std::move(o.prompt);
  c.max_lines = o.max_lines > 0 ? o.max_lines : kEditorDefaultMaxLines;
  c.focused_color = o.focused_color;
  c.blurred_color = o.blurred_color;
  c.images_disabled = o.images_disabled;
  c.paste_burst = false;  // typing in a panel is never taken for a paste
  return c;
}

}  // namespace

PanelInput::PanelInput(PanelInputOptions options)
    : id_(options.id), core_(PanelInputCoreOptions(options)) {
  // The UI model keeps blink ticks away from open panels, so a blinking
  // cursor here would only arm a timer on every key for a tick nobody
  // takes: the cursor stays lit instead.
  core_.MutableTextarea().SetCursorMode(termui::CursorMode::kStatic);
  core_.Blur();
}

void PanelInput::Focus() {
  focused_ = true;
  (void)core_.Focus();  // the cursor shows; it never blinks, so no command
}

void PanelInput::Blur() {
  focused_ = false;
  core_.Blur();
}

int PanelInput::DesiredHeight(int width) {
  core_.SetWidth(width);
  return core_.DesiredHeight(width);
}

std::vector<std::string> PanelInput::Lines(int width) { return core_.Lines(width); }

std::string PanelInput::PendingImagesLine() const {
  return core_.PendingImagesLineWithSelection(core_.SelectedImageIndex());
}

termui::Cmd PanelInput::Update(const termui::Msg& msg) {
  if (const auto* clip = msg.As<ClipboardImageMsg>()) {
    core_.HandleClipboardImage(*clip);  // off, failed or empty: nothing added
    return nullptr;
  }
  if (const auto* key = msg.As<termui::KeyMsg>()) {
    if (core_.IsInImageSelect()) {
      auto [cmd, consumed] = core_.HandleImageSelectKey(*key);
      if (consumed) return nullptr;
    }
    if (key->type == termui::KeyType::kUp && !key->paste && core_.CursorAtTopRow() &&
        !core_.ImagesDisabled() && core_.HasPendingImages()) {
      core_.EnterImageSelect();
      return nullptr;
    }
    if (key->paste) return core_.HandlePaste(*key);
    if (key->type == termui::KeyType::kCtrlV) {
      return core_.ImagesDisabled() ? nullptr : ReadClipboardImageCmd();
    }
    return core_.PassThroughToTextarea(msg);
  }
  if (const auto* flush = msg.As<PasteBurstFlushMsg>()) {
    return core_.HandlePasteBurstFlush(flush->gen, std::chrono::steady_clock::now());
  }
  return nullptr;
}

}  // namespace zedod::cli::tui::core
