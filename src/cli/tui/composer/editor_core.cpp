/*
 * Keeps three things side by side for one text box: the widget's raw text, the paste entries its
 * placeholders stand for, and the attached images with their selection. Pastes and burst keys go
 * to free functions that work on the box through the pointers of Target(); ordinary messages go
 * through PassThroughToTextarea, which compares the text before and after to protect placeholders.
 * Width flows one way, from SetWidth to the wrap width, the widget and then the height, and until
 * a width is set no height is fitted. Text, pastes and images are cleared separately, so an owner
 * that wants an empty box must call ResetBuffer as well as ClearAttachments.
 */
#include "cli/tui/composer/editor_core.h"

#include <algorithm>
#include <filesystem>

#include "cli/i18n/i18n.h"
#include "cli/tui/composer/pasteburst.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// The wrap width of a box `width` cells wide under `prompt`: the prompt's
// cells (not its bytes) come off, and at least one cell is left.
int EditorWrapWidth(int width, std::string_view prompt) {
  // A width of 80 under "> " gives 78, and under a prompt of two wide characters and a blank it
  // gives 75; a width of 1 under "> " would be -1 and becomes 1.
  return std::max(1, width - termui::StringWidth(prompt));
}

}  // namespace

EditorCore::EditorCore(EditorCoreOptions options)
    : prompt_(std::move(options.prompt)),
      max_lines_(options.max_lines > 0 ? options.max_lines : kEditorDefaultMaxLines),
      images_disabled_(options.images_disabled),
      home_(std::move(options.home)) {
  textarea_.SetPlaceholder(std::move(options.placeholder));
  // Reads the member, because options.prompt was moved from in the initializer list.
  textarea_.SetPrompt(prompt_);
  textarea_.SetMaxHeight(max_lines_);
  textarea_.SetHeight(1);
  // A newline enters only through InsertString, a paste or the owner's keys.
  textarea_.SetInsertNewline(false);
  // Starts from the widget's own styles, so whatever is not set below keeps the widget's look.
  termui::TextAreaStyles focused = textarea_.focused_style;
  focused.base = termui::Style();
  focused.cursor_line = termui::Style();
  if (options.focused_color) {
    focused.text = termui::Style().Foreground(*options.focused_color).Bold();
    focused.cursor_line = focused.text;
  }
  // Copied after the focused colour is applied: without a blurred colour the unfocused box keeps
  // the focused colour and bold.
  termui::TextAreaStyles blurred = focused;
  if (options.blurred_color) {
    const termui::Style s = termui::Style().Foreground(*options.blurred_color);
    blurred.prompt = s;
    blurred.text = s;
    blurred.cursor_line = s;
  }
  textarea_.focused_style = focused;
  textarea_.blurred_style = blurred;
  // A null pointer is how the burst methods below know that there is no detector.
  if (options.paste_burst) paste_burst_ = std::make_unique<PasteBurst>();
}

// Defined here, where PasteBurst is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
EditorCore::~EditorCore() = default;
EditorCore::EditorCore(EditorCore&&) noexcept = default;
EditorCore& EditorCore::operator=(EditorCore&&) noexcept = default;

termui::Cmd EditorCore::Focus() { return textarea_.Focus(); }
void EditorCore::Blur() { textarea_.Blur(); }
bool EditorCore::Focused() const { return textarea_.Focused(); }
std::string EditorCore::View() const { return textarea_.View(); }

std::vector<std::string> EditorCore::Lines(int width) {
  SetWidth(width);
  std::string view = View();
  // Only the end of the whole view is trimmed, so earlier lines keep their padding. A view of
  // nothing but blanks gives npos and becomes empty.
  const size_t end = view.find_last_not_of(" \n");
  view.resize(end == std::string::npos ? 0 : end + 1);
  if (view.empty()) return {};
  return termui::SplitLines(view);
}

// Measures the text without touching the widget, so an owner can ask about a width before applying
// it.
int EditorCore::DesiredHeight(int width) const {
  return EditorDisplayLines(Value(), EditorWrapWidth(width, prompt_), max_lines_);
}

std::string EditorCore::Value() const { return textarea_.Value(); }
std::string EditorCore::ValueWithExpandedPastes() const { return ExpandPastes(Value()); }
std::string EditorCore::ExpandPastes(std::string_view s) const { return pastes_.ExpandAll(s); }

// Paste entries and images are left alone; text that holds placeholders needs its entries put back
// too, as Restore does.
void EditorCore::SetValue(std::string_view s) {
  textarea_.SetValue(s);
  AdjustHeight();
}

void EditorCore::InsertString(std::string_view s) {
  textarea_.InsertString(s);
  AdjustHeight();
}

