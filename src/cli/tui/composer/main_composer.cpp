// The main prompt box: text, paste placeholders, images, bash mode, tips and
// the backslash newline.
#include "cli/tui/composer/main_composer.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "base/utf8.h"
#include "cli/i18n/i18n.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace composer_detail {

// Hands most editing, paste, image and selection work to one EditorCore and adds the state that
// only the main prompt has: bash mode and the active tip. Tips are guarded by a generation number:
// AcceptTipShowMsg takes a tip only under the current number, and ClearTip raises it so that older
// messages are refused. Bash mode and tips both write over the placeholder without saving it, so
// the caller passes in the text to show when either ends. A few methods bypass the core's editing
// calls and drive its text area directly, for the cursor mode and the backslash newline.
EditorCoreOptions MainPromptOptions(std::string home) {
  EditorCoreOptions o;
  o.placeholder = i18n::T("input.default");
  o.prompt = "> ";
  o.max_lines = kMaxInputLines;
  o.home = std::move(home);
  return o;
}

}  // namespace composer_detail

MainComposer::MainComposer(std::string home)
    : core_(composer_detail::MainPromptOptions(std::move(home))) {
  termui::TextArea& area = core_.MutableTextarea();
  const termui::Style placeholder = termui::Style().Foreground(termui::Color::Index(240));
  // Both states get the same style, so the hint does not change colour when focus moves.
  area.focused_style.placeholder = placeholder;
  area.blurred_style.placeholder = placeholder;
  (void)core_.Focus();
}

std::string MainComposer::Value() const { return core_.Value(); }
void MainComposer::SetValue(std::string_view s) { core_.SetValue(s); }
void MainComposer::InsertString(std::string_view s) { core_.InsertString(s); }
void MainComposer::ResetBuffer() { core_.ResetBuffer(); }
std::string MainComposer::View() const { return core_.View(); }
termui::Cmd MainComposer::Focus() { return core_.Focus(); }
void MainComposer::SetWidth(int width) { core_.SetWidth(width); }

void MainComposer::AdjustHeight() {
  core_.AdjustHeight();
  // The viewport follows the new height.
  (void)core_.MutableTextarea().Update(termui::Msg(termui::WindowSizeMsg{}));
}

void MainComposer::SetPrompt(std::string prompt) { core_.SetPrompt(std::move(prompt)); }
const std::string& MainComposer::Prompt() const { return core_.Prompt(); }
void MainComposer::SetPlaceholder(std::string s) { core_.SetPlaceholder(std::move(s)); }
const std::string& MainComposer::Placeholder() const { return core_.Placeholder(); }

std::string MainComposer::ExpandPastes(std::string_view s) const { return core_.ExpandPastes(s); }
void MainComposer::ClearPastes() { core_.ClearPastes(); }
bool MainComposer::HasPastes() const { return core_.HasPastes(); }

// Hands out a reference, not a copy: copy the entries before a call that changes the pastes.
const std::vector<PastedTextEntry>& MainComposer::PasteEntries() const {
  return core_.Pastes().Entries();
}

termui::Cmd MainComposer::HandlePaste(const termui::KeyMsg& key) { return core_.HandlePaste(key); }

void MainComposer::ClearAttachments() { core_.ClearAttachments(); }
void MainComposer::ClearImages() { core_.ClearImages(); }
bool MainComposer::HasPendingImages() const { return core_.HasPendingImages(); }

const std::vector<PendingImage>& MainComposer::PendingImages() const {
  return core_.Images().pending;
}

int MainComposer::ImageCounter() const { return core_.Images().counter; }
void MainComposer::AddImage(PendingImage img) { core_.AddImage(std::move(img)); }
std::vector<PendingImage> MainComposer::DrainImages() { return core_.DrainImages(); }

bool MainComposer::HandleClipboardImage(const ClipboardImageMsg& msg) {
  return core_.HandleClipboardImage(msg);
}

