// The prompt box at the bottom of the interactive screen: one EditorCore
// (the text with its paste placeholders and attached images) and what only
// the main prompt has: bash mode ("! " prompt), the tip shown while a turn runs (a question
// whose numbered answers a single digit picks), the backslash-Enter newline,
// the cursor's blink mode and the re-attachment of a queued message's images.
//
// The UI model holds exactly one, created with it, and calls it from its
// update and view steps; the composer key rules and voice input call it too.
// Tip actions are returned, never run here: the caller clears the tip and
// starts the action on a thread of its own.
//
// THREAD-SAFETY: UI thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/composer/editor_core.h"
#include "cli/tui/core/images.h"
#include "cli/tui/core/state.h"
#include "cli/tui/tips/tips.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"
#include "platform/termui/style.h"
#include "platform/termui/textarea.h"

namespace zedod::cli::tui::core {

// The most display lines the input box grows to; taller text scrolls in it.
inline constexpr int kMaxInputLines = 6;

// A tip answer's work; the caller runs it on a thread of its own.
using TipAction = std::function<void()>;

class MainComposer {
 public:
  // Prompt "> ", the default placeholder, at most 6 lines, images on,
  // focused. `home` replaces a leading "~" of a pasted image path.
  explicit MainComposer(std::string home = {});

  EditorCore& Core() { return core_; }
  const EditorCore& Core() const { return core_; }

  // The text, placeholders unexpanded.
  std::string Value() const;
  // Replaces the text (cursor at its end) and fits the height.
  void SetValue(std::string_view s);
  // Inserts at the cursor as typed input ("\n" splits the line); fits.
  void InsertString(std::string_view s);
  // Empties the text and sets the height back to 1; placeholders and images
  // stay.
  void ResetBuffer();
  std::string View() const;
  platform::termui::Cmd Focus();
  // The box's total width (the screen width minus 6); the text wraps at that
  // minus the prompt's length, at least 1.
  void SetWidth(int width);
  int Width() const { return core_.Width(); }
  // Fits the height to the word-wrapped text, 1 to 6 lines.
  void AdjustHeight();
  // A new prompt re-applies the width so the wrap width follows it.
  void SetPrompt(std::string prompt);
  const std::string& Prompt() const;
  void SetPlaceholder(std::string s);
  const std::string& Placeholder() const;

  // Pastes.
  std::string ExpandPastes(std::string_view s) const;
  std::string ValueWithExpandedPastes() const { return ExpandPastes(Value()); }
  void ClearPastes();
  bool HasPastes() const;
  const std::vector<PastedTextEntry>& PasteEntries() const;
  // A bracketed paste: an image path attaches the image; white space only
  // reads the clipboard's picture (the returned command); a text over five
  // lines or 200 bytes becomes a "[Pasted text #N +L lines]" placeholder;
  // anything else is inserted as typed.
  platform::termui::Cmd HandlePaste(const platform::termui::KeyMsg& key);

  // Images.
  void ClearAttachments();
  void ClearImages();
  bool HasPendingImages() const;
  const std::vector<PendingImage>& PendingImages() const;
  int ImageCounter() const;
  // The number the last image took (a replayed transcript's images count).
  void SetImageCounter(int n) { core_.ImagesPtr()->counter = n; }
  // Attaches with the next number.
  void AddImage(PendingImage img);
  // The images, the list emptied and the selection off; numbering goes on.
  std::vector<PendingImage> DrainImages();
  bool HandleClipboardImage(const ClipboardImageMsg& msg);
  // The images of a queued message taken back for editing; the next image
  // attached takes the number after the highest of them.
  void ReattachImages(const std::vector<PendingImage>& images);

  // Image selection: -1 when off.
  bool IsInImageSelect() const;
  int SelectedImageIndex() const;
  void EnterImageSelect();
  void ExitImageSelect();
  // Left/Right move, Delete/Backspace remove, Esc and Down leave (consumed);
  // Up leaves and is handed on; any other key leaves and is handed on.
  std::pair<platform::termui::Cmd, bool> HandleImageSelectKey(const platform::termui::KeyMsg& key);

  // Logical lines, not wrapped display lines.
  bool CursorAtTopRow() const;
  bool CursorAtBottomRow() const;
  // Display rows of the wrapped text.
  bool CursorOnFirstDisplayRow() const;
  bool CursorOnLastDisplayRow() const;

  // Copies of the whole input, for history and queued edits.
  InputSnapshot Snapshot(std::string text) const;
  void Restore(const InputSnapshot& s);

  // Any message for the text area (keys, blink ticks, sizes): an edit that
  // damages a paste placeholder drops it whole; the height is fitted.
  platform::termui::Cmd PassThrough(const platform::termui::Msg& msg);
  platform::termui::Cmd PassThroughKey(const platform::termui::KeyMsg& key);

  // Bash mode.
  bool BashMode() const { return bash_mode_; }
  void EnterBashMode(std::string placeholder);
  void ExitBashMode(std::string placeholder);

  // Tips.
  bool HasTip() const { return tip_.active.has_value(); }
  const std::optional<tips::Tip>& ActiveTip() const { return tip_.active; }
  uint64_t TipShowGen() const { return tip_.show_gen; }
  uint64_t BumpTipShowGen() { return ++tip_.show_gen; }
  // Shows `tip` when none is shown, it has choices and `gen` is current;
  // the placeholder becomes "1: a  2: b".
  bool AcceptTipShowMsg(uint64_t gen, const std::optional<tips::Tip>& tip);
  void ClearTip(std::string placeholder);
  // "    └ " and the trimmed question in `style`; empty without a tip or
  // with an empty question. Rendered once per tip.
  std::string RenderTipLine(const platform::termui::Style& style) const;
  // A digit 1-9 typed into an empty box while a turn runs picks a choice.
  std::pair<TipAction, bool> HandleTipShortcut(const platform::termui::KeyMsg& key,
                                               bool running) const;
  std::pair<TipAction, bool> ResolveTipChoice(std::string_view text) const;

  // Enter just after a "\": the backslash becomes a line break (true).
  bool SwapTrailingBackslashForNewline();

  // Cursor blink: static while an argument hint is shown.
  platform::termui::Cmd SetCursorStatic(bool is_static);
  platform::termui::Cmd FreezeCursorBlink();

  // The text area, for the view and the tests.
  const platform::termui::TextArea& Widget() const { return core_.Textarea(); }

 private:
  struct TipState {
    std::optional<tips::Tip> active;
    uint64_t show_gen = 0;
    mutable std::string cached_render;
  };

  EditorCore core_;
  bool bash_mode_ = false;
  TipState tip_;
};

}  // namespace zedod::cli::tui::core