void EditorCore::ResetBuffer() {
  textarea_.Reset();
  // Set directly, since AdjustHeight does nothing before a width is known.
  textarea_.SetHeight(1);
  burst_gen_ = 0;
  if (paste_burst_) paste_burst_->Reset();
}

void EditorCore::SetPrompt(std::string p) {
  if (p == prompt_) return;
  prompt_ = std::move(p);
  textarea_.SetPrompt(prompt_);
  if (width_ > 0) {
    const int w = width_;
    // Zeroing the stored width gets past SetWidth's early return, so the same total is divided
    // anew: at 80, going from "> " to ">>> " moves the wrap width from 78 to 76.
    width_ = 0;
    SetWidth(w);
  }
}

void EditorCore::SetPlaceholder(std::string s) { textarea_.SetPlaceholder(std::move(s)); }
const std::string& EditorCore::Placeholder() const { return textarea_.Placeholder(); }
bool EditorCore::CursorAtTopRow() const { return textarea_.Line() == 0; }
bool EditorCore::CursorAtBottomRow() const { return textarea_.Line() == textarea_.LineCount() - 1; }

void EditorCore::SetWidth(int w) {
  if (w == width_) return;
  width_ = w;
  wrap_width_ = EditorWrapWidth(w, prompt_);
  // The widget takes the new width before the height is fitted to it.
  textarea_.SetWidth(wrap_width_);
  FitHeight();
}

void EditorCore::AdjustHeight() {
  // EditorWrapWidth gives at least 1, so 0 can only mean that no width was set.
  if (wrap_width_ > 0) FitHeight();
}

void EditorCore::FitHeight() { FitTextareaHeight(textarea_, wrap_width_, max_lines_); }

// The pointers lead into this box and do not follow a move, so a target is built for the call at
// hand and not kept.
PasteTarget EditorCore::Target() {
  // A box with images off takes no image by any path: a pasted image file
  // is typed in as its path.
  return {&textarea_,  &pastes_,   images_disabled_ ? nullptr : &images_,
          wrap_width_, max_lines_, home_};
}

termui::Cmd EditorCore::HandlePaste(const termui::KeyMsg& key) {
  return InsertPastedText(Target(), key.Text());
}

// A placeholder still in the text becomes plain characters once its entry is gone.
void EditorCore::ClearPastes() { pastes_.Clear(); }
bool EditorCore::HasPastes() const { return pastes_.HasPending(); }

void EditorCore::AddImage(PendingImage img) {
  // Overwrites whatever index the image came with; the first one gets 1.
  img.index = ++images_.counter;
  images_.pending.push_back(std::move(img));
}

bool EditorCore::HandleClipboardImage(const ClipboardImageMsg& msg) {
  // An error wins even when the message also carries a picture.
  if (images_disabled_ || msg.err || !msg.img) return false;
  AddImage(*msg.img);
  return true;
}

std::vector<PendingImage> EditorCore::DrainImages() {
  std::vector<PendingImage> out = std::move(images_.pending);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  images_.pending.clear();
  images_.selecting = false;
  images_.selected_idx = 0;
  img_select_idx_ = -1;
  return out;
}

void EditorCore::ClearImages() {
  images_.pending.clear();
  // Unlike DrainImages, numbering starts again at 1.
  images_.counter = 0;
  images_.selecting = false;
  images_.selected_idx = 0;
  img_select_idx_ = -1;
}

void EditorCore::ClearAttachments() {
  ClearPastes();
  ClearImages();
}

// With three images and index 2 selected, removing it leaves two and selects index 1; removing the
// sole image gives -1, which ends the selection. Removing an image before the selected one keeps
// the index, which then points at the following image.
void EditorCore::RemoveImage(int i) {
  if (i < 0 || i >= PendingImagesCount()) return;
  images_.pending.erase(images_.pending.begin() + i);
  // The selection stays on a valid image, or goes off with the last one.
  if (img_select_idx_ >= PendingImagesCount()) img_select_idx_ = PendingImagesCount() - 1;
}

void EditorCore::RestoreImages(const ImageSnapshot& snapshot) {
  images_.pending = snapshot.pending;
  images_.counter = snapshot.counter;
  images_.selecting = false;
  images_.selected_idx = 0;
  // A selection at 2 over a restored list of one image becomes 0; over an empty list it becomes
  // -1.
  if (img_select_idx_ >= PendingImagesCount()) img_select_idx_ = PendingImagesCount() - 1;
}

bool EditorCore::HasPendingImages() const { return !images_.pending.empty(); }
int EditorCore::PendingImagesCount() const { return static_cast<int>(images_.pending.size()); }

