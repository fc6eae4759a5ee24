// The main prompt box: text, paste placeholders, images, bash mode, tips and
// the backslash newline.
#include "cli/tui/core/main_composer.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "base/utf8.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/core/model.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace composer_detail {

// Both limits must hold for a paste to go in as plain text: six short lines or a single line of
// 201 bytes is already held back behind a placeholder.
constexpr int kPasteMaxInlineLines = 5;
constexpr size_t kPasteMaxInlineBytes = 200;

// "\r\n" and lone "\r" become "\n"; trailing line breaks go.
std::string NormalizePaste(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      // Skipping the "\n" of a pair keeps it one line break: "a\r\nb\r" becomes "a\nb\n", and the
      // loop below then leaves "a\nb".
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace composer_detail

MainComposer::MainComposer() {
  area_.SetPrompt("> ");
  area_.SetPlaceholder(i18n::T("input.default"));
  const termui::Style placeholder = termui::Style().Foreground(termui::Color::Index(240));
  area_.focused_style.placeholder = placeholder;
  area_.blurred_style.placeholder = placeholder;
  area_.SetMaxHeight(kMaxInputLines);
  area_.SetHeight(1);
  // Newlines come only from InsertString, pastes and the update step's keys.
  area_.SetInsertNewline(false);
  (void)area_.Focus();
}

std::string MainComposer::Value() const { return area_.Value(); }

void MainComposer::SetValue(std::string_view s) {
  area_.SetValue(s);
  AdjustHeight();
}

void MainComposer::InsertString(std::string_view s) {
  area_.InsertString(s);
  AdjustHeight();
}

// Only the text goes; pastes and images stay until ClearAttachments or one of its parts is called.
void MainComposer::ResetBuffer() {
  area_.Reset();
  area_.SetHeight(1);
}

std::string MainComposer::View() const { return area_.View(); }

termui::Cmd MainComposer::Focus() { return area_.Focus(); }

void MainComposer::SetWidth(int width) {
  if (width == width_) return;
  width_ = width;
  // The prompt takes its share of the width, so 80 columns with "> " wrap at 78. The floor of 1
  // keeps the wrap width positive in a very narrow terminal.
  wrap_ = std::max(1, width - static_cast<int>(area_.Prompt().size()));
  area_.SetWidth(wrap_);
  AdjustHeight();
}

void MainComposer::AdjustHeight() {
  // Without a positive wrap width the number of display lines cannot be worked out, so the height
  // is left alone.
  if (wrap_ <= 0) return;
  const int lines = InputDisplayLines(area_.Value(), wrap_, kMaxInputLines);
  if (lines != area_.Height()) area_.SetHeight(lines);
  (void)area_.Update(termui::Msg(termui::WindowSizeMsg{}));
}

void MainComposer::SetPrompt(std::string prompt) {
  if (prompt == area_.Prompt()) return;
  area_.SetPrompt(std::move(prompt));
  if (width_ > 0) {
    const int w = width_;
    // A prompt of another length changes the wrap width. Zeroing width_ gets past the early return
    // in SetWidth, which would otherwise see the same width and recompute nothing.
    width_ = 0;
    SetWidth(w);
  }
}

const std::string& MainComposer::Prompt() const { return area_.Prompt(); }

void MainComposer::SetPlaceholder(std::string s) { area_.SetPlaceholder(std::move(s)); }

const std::string& MainComposer::Placeholder() const { return area_.Placeholder(); }

std::string MainComposer::ExpandPastes(std::string_view s) const { return pastes_.ExpandAll(s); }

void MainComposer::ClearPastes() { pastes_.Clear(); }

bool MainComposer::HasPastes() const { return pastes_.HasPending(); }

const std::vector<PastedTextEntry>& MainComposer::PasteEntries() const {
  return pastes_.Entries();
}

// The order of the checks matters: text that loads as an image becomes an attachment and never
// reaches the prompt, and a blank paste asks for the clipboard's image instead. Only what remains
// is treated as text.
termui::Cmd MainComposer::HandlePaste(const termui::KeyMsg& key, std::string_view home) {
  const std::string text = key.Text();
  if (auto img = TryLoadImage(text, home)) {
    AddImage(std::move(*img));
    return nullptr;
  }
  if (base::TrimSpace(text).empty()) return ReadClipboardImageCmd();
  const std::string norm = composer_detail::NormalizePaste(text);
  const int lines = static_cast<int>(std::count(norm.begin(), norm.end(), '\n')) + 1;
  if (lines <= composer_detail::kPasteMaxInlineLines &&
      norm.size() <= composer_detail::kPasteMaxInlineBytes) {
    area_.InsertString(norm);
  } else {
    // The box shows only the placeholder that Add returns; the full text stays in pastes_ until
    // ExpandPastes puts it back.
    area_.InsertString(pastes_.Add(norm));
  }
  AdjustHeight();
  return nullptr;
}

void MainComposer::ClearAttachments() {
  ClearPastes();
  ClearImages();
}

void MainComposer::ClearImages() {
  images_.clear();
  // Numbering starts over, so the next image attached is number 1.
  image_counter_ = 0;
  img_select_idx_ = -1;
}

bool MainComposer::HasPendingImages() const { return !images_.empty(); }

const std::vector<PendingImage>& MainComposer::PendingImages() const { return images_; }

int MainComposer::ImageCounter() const { return image_counter_; }

// Numbers come from a running counter, not from the list size. Deleting the second of two images
// leaves the counter at 2, so the next one is number 3 and no remaining image shares its number.
void MainComposer::AddImage(PendingImage img) {
  img.index = ++image_counter_;
  images_.push_back(std::move(img));
}

std::vector<PendingImage> MainComposer::DrainImages() {
  std::vector<PendingImage> out = std::move(images_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly. The counter is
  // kept, unlike in ClearImages, and later images go on from the last number.
  images_.clear();
  img_select_idx_ = -1;
  return out;
}

bool MainComposer::HandleClipboardImage(const ClipboardImageMsg& msg) {
  if (msg.err || !msg.img) return false;
  AddImage(*msg.img);
  return true;
}

// The counter resumes at the highest number present: images 2 and 5 give 5, so the next one
// becomes 6. A selection survives only if its position still exists in the new list.
void MainComposer::ReattachImages(const std::vector<PendingImage>& images) {
  images_ = images;
  image_counter_ = 0;
  for (const PendingImage& img : images_) image_counter_ = std::max(image_counter_, img.index);
  if (img_select_idx_ >= static_cast<int>(images_.size())) img_select_idx_ = -1;
}

bool MainComposer::IsInImageSelect() const { return img_select_idx_ >= 0; }

int MainComposer::SelectedImageIndex() const { return img_select_idx_; }

void MainComposer::EnterImageSelect() {
  if (!images_.empty()) img_select_idx_ = static_cast<int>(images_.size()) - 1;
}

void MainComposer::ExitImageSelect() { img_select_idx_ = -1; }

// The bool tells whether the key was used up. An unrelated key ends the selection but returns
// false, so the caller can still give it its ordinary meaning, such as typing a letter.
std::pair<termui::Cmd, bool> MainComposer::HandleImageSelectKey(const termui::KeyMsg& key) {
  using termui::KeyType;
  if (img_select_idx_ < 0) return {nullptr, false};
  const int last = static_cast<int>(images_.size()) - 1;
  // An active selection implies a non-empty list, because the methods that can empty images_ also
  // reset the index to -1. The erase below depends on this, so new code that removes images must
  // do the same.
  img_select_idx_ = std::min(img_select_idx_, last);
  switch (key.type) {
    case KeyType::kLeft:
      img_select_idx_ = std::max(0, img_select_idx_ - 1);
      return {nullptr, true};
    case KeyType::kRight:
      img_select_idx_ = std::min(last, img_select_idx_ + 1);
      return {nullptr, true};
    case KeyType::kDelete:
    case KeyType::kBackspace:
      images_.erase(images_.begin() + img_select_idx_);
      if (images_.empty()) {
        img_select_idx_ = -1;
      } else {
        // The index now points at the image that followed the deleted one. If the last was
        // deleted, it moves back: index 2 of three images becomes 1.
        img_select_idx_ = std::min(img_select_idx_, static_cast<int>(images_.size()) - 1);
      }
      return {nullptr, true};
    case KeyType::kEsc:
    case KeyType::kDown:
      img_select_idx_ = -1;
      return {nullptr, true};
    default:
      img_select_idx_ = -1;
      return {nullptr, false};
  }
}

// Counts logical lines only, so it is true on any wrapped row of the first line;
// CursorOnFirstDisplayRow is the stricter test.
bool MainComposer::CursorAtTopRow() const { return area_.Line() == 0; }

bool MainComposer::CursorAtBottomRow() const { return area_.Line() == area_.LineCount() - 1; }

bool MainComposer::CursorOnFirstDisplayRow() const {
  return area_.Line() == 0 && area_.GetLineInfo().row_offset == 0;
}

// With a last line wrapped into three rows, this holds only from row offset 2.
bool MainComposer::CursorOnLastDisplayRow() const {
  const auto info = area_.GetLineInfo();
  return area_.Line() == area_.LineCount() - 1 && info.row_offset >= info.height - 1;
}

// The text comes from the caller while pastes and images come from the box, so the stored text may
// differ from what is on screen.
InputSnapshot MainComposer::Snapshot(std::string text) const {
  InputSnapshot s;
  s.text = std::move(text);
  s.pastes = pastes_.Snapshot();
  s.images.pending = images_;
  s.images.counter = image_counter_;
  return s;
}

void MainComposer::Restore(const InputSnapshot& s) {
  SetValue(s.text);
  pastes_.Restore(s.pastes);
  images_ = s.images.pending;
  // The counter returns with the images, so numbering goes on as it stood when the snapshot was
  // taken. The selection is not part of a snapshot and is dropped.
  image_counter_ = s.images.counter;
  img_select_idx_ = -1;
}

// An edit can damage a paste placeholder, for instance a backspace at its end. The text is
// therefore compared before and after each key while pastes are pending, and RemoveBroken supplies
// the repaired text. Other messages, and keys without pending pastes, only have the height
// adjusted when the text changed.
termui::Cmd MainComposer::PassThrough(const termui::Msg& msg) {
  const std::string before = area_.Value();
  termui::Cmd cmd = area_.Update(msg);
  if (!msg.Is<termui::KeyMsg>() || !pastes_.HasPending()) {
    if (area_.Value() != before) AdjustHeight();
    return cmd;
  }
  const std::string after = area_.Value();
  if (after == before) return cmd;
  auto [fixed, broken] = pastes_.RemoveBroken(before, after);
  if (broken) area_.SetValue(fixed);
  AdjustHeight();
  return cmd;
}

termui::Cmd MainComposer::PassThroughKey(const termui::KeyMsg& key) {
  return PassThrough(termui::Msg(key));
}

// Both prompts are two characters long, so switching modes leaves the wrap width as it was.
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
  // A tip is refused while another is active, when it has no choices, or when its number is stale:
  // ClearTip raises show_gen, say from 4 to 5, so a tip requested under 4 that arrives afterwards
  // is dropped.
  if (tip_.active || !tip || tip->choices.empty() || gen != tip_.show_gen) return false;
  tip_.active = tip;
  tip_.cached_render.clear();
  std::string choices;
  for (size_t i = 0; i < tip->choices.size(); ++i) {
    if (i > 0) choices += "  ";
    choices += std::to_string(i + 1) + ": " + tip->choices[i].label;
  }
  // The choices take the place of the placeholder, for example "1: Yes  2: No", so they show only
  // while the box is empty. Sanitize runs over the finished text because the labels come with the
  // tip.
  SetPlaceholder(termui::Sanitize(choices));
  return true;
}

void MainComposer::ClearTip(std::string placeholder) {
  if (!tip_.active) return;
  tip_.active.reset();
  tip_.cached_render.clear();
  ++tip_.show_gen;
  SetPlaceholder(std::move(placeholder));
}

std::string MainComposer::RenderTipLine(const termui::Style& style) const {
  if (!tip_.active) return {};
  // The first rendering is reused, its style included, until the tip is accepted anew or cleared;
  // both empty the cache.
  if (!tip_.cached_render.empty()) return tip_.cached_render;
  const std::string question(base::TrimSpace(tip_.active->question));
  if (question.empty()) return {};
  tip_.cached_render = "    └ " + style.Render(termui::Sanitize(question));
  return tip_.cached_render;
}

// A digit counts as an answer only during a run, typed singly and into a blank box; otherwise it
// is ordinary text. Choices above 9 cannot be reached this way, only through ResolveTipChoice.
std::pair<TipAction, bool> MainComposer::HandleTipShortcut(const termui::KeyMsg& key,
                                                           bool running) const {
  if (!tip_.active || !running || key.paste || key.alt) return {nullptr, false};
  if (key.type != termui::KeyType::kRunes || key.runes.size() != 1) return {nullptr, false};
  const char32_t r = key.runes[0];
  if (r < U'1' || r > U'9') return {nullptr, false};
  if (!base::TrimSpace(area_.Value()).empty()) return {nullptr, false};
  return ResolveTipChoice(std::string(1, static_cast<char>(r)));
}

std::pair<TipAction, bool> MainComposer::ResolveTipChoice(std::string_view text) const {
  if (!tip_.active || tip_.active->choices.empty()) return {nullptr, false};
  size_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number: "2" passes, while "2x", " 2" and an empty text do not.
  if (ec != std::errc() || ptr != text.data() + text.size()) return {nullptr, false};
  if (n < 1 || n > tip_.active->choices.size()) return {nullptr, false};
  TipAction action = tip_.active->choices[n - 1].action;
  // An empty action becomes one that does nothing, so a valid choice always yields something
  // callable.
  if (!action) action = [] {};
  return {std::move(action), true};
}

// Looks at the character before the cursor, not at the end of the text. With "ab\" and the cursor
// at column 3, the loop decodes a, b and the backslash, which is then replaced by a line break.
// False means nothing was changed.
bool MainComposer::SwapTrailingBackslashForNewline() {
  const int col = area_.Column();
  if (col <= 0) return false;
  const std::string value = area_.Value();
  size_t pos = 0;
  // The area gives a line and a column, so the byte offset of the line's start is found by
  // skipping one "\n" per line above it.
  for (int i = 0; i < area_.Line(); ++i) {
    const size_t nl = value.find('\n', pos);
    if (nl == std::string::npos) return false;
    pos = nl + 1;
  }
  // The character just before the cursor on its logical line.
  char32_t before = 0;
  for (int c = 0; c < col; ++c) {
    if (pos >= value.size() || value[pos] == '\n') return false;
    const base::DecodedRune r = base::DecodeRune(std::string_view(value).substr(pos));
    before = r.rune;
    // The column counts characters while pos counts bytes, so each step adds the decoded width, at
    // least 1 so that the walk moves on.
    pos += static_cast<size_t>(std::max(1, r.width));
  }
  if (before != U'\\') return false;
  // Deleting through a backspace key lets the area move its own cursor, so the line break lands
  // where the backslash stood.
  termui::KeyMsg backspace;
  backspace.type = termui::KeyType::kBackspace;
  (void)area_.Update(termui::Msg(backspace));
  area_.InsertString("\n");
  AdjustHeight();
  return true;
}

termui::Cmd MainComposer::SetCursorStatic(bool is_static) {
  const termui::CursorMode want = is_static ? termui::CursorMode::kStatic : termui::CursorMode::kBlink;
  if (area_.GetCursorMode() == want) return nullptr;
  area_.SetCursorMode(want);
  // Going back to blinking needs a new blink command to run; a static cursor needs none.
  return is_static ? nullptr : area_.BlinkCmd();
}

termui::Cmd MainComposer::FreezeCursorBlink() {
  area_.SetCursorMode(area_.GetCursorMode());  // visible now, a new blink period
  return area_.BlinkCmd();
}

}  // namespace zedod::cli::tui::core
