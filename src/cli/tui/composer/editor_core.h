// EditorCore: the editable multi-line text box. The main prompt and every
// text input inside a panel wrap one.
//
// It sits on the toolkit's TextArea and adds what the widget lacks: long
// pastes folded into numbered placeholders ("[Pasted text #1 +12 lines]")
// that are expanded only when the text is used, images attached to the text
// (pasted image files or the clipboard's picture) with a keyboard selection
// to remove them, a height that follows the word-wrapped text up to a
// maximum, full copies of the input (text, placeholders, images) for the
// history and queued edits, and the seam of the optional paste-burst
// detector (pasteburst.h), which no box of this program switches on.
//
// Called by the composer that owns the main prompt and by panel inputs,
// from the UI model's update step. The box never touches the UI model.
//
// Invariants: every placeholder of the paste entries was inserted into the
// text when it was registered; the image selection is -1 or a valid index
// of the attached images; paste and image numbers only grow until the
// matching clear or restore.
//
// THREAD-SAFETY: UI thread only. It never blocks: image files are read by
// TryLoadImage (regular files up to kMaxImageBytes only), the clipboard by a
// command that runs on a toolkit worker and answers with ClipboardImageMsg.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/core/images.h"
#include "cli/tui/core/state.h"
#include "platform/termui/color.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"
#include "platform/termui/textarea.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

class PasteBurst;
struct PasteTarget;

// The images attached to one box. `selecting` and `selected_idx` are reset
// by every drain, clear and restore and read by nothing else: the selection
// in use is EditorCore::SelectedImageIndex.
struct ImageState {
  std::vector<PendingImage> pending;
  int counter = 0;  // the number given to the last image
  bool selecting = false;
  int selected_idx = 0;
};

// The most display lines a box grows to when it is given 0 or less.
inline constexpr int kEditorDefaultMaxLines = 5;

// How a box is built. A focused colour draws the focused text and cursor
// line in that colour, bold; the blurred styles start as a copy of the
// focused ones, and a blurred colour draws the blurred prompt, text and
// cursor line in it. `home` replaces a leading "~" of a pasted image path.
struct EditorCoreOptions {
  std::string placeholder;
  std::string prompt;
  int max_lines = 0;
  std::optional<termui::Color> focused_color;
  std::optional<termui::Color> blurred_color;
  bool images_disabled = false;
  bool paste_burst = false;
  std::string home;
};

class EditorCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit EditorCore(EditorCoreOptions options);
  ~EditorCore();
  EditorCore(EditorCore&&) noexcept;
  EditorCore& operator=(EditorCore&&) noexcept;
  EditorCore(const EditorCore&) = delete;
  EditorCore& operator=(const EditorCore&) = delete;

  // Focus and view.
  // Focuses the widget, switches to the focused styles and shows the
  // cursor; the command starts its blinking in blink mode (empty otherwise).
  termui::Cmd Focus();
  void Blur();
  bool Focused() const;
  std::string View() const;
  // SetWidth(width), then the rendering split into lines with trailing
  // blanks and newlines removed.
  std::vector<std::string> Lines(int width);
  // Display lines the text needs wrapped at `width` less the prompt's
  // display width (at least 1), clamped to 1..MaxLines().
  int DesiredHeight(int width) const;

  // Text.
  // The raw text, placeholders unexpanded.
  std::string Value() const;
  std::string ValueWithExpandedPastes() const;
  // The first occurrence of each entry's placeholder replaced by its text.
  std::string ExpandPastes(std::string_view s) const;
  // Replaces the text; the cursor goes to its end.
  void SetValue(std::string_view s);
  // Inserts at the cursor as typed input ("\n" splits the line).
  void InsertString(std::string_view s);
  // Empties the text, height 1, burst generation 0, detector reset.
  // Placeholders and images stay.
  void ResetBuffer();
  void SetPrompt(std::string p);
  const std::string& Prompt() const { return prompt_; }
  void SetPlaceholder(std::string s);
  const std::string& Placeholder() const;
  // Logical lines (separated by newlines), not display lines.
  bool CursorAtTopRow() const;
  bool CursorAtBottomRow() const;

  // Size.
  // The box's total width; the text wraps at that less the prompt's
  // display width (at least 1).
  void SetWidth(int w);
  int Width() const { return width_; }
  // The wrap width; 0 until a width is set (then no height fitting).
  int WrapWidth() const { return wrap_width_; }
  int MaxLines() const { return max_lines_; }
  void AdjustHeight();

  // Pastes and images.
  // A bracketed paste: an image file attaches the image, a blank paste
  // returns the clipboard read, a long text becomes a placeholder, anything
  // else is typed in.
  termui::Cmd HandlePaste(const termui::KeyMsg& key);
  void ClearPastes();
  bool HasPastes() const;
  const PastedTextState& Pastes() const { return pastes_; }
  // Attaches `img` with the next number (images on or off alike).
  void AddImage(PendingImage img);
  // False when images are off, the read failed or there is no image.
  bool HandleClipboardImage(const ClipboardImageMsg& msg);
  // The attached images; the list is emptied, the selection ends, the
  // counter stays.
  std::vector<PendingImage> DrainImages();
  void ClearImages();
  void ClearAttachments();
  // Out of range: ignored. The other images keep their numbers.
  void RemoveImage(int i);
  // The list and counter become copies of the snapshot's; the selection
  // index stays as it was.
  void RestoreImages(const ImageSnapshot& snapshot);
  bool HasPendingImages() const;
  int PendingImagesCount() const;
  bool ImagesDisabled() const { return images_disabled_; }
  // The image state itself, for the UI model's clears on a new, forked or
  // resumed session.
  ImageState* ImagesPtr() { return &images_; }

  // Image selection.
  // Selects the last image when images are on and at least one is attached.
  void EnterImageSelect();
  void ExitImageSelect();
  bool IsInImageSelect() const { return img_select_idx_ >= 0; }
  int SelectedImageIndex() const { return img_select_idx_; }
  // (command, consumed); (empty, false) when the selection is off.
  std::pair<termui::Cmd, bool> HandleImageSelectKey(const termui::KeyMsg& key);
  // The attachment line panel inputs draw under the box; empty without
  // images. `sel` below 0: no label highlighted and the select hint.
  std::string PendingImagesLineWithSelection(int sel) const;

  // Copies.
  // `text` with copies of the paste entries and counter and of the images
  // and image counter.
  InputSnapshot Snapshot(std::string text) const;
  void Restore(const InputSnapshot& snapshot);

  // Any message (keys, blink ticks, window sizes) to the widget, with the
  // placeholder protection: an edit that damages a placeholder removes it
  // whole with its text and the rest of that edit is dropped.
  termui::Cmd PassThroughToTextarea(const termui::Msg& msg);

  // The paste-burst seam; without a detector these do nothing.
  // (command, consumed) for a key.
  std::pair<termui::Cmd, bool> HandlePasteBurstKey(
      const termui::KeyMsg& key, TimePoint now = std::chrono::steady_clock::now());
  termui::Cmd FlushPasteBurst(TimePoint now);
  // Flushes only when `gen` is the current burst generation.
  termui::Cmd HandlePasteBurstFlush(uint64_t gen, TimePoint now);
  PasteBurst* GetPasteBurst() { return paste_burst_.get(); }
  uint64_t BurstGen() const { return burst_gen_; }

  // The widget, for the owner's drawing and cursor questions.
  const termui::TextArea& Textarea() const { return textarea_; }
  // The widget itself, for the owner's cursor mode and placeholder style.
  termui::TextArea& MutableTextarea() { return textarea_; }
  const ImageState& Images() const { return images_; }

 private:
  void FitHeight();
  PasteTarget Target();

  std::string prompt_;
  int max_lines_ = kEditorDefaultMaxLines;
  termui::TextArea textarea_;
  PastedTextState pastes_;
  ImageState images_;
  std::unique_ptr<PasteBurst> paste_burst_;
  uint64_t burst_gen_ = 0;
  int width_ = 0;
  int wrap_width_ = 0;
  bool images_disabled_ = false;
  int img_select_idx_ = -1;
  std::string home_;
};

}  // namespace zedod::cli::tui::core