void EditorCore::EnterImageSelect() {
  if (!images_disabled_ && HasPendingImages()) img_select_idx_ = PendingImagesCount() - 1;
}

void EditorCore::ExitImageSelect() { img_select_idx_ = -1; }

std::pair<termui::Cmd, bool> EditorCore::HandleImageSelectKey(const termui::KeyMsg& key) {
  if (!IsInImageSelect()) return {nullptr, false};
  switch (key.type) {
    case termui::KeyType::kLeft:
      img_select_idx_ = std::max(0, img_select_idx_ - 1);
      return {nullptr, true};
    case termui::KeyType::kRight:
      img_select_idx_ = std::min(PendingImagesCount() - 1, img_select_idx_ + 1);
      return {nullptr, true};
    case termui::KeyType::kDown:
    case termui::KeyType::kEsc:
      img_select_idx_ = -1;
      return {nullptr, true};
    case termui::KeyType::kBackspace:
    case termui::KeyType::kDelete:
      RemoveImage(img_select_idx_);
      return {nullptr, true};
    default:
      // Another key ends the selection but is not consumed, so the caller can still give it its
      // ordinary meaning.
      img_select_idx_ = -1;
      return {nullptr, false};
  }
}

// `sel` is a position in the list, not an image's number: with images #4 and #5 attached, 1
// highlights #5.
std::string EditorCore::PendingImagesLineWithSelection(int sel) const {
  if (images_.pending.empty()) return "";
  static const termui::Style selected =
      termui::Style().Bold().Foreground(termui::Color::Adaptive("#874BFD", "#7D56F4"));
  static const termui::Style grey =
      termui::Style().Foreground(termui::Color::Adaptive("#999999", "#888888"));
  // Grey throughout but for the selected label.
  std::string line;
  for (size_t i = 0; i < images_.pending.size(); ++i) {
    const PendingImage& img = images_.pending[i];
    const std::string label =
        i18n::T("view.image_label",
                {std::to_string(img.index),
                 termui::Sanitize(std::filesystem::path(img.path).filename().string())});
    if (i > 0) line += grey.Render("  ");
    line += (static_cast<int>(i) == sel ? selected : grey).Render(label);
  }
  line += grey.Render("  " + i18n::T(sel < 0 ? "view.image_select" : "view.image_delete"));
  return line;
}

InputSnapshot EditorCore::Snapshot(std::string text) const {
  return {std::move(text), pastes_.Snapshot(), {images_.pending, images_.counter}};
}

// Writes the text straight to the widget, past the placeholder check, so the old entries are not
// matched against the new text before they are replaced.
void EditorCore::Restore(const InputSnapshot& snapshot) {
  SetValue(snapshot.text);
  pastes_.Restore(snapshot.pastes);
  images_.pending = snapshot.images.pending;
  images_.counter = snapshot.images.counter;
  images_.selecting = false;
  images_.selected_idx = 0;
  img_select_idx_ = -1;
}

// Backspace after "abc [Pasted text #1 +6 lines]" cuts the bracket; RemoveBroken sees both texts
// and the box ends up with "abc " and no entry. Messages that leave the text alone, such as cursor
// moves, return early.
termui::Cmd EditorCore::PassThroughToTextarea(const termui::Msg& msg) {
  const std::string before = Value();
  termui::Cmd cmd = textarea_.Update(msg);
  std::string after = Value();
  if (after == before) return cmd;
  auto [value, broken] = pastes_.RemoveBroken(before, after);
  if (broken) {
    // The damaging edit is dropped whole with the placeholder it touched.
    textarea_.SetValue(value);
    // Keeps `after` equal to what the widget now holds, so the height check judges the final text.
    after = std::move(value);
  }
  if (after != before) AdjustHeight();
  return cmd;
}

std::pair<termui::Cmd, bool> EditorCore::HandlePasteBurstKey(const termui::KeyMsg& key,
                                                             TimePoint now) {
  if (!paste_burst_) return {nullptr, false};
  return HandlePasteBurst(Target(), paste_burst_.get(), &burst_gen_, termui::Msg(key), now);
}

termui::Cmd EditorCore::FlushPasteBurst(TimePoint now) {
  // The core:: is needed: inside the class the plain name finds the member function, which hides
  // the free one.
  return core::FlushPasteBurst(Target(), paste_burst_.get(), now);
}

termui::Cmd EditorCore::HandlePasteBurstFlush(uint64_t gen, TimePoint now) {
  // A flush that carries an outdated generation is dropped, for example one left over from before
  // ResetBuffer.
  if (!paste_burst_ || gen != burst_gen_) return nullptr;
  return FlushPasteBurst(now);
}

}  // namespace zedod::cli::tui::core