void MainComposer::ReattachImages(const std::vector<PendingImage>& images) {
  // The counter continues after the highest number shown, so an image added
  // while editing never repeats one of these labels.
  ImageSnapshot snap{images, 0};
  // Images numbered 2 and 5 give a counter of 5, so the next one added is 6; an empty list leaves
  // 0 and the next is 1.
  for (const PendingImage& img : images) snap.counter = std::max(snap.counter, img.index);
  core_.RestoreImages(snap);
  // A selection made on the old list may point past the new one: index 2 with two images left is
  // dropped. The cast matters, because -1 (selection off) compared with an unsigned size would
  // count as huge.
  if (core_.SelectedImageIndex() >= static_cast<int>(images.size())) core_.ExitImageSelect();
}

bool MainComposer::IsInImageSelect() const { return core_.IsInImageSelect(); }
int MainComposer::SelectedImageIndex() const { return core_.SelectedImageIndex(); }
void MainComposer::EnterImageSelect() { core_.EnterImageSelect(); }
void MainComposer::ExitImageSelect() { core_.ExitImageSelect(); }

std::pair<termui::Cmd, bool> MainComposer::HandleImageSelectKey(const termui::KeyMsg& key) {
  return core_.HandleImageSelectKey(key);
}

bool MainComposer::CursorAtTopRow() const { return core_.CursorAtTopRow(); }
bool MainComposer::CursorAtBottomRow() const { return core_.CursorAtBottomRow(); }

// Both tests are needed: a long first line can wrap, and the cursor on its second row has Line() 0
// but a row offset of 1.
bool MainComposer::CursorOnFirstDisplayRow() const {
  const termui::TextArea& area = core_.Textarea();
  return area.Line() == 0 && area.GetLineInfo().row_offset == 0;
}

bool MainComposer::CursorOnLastDisplayRow() const {
  const termui::TextArea& area = core_.Textarea();
  const auto info = area.GetLineInfo();
  // Offsets count from 0 within the current logical line, so a last line wrapped to 3 rows is at
  // its end at offset 2.
  return area.Line() == area.LineCount() - 1 && info.row_offset >= info.height - 1;
}

InputSnapshot MainComposer::Snapshot(std::string text) const {
  return core_.Snapshot(std::move(text));
}

void MainComposer::Restore(const InputSnapshot& s) { core_.Restore(s); }

termui::Cmd MainComposer::PassThrough(const termui::Msg& msg) {
  return core_.PassThroughToTextarea(msg);
}

// The height is fitted before the command is returned, so the caller gets a box that already
// matches the edit.
termui::Cmd MainComposer::PassThroughKey(const termui::KeyMsg& key) {
  termui::Cmd cmd = core_.PassThroughToTextarea(termui::Msg(key));
  core_.AdjustHeight();
  return cmd;
}

// Both prompts are two characters long, so entering or leaving the mode keeps the wrap width.
void MainComposer::EnterBashMode(std::string placeholder) {
  bash_mode_ = true;
  SetPrompt("! ");
  SetPlaceholder(std::move(placeholder));
}

void MainComposer::ExitBashMode(std::string placeholder) {
  bash_mode_ = false;
  SetPrompt("> ");
  SetPlaceholder(std::move(placeholder));
}

bool MainComposer::AcceptTipShowMsg(uint64_t gen, const std::optional<tips::Tip>& tip) {
  // A refusal changes nothing: the tip shown, the placeholder and the generation stay as they
  // were.
  if (tip_.active || !tip || tip->choices.empty() || gen != tip_.show_gen) return false;
  tip_.active = tip;
  tip_.cached_render.clear();
  std::string choices;
  for (size_t i = 0; i < tip->choices.size(); ++i) {
    if (i > 0) choices += "  ";
    // Numbers shown start at 1; ResolveTipChoice subtracts 1 again to find the choice.
    choices += std::to_string(i + 1) + ": " + tip->choices[i].label;
  }
  SetPlaceholder(termui::Sanitize(choices));
  return true;
}

void MainComposer::ClearTip(std::string placeholder) {
  // With no tip shown, the placeholder and the generation are left alone, so a repeated call
  // cannot overwrite a newer placeholder.
  if (!tip_.active) return;
  tip_.active.reset();
  tip_.cached_render.clear();
  ++tip_.show_gen;
  SetPlaceholder(std::move(placeholder));
}

std::string MainComposer::RenderTipLine(const termui::Style& style) const {
  if (!tip_.active) return {};
  // The cache does not depend on `style`: the first style rendered stays until the tip is accepted
  // anew or cleared.
  if (!tip_.cached_render.empty()) return tip_.cached_render;
  const std::string question(base::TrimSpace(tip_.active->question));
  if (question.empty()) return {};
  tip_.cached_render = "    └ " + style.Render(termui::Sanitize(question));
  return tip_.cached_render;
}

