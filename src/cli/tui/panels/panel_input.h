// PanelInput: a text input inside a panel, the focusable component a panel
// registers in its focus ring (panel/focus_ring.h) and draws with
// NewInputBlock. It wraps its own EditorCore, so it offers what the main
// prompt offers: pasted text folded into placeholders, images from the
// clipboard (Ctrl+V) or pasted image files, and a keyboard selection over
// the attached images (↑ on the first line) to remove them. Its cursor is
// steady: an open panel gets no blink ticks, so typing arms no timer.
//
// Made and owned by panels (shared with their input blocks); fed by the
// panel's Update. The clipboard read runs on a toolkit worker and comes back
// as ClipboardImageMsg, which the UI model routes to the open panel.
//
// THREAD-SAFETY: UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/composer/editor_core.h"
#include "cli/tui/panel/focusable.h"
#include "platform/termui/color.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

struct PanelInputOptions {
  std::string id;  // unique within the panel
  std::string placeholder;
  std::string prompt;  // "> " when empty
  bool hide_prompt = false;
  int max_lines = 0;  // kEditorDefaultMaxLines when 0 or less
  std::optional<termui::Color> focused_color;
  std::optional<termui::Color> blurred_color;
  bool images_disabled = false;
};

class PanelInput final : public panel::FocusableComponent {
 public:
  // Starts blurred and empty.
  explicit PanelInput(PanelInputOptions options);

  // FocusableComponent.
  void Blur() override;
  int DesiredHeight(int width) override;
  void Focus() override;
  bool Focused() const override { return focused_; }
  std::string ID() const override { return id_; }
  std::vector<std::string> Lines(int width) override;
  // A clipboard result adds its image (unless images are off or the read
  // failed). Keys: the image selection first, then ↑ on the first line
  // starts it (images pending), a bracketed paste goes to the paste
  // handling, Ctrl+V reads the clipboard (images on), anything else edits
  // the text. Other messages are ignored.
  termui::Cmd Update(const termui::Msg& msg) override;
  // The images line with the selected image highlighted.
  std::string PendingImagesLine() const override;

  void SetWidth(int width) { core_.SetWidth(width); }

  // Images.
  bool HasPendingImages() const { return core_.HasPendingImages(); }
  int PendingImagesCount() const { return core_.PendingImagesCount(); }
  bool IsInImageSelect() const { return core_.IsInImageSelect(); }
  int SelectedImageIndex() const { return core_.SelectedImageIndex(); }
  bool ImagesDisabled() const { return core_.ImagesDisabled(); }
  void EnterImageSelect() { core_.EnterImageSelect(); }
  void ExitImageSelect() { core_.ExitImageSelect(); }
  std::string PendingImagesLineWithSelection(int i) const {
    return core_.PendingImagesLineWithSelection(i);
  }
  // Out of range: ignored; the selection index is left as it is.
  void RemoveImage(int i) { core_.RemoveImage(i); }
  // The attached images; the list is emptied and the selection ends.
  std::vector<PendingImage> DrainImages() { return core_.DrainImages(); }

  // Text.
  bool CursorAtTopRow() const { return core_.CursorAtTopRow(); }
  bool CursorAtBottomRow() const { return core_.CursorAtBottomRow(); }
  void InsertNewline() { core_.InsertString("\n"); }
  // As shown, placeholders included.
  std::string Value() const { return core_.Value(); }
  std::string ValueWithExpandedPastes() const { return core_.ValueWithExpandedPastes(); }
  void SetValue(std::string_view text) { core_.SetValue(text); }
  void ClearPastes() { core_.ClearPastes(); }
  // Pastes and images with their numbers; the selection ends.
  void ClearAttachments() { core_.ClearAttachments(); }
  void ResetBuffer() { core_.ResetBuffer(); }

  const EditorCore& Core() const { return core_; }

 private:
  std::string id_;
  EditorCore core_;
  bool focused_ = false;
};

}  // namespace zedod::cli::tui::core