std::pair<TipAction, bool> MainComposer::HandleTipShortcut(const termui::KeyMsg& key,
                                                           bool running) const {
  // A pasted digit or one with Alt is not an answer and is left to the caller.
  if (!tip_.active || !running || key.paste || key.alt) return {nullptr, false};
  if (key.type != termui::KeyType::kRunes || key.runes.size() != 1) return {nullptr, false};
  const char32_t r = key.runes[0];
  // Compares code points, so only ASCII digits pass and the cast to char below loses nothing. A
  // tenth choice can be reached only through ResolveTipChoice.
  if (r < U'1' || r > U'9') return {nullptr, false};
  // Once the box holds real text, a digit is part of the message; white space alone still counts
  // as empty.
  if (!base::TrimSpace(core_.Value()).empty()) return {nullptr, false};
  return ResolveTipChoice(std::string(1, static_cast<char>(r)));
}

std::pair<TipAction, bool> MainComposer::ResolveTipChoice(std::string_view text) const {
  if (!tip_.active || tip_.active->choices.empty()) return {nullptr, false};
  size_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number: "1x" stops before the end, " 1" and "-1" do not parse, and
  // a number too big for size_t sets the error.
  if (ec != std::errc() || ptr != text.data() + text.size()) return {nullptr, false};
  // Ruling out 0 first keeps `n - 1` from wrapping round.
  if (n < 1 || n > tip_.active->choices.size()) return {nullptr, false};
  // A copy, so the caller can clear the tip before running it.
  TipAction action = tip_.active->choices[n - 1].action;
  // Calling an empty std::function throws, so a choice without work gets one that does nothing and
  // still counts as handled.
  if (!action) action = [] {};
  return {std::move(action), true};
}

bool MainComposer::SwapTrailingBackslashForNewline() {
  const termui::TextArea& area = core_.Textarea();
  const int col = area.Column();
  if (col <= 0) return false;
  const std::string value = area.Value();
  size_t pos = 0;
  for (int i = 0; i < area.Line(); ++i) {
    const size_t nl = value.find('\n', pos);
    if (nl == std::string::npos) return false;
    pos = nl + 1;
  }
  // The character just before the cursor on its logical line.
  char32_t before = 0;
  // The column counts characters while `pos` counts bytes, so each one is decoded: "é\" is two
  // columns but three bytes.
  for (int c = 0; c < col; ++c) {
    if (pos >= value.size() || value[pos] == '\n') return false;
    const base::DecodedRune r = base::DecodeRune(std::string_view(value).substr(pos));
    before = r.rune;
    // Moves on by at least one byte, even if the decoder reports a width of 0.
    pos += static_cast<size_t>(std::max(1, r.width));
  }
  if (before != U'\\') return false;
  // Editing through a backspace at the cursor, not through SetValue, keeps the cursor in place:
  // "a\b" with the cursor after the backslash becomes "a", a line break, "b".
  termui::KeyMsg backspace;
  backspace.type = termui::KeyType::kBackspace;
  (void)core_.MutableTextarea().Update(termui::Msg(backspace));
  core_.InsertString("\n");
  return true;
}

termui::Cmd MainComposer::SetCursorStatic(bool is_static) {
  const termui::CursorMode want =
      is_static ? termui::CursorMode::kStatic : termui::CursorMode::kBlink;
  termui::TextArea& area = core_.MutableTextarea();
  // Without a change of mode no command is returned, so calling this repeatedly does not start
  // further blink commands.
  if (area.GetCursorMode() == want) return nullptr;
  area.SetCursorMode(want);
  return is_static ? nullptr : area.BlinkCmd();
}

// Keeps the mode, static or blinking. It must not skip an unchanged mode as SetCursorStatic does,
// since setting it again is what shows the cursor.
termui::Cmd MainComposer::FreezeCursorBlink() {
  termui::TextArea& area = core_.MutableTextarea();
  area.SetCursorMode(area.GetCursorMode());  // visible now, a new blink period
  return area.BlinkCmd();
}

}  // namespace zedod::cli::tui::core
