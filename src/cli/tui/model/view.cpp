// Model::View and its pieces: the live blocks, the interjection preview, the
// images line, the panel or input box and the footer, fitted to the screen.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/chrome.h"
#include "cli/tui/core/keymap.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/prompts.h"
#include "cli/tui/panel/render.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

const termui::Color kGrey = termui::Color::Adaptive("#999999", "#888888");

// A trailing newline opens one more line and an empty string counts as one, so "a\n" gives 2 and
// "" gives 1. This agrees with JoinParts: the count of the joined text is the sum of the counts of
// its parts, which the height sums in View and TrimLiveContent rely on.
size_t LineCount(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Empty entries are kept, so an empty string in the middle of the list becomes a blank row.
std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Bash mode is tested first and so wins over the input mode. A mode other than plan or bypass
// falls through to the purple at the end.
termui::Color Model::InputColor() const {
  if (composer.BashMode()) return termui::Color::Adaptive("#FF0000", "#FF6666");
  if (input_mode == InputMode::kPlan) return termui::Color::Adaptive("#2563EB", "#60A5FA");
  if (input_mode == InputMode::kBypass) return termui::Color::Adaptive("#D97706", "#FBBF24");
  return termui::Color::Adaptive("#874BFD", "#7D56F4");
}

std::string Model::InputBox() const {
  std::string body = composer.View();
  while (!body.empty() && (body.back() == ' ' || body.back() == '\n')) body.pop_back();
  // The hint goes on after the trailing blanks are stripped, so it follows the last visible
  // character instead of landing on an empty row.
  body += InlineArgHint();
  std::vector<std::string> right;
  for (const std::string& s : {app_.WorkspaceName(), app_.UserDisplay(), app_.APIKeyDisplay()}) {
    if (!s.empty()) right.push_back(s);
  }
  const std::string branch = app_.GitBranch();
  // The border builders return two cells more than the width they are given, so width_ - 2 makes
  // the border exactly width_ cells wide.
  const std::string top =
      BuildInputTopBorder(width_ - 2, InputBorderLeftSegments(), std::move(right), InputColor());
  const std::string bottom =
      BuildInputBottomBorder(width_ - 2, branch.empty() ? "" : "git(" + branch + ")", InputColor());
  std::string padded;
  std::vector<std::string_view> lines;
  // The lines are views into body, which must stay unchanged until they have been copied into
  // padded.
  termui::AppendLines(body, lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) padded += '\n';
    padded += termui::PadRight(lines[i], width_);
  }
  return top + "\n" + padded + "\n" + bottom;
}

// An empty result costs no row, since View drops empty parts. The tip gives way to an open panel
// and to a task list that has tasks.
std::string Model::RenderTipLine() const {
  if (active_panel) return {};
  const auto& tl = content.TaskList();
  if (tl && !tl->tasks.empty()) return {};
  static const termui::Style tip =
      termui::Style().Foreground(termui::Color::Adaptive("#999999", "#666666")).Italic();
  return composer.RenderTipLine(tip);
}

// Serves the stored drawing as long as the key built from the current entries equals the one it
// was drawn for. The early return for no entries leaves the stored pair alone, which is harmless
// because the key is compared again before the drawing is reused.
std::string Model::RenderInterjectPreview() const {
  const auto& steers = content.PendingSteers();
  const auto& queued = content.QueuedMessages();
  const auto& rejected = content.RejectedSteers();
  if (steers.empty() && queued.empty() && rejected.empty()) return {};
  // What the preview shows: each entry (named by its id, under which its
  // text never changes; by a hash of its text when it has none), the editing
  // marks, the width, the language and the edit key named in the hint.
  std::string key = std::to_string(width_) + 'x' + std::to_string(height_) + '|' +
                    std::string(i18n::Current()) + '|' + app_.EditLastQueuedKey() + '|';
  // An entry with id "q", a five-character text and one image adds "qq|0|5|1\n" when queued: the
  // kind, the id, a zero in place of the hash, the text size and the image count.
  const auto add_key = [&key](char kind, const PendingInterject& p) {
    key += kind;
    key += p.id;
    const size_t text = p.id.empty() ? std::hash<std::string>{}(p.display_text) : 0;
    key += fmt::format("|{}|{}|{}\n", text, p.display_text.size(), p.image_names.size());
  };
  for (const PendingInterject& p : steers) add_key('s', p);
  // The editing mark is part of the kind letter, so starting or ending an edit changes the key and
  // forces a new drawing, in which the edited entry is left out or back in.
  for (const PendingInterject& p : queued) add_key(p.editing ? 'e' : 'q', p);
  for (const PendingInterject& p : rejected) add_key('r', p);
  if (key == interject_preview_key_) return interject_preview_;
  interject_preview_ = RenderInterjectPreviewAfresh();
  // The view keeps its last screenful; what lies above the preview's last
  // screenful never shows, and every frame would only cut it off again.
  if (height_ > 0 && LineCount(interject_preview_) > static_cast<size_t>(height_)) {
    interject_preview_ = HardTruncateTop(interject_preview_, height_);
  }
  interject_preview_key_ = std::move(key);
  return interject_preview_;
}

// Builds up to three pieces in a fixed order: pending steers, queued messages, rejected steers. A
// group with nothing to show adds no piece, so it leaves no blank row between the others.
std::string Model::RenderInterjectPreviewAfresh() const {
  const auto& steers = content.PendingSteers();
  const auto& queued = content.QueuedMessages();
  const auto& rejected = content.RejectedSteers();
  const termui::Color red = termui::Color::Adaptive("#FF0000", "#FF6666");
  static const termui::Style queued_style =
      termui::Style()
          .Foreground(termui::Color::Adaptive("#999999", "#666666"))
          .Italic()
          .Bold()
          .PaddingLeft(2);
  const termui::Style rejected_title = termui::Style().Foreground(red).Bold().PaddingLeft(2);
  const termui::Style rejected_text = termui::Style().Foreground(red).PaddingLeft(2);
  std::vector<std::string> pieces;
  if (!steers.empty()) {
    std::vector<conversation::MessagePtr> blocks;
    for (const PendingInterject& p : steers) {
      // Pending steers are wrapped in temporary user messages and drawn by the conversation
      // renderer, so they look the same as messages already in the transcript.
      blocks.push_back(
          std::make_shared<conversation::UserInputMessage>(p.display_text, p.image_names));
    }
    pieces.push_back(conversation::Render(blocks, {width_, md_renderer.get()}));
  }
  std::vector<std::string> lines;
  for (const PendingInterject& p : queued) {
    if (p.editing) continue;
    lines.push_back(queued_style.Render(i18n::T("interject.queued_prefix") + " " +
                                        termui::Sanitize(p.display_text)));
    for (const std::string& img : p.image_names) {
      lines.push_back(queued_style.Render(
          "  " + i18n::T("interject.image_indicator", {termui::Sanitize(img)})));
    }
  }
  // When each queued entry is being edited, no line was collected, and the edit hint is left out
  // along with them.
  if (!lines.empty()) {
    const std::string hint = EditLastQueuedHintText(app_.EditLastQueuedKey());
    if (!hint.empty()) lines.push_back(queued_style.Render("  " + hint));
    pieces.push_back(JoinParts(lines));
  }
  lines.clear();
  for (const PendingInterject& p : rejected) {
    lines.push_back(rejected_title.Render(i18n::T("interject.rejected_prefix")));
    lines.push_back(rejected_text.Render(termui::Sanitize(p.display_text)));
    for (const std::string& img : p.image_names) {
      lines.push_back(rejected_text.Render(
          "  " + i18n::T("interject.image_indicator", {termui::Sanitize(img)})));
    }
  }
  if (!lines.empty()) pieces.push_back(JoinParts(lines));
  return JoinParts(pieces);
}

// Shortens parts[0], which must be the live text, and leaves the other parts whole. With height_
// 30, 50 live lines and 8 other lines, room is 22 and keep is 21, so 29 lines are hidden and the
// notice takes the remaining row. View calls it only when the whole is too tall: live text of
// exactly room lines would still lose one to the notice.
std::string Model::TrimLiveContent(std::vector<std::string> parts) const {
  int other = 0;
  for (size_t i = 1; i < parts.size(); ++i) other += static_cast<int>(LineCount(parts[i]));
  const int room = height_ - other;
  // One row of the room is set aside for the notice. With no room left keep is 0, and the notice
  // is still written, so the result can exceed height_; View cuts that case afterwards.
  const int keep = room <= 0 ? 0 : room - 1;
  std::vector<std::string_view> lines;
  termui::AppendLines(parts[0], lines);
  if (static_cast<size_t>(keep) >= lines.size()) return JoinParts(parts);
  const size_t hidden = lines.size() - static_cast<size_t>(keep);
  static const termui::Style grey = termui::Style().Foreground(kGrey);
  std::string first = grey.Render(i18n::T("view.lines_above", {std::to_string(hidden)}));
  if (room >= 2) {
    // The lines are views into parts[0], so they are copied into first before parts[0] is
    // overwritten below.
    for (size_t i = hidden; i < lines.size(); ++i) {
      first += '\n';
      first += lines[i];
    }
  }
  parts[0] = std::move(first);
  return JoinParts(parts);
}

namespace {

// The streaming block whose oldest lines may go into the scrollback: the
// first live one, when it is streamed text.
const conversation::StreamedText* StreamingHead(const ContentState& content) {
  // Nothing is live once the committed count has reached the length, and the index below would
  // then be out of range.
  if (content.CommittedCount() >= content.Length()) return nullptr;
  return dynamic_cast<const conversation::StreamedText*>(
      content.Messages()[content.CommittedCount()].get());
}

// `text` without its first `n` lines (empty when it has no more).
std::string DropLines(std::string text, size_t n) {
  // Moves past one newline per dropped line, then erases the front in one go: "a\nb\nc" with n = 1
  // gives "b\nc", and with n = 3 the third search fails and the result is empty.
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at = text.find('\n', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return text.erase(0, at);
}

}  // namespace

// Expects the live text with its leading blank line already in place, because ScrollOut counts
// that line among the ones it moved.
std::string Model::SkipScrolledOut(std::string live) const {
  return DropLines(std::move(live), scrolled_out_.Count(StreamingHead(content), generation_));
}

// Takes the overflowing top lines off the live text, stores them for TakeScrolledOut and returns
// the rest. The same lines are recorded against the block and the generation, so the next View
// leaves them out through SkipScrolledOut. Room is the number of rows the live text may fill.
std::string Model::ScrollOut(std::string live, int room) {
  const conversation::StreamedText* head = StreamingHead(content);
  // A complete block is left to the commit step, and nothing moves while a commit sequence is
  // still out. A negative room means the other parts alone are taller than the screen.
  if (head == nullptr || head->IsComplete() || pending_commits_ > 0 || room < 0) return live;
  const conversation::MessagePtr& block = content.Messages()[content.CommittedCount()];
  const conversation::RenderContext ctx{width_, md_renderer.get()};
  const std::string rendered = block->Render(ctx);
  if (rendered.empty()) return live;
  // The block's lines still in the live text; its last two may change as
  // text streams in, so they stay.
  const size_t leading = content.CommittedCount() > 0 ? 1 : 0;
  const size_t total = LineCount(rendered) + leading;
  const size_t out = scrolled_out_.Count(block.get(), generation_);
  constexpr size_t kKeep = 2;
  if (total <= out + kKeep) return live;
  std::vector<std::string_view> lines;
  termui::AppendLines(live, lines);
  if (lines.size() <= static_cast<size_t>(room)) return live;
  // Moves the overflow, but no more than the block still has to give, so lines of the blocks after
  // it are not taken. For a 40-line block with the blank line before it, total is 41; with none
  // out yet and room for 30, the overflow is 11 and the limit 39, so 11 lines move and the next
  // frame starts with 30.
  const size_t move = std::min(lines.size() - static_cast<size_t>(room), total - out - kKeep);
  lines.resize(move);
  scrolled_out_.Add(block, generation_, lines);
  // The lines are views into live, so they must be recorded and copied here, before live is moved
  // from below.
  scrolled_out_lines_.insert(scrolled_out_lines_.end(), lines.begin(), lines.end());
  return DropLines(std::move(live), move);
}

// Empties the store as it hands the lines over, so a line is not given out twice.
std::vector<std::string> Model::TakeScrolledOut() { return std::exchange(scrolled_out_lines_, {}); }

// Builds one frame from top to bottom and fits it to height_. Drawing changes state: it sets the
// task window, may move streamed lines out through ScrollOut, and raises the height floor that
// later frames are padded to.
std::string Model::View() {
  if (!ready_) return i18n::T("view.initializing");
  const conversation::RenderContext ctx{width_, md_renderer.get()};

  std::string live;
  if (content.CommittedCount() < content.Length()) {
    // The task window is set before RenderFrom draws the blocks. It is recomputed on each frame
    // with live blocks, so it follows a resize or a toggle of the expanded state.
    if (const auto& tl = content.TaskList(); tl && !tl->tasks.empty()) {
      if (task_list_expanded || height_ < 1) {
        tl->max_visible_tasks = 0;
      } else {
        // About a third of the screen, less five rows, and at least 3 tasks: a height of 20 gives
        // h = 6 and so 3, while 40 gives h = 13 and so 8.
        const int h = height_ * 33 / 100;
        const int limit = h < 8 ? 3 : h - 5;
        tl->max_visible_tasks = std::min(static_cast<int>(tl->tasks.size()), limit);
      }
    }
    live = conversation::RenderFrom(content.Messages(), content.CommittedCount(), ctx);
    // Separates the live text from the committed block above it. This has to come before
    // SkipScrolledOut, whose count includes this line.
    if (content.CommittedCount() > 0 && !live.empty()) live = "\n" + live;
    live = SkipScrolledOut(std::move(live));
  }

  const std::vector<PendingImage>& images = composer.PendingImages();
  const int img_select_idx = composer.SelectedImageIndex();
  std::string images_line;
  if (!images.empty()) {
    static const termui::Style selected =
        termui::Style().Bold().Foreground(termui::Color::Adaptive("#874BFD", "#7D56F4"));
    static const termui::Style grey = termui::Style().Foreground(kGrey);
    images_line = " ";
    for (size_t i = 0; i < images.size(); ++i) {
      if (i == 0) images_line.clear();
      const std::string label =
          i18n::T("view.image_label",
                  {std::to_string(images[i].index),
                   termui::Sanitize(std::filesystem::path(images[i].path).filename().string())});
      images_line +=
          "  " + (static_cast<int>(i) == img_select_idx ? selected.Render(label) : label);
    }
    images_line +=
        "  " + grey.Render(i18n::T(img_select_idx < 0 ? "view.image_select" : "view.image_delete"));
  }

  // The side-question panel keeps the status bar below it.
  const bool side_panel =
      active_panel && std::dynamic_pointer_cast<SideQuestionPanel>(active_panel) != nullptr;
  // Leaves one row beside the panel, or two when the images line is shown.
  const int panel_height = height_ - (images.empty() ? 1 : 2);
  std::string side;
  if (side_panel) side = panel::RenderSpecPanel(*active_panel, width_, panel_height);
  std::string bottom;
  if (active_panel && prompt_controller_) {
    prompt_controller_->BeforeDraw(
        (clock != nullptr ? *clock : base::SystemClock()).SteadyNow());
  }
  // Three cases: an ordinary panel takes the place of the input box, the side-question panel
  // leaves bottom empty because it was drawn into side, and with no panel the input box is drawn.
  if (active_panel && !side_panel) {
    bottom = panel::RenderSpecPanel(*active_panel, width_, panel_height);
  } else if (!active_panel) {
    bottom = InputBox();
  }
  std::string footer;
  // A suggestion hint takes the footer even over a panel. An ordinary panel without a hint has no
  // footer at all.
  if (!suggestion.hint.empty()) {
    footer = suggestion.hint;
  } else if (!active_panel || side_panel) {
    footer = RenderStatusBar();
  }

  std::vector<std::string> parts;
  // Read before live is moved from below. When true, parts[0] is the live text, which ScrollOut
  // and TrimLiveContent depend on.
  const bool has_live = !live.empty();
  auto add = [&](std::string s, bool always = false) {
    if (always || !s.empty()) parts.push_back(std::move(s));
  };
  add(std::move(live));
  add(RenderTipLine());
  // This blank row is kept on purpose; the other parts disappear when empty.
  add("", true);
  add(RenderInterjectPreview());
  add(std::move(images_line));
  add(std::move(side));
  add(std::move(bottom));
  add(std::move(footer));

  std::string view = JoinParts(parts);
  int lines = static_cast<int>(LineCount(view));
  // Too tall a frame is cut in steps: streamed lines go out first, then the live text is trimmed
  // behind a notice, and last the whole is cut from the top, which also serves a frame with no
  // live text.
  if (height_ > 0 && lines > height_ && has_live) {
    const int other = lines - static_cast<int>(LineCount(parts[0]));
    parts[0] = ScrollOut(std::move(parts[0]), height_ - other);
    view = JoinParts(parts);
    lines = static_cast<int>(LineCount(view));
  }
  if (height_ > 0 && lines > height_) {
    if (has_live) {
      view = TrimLiveContent(parts);
      lines = static_cast<int>(LineCount(view));
    }
    if (lines > height_) {
      view = HardTruncateTop(view, height_);
      lines = height_;
    }
  }
  // The floor is the tallest frame so far, held to the screen height. With no known height it
  // falls back to the current line count, so no padding is added.
  max_view_height_ = std::max(max_view_height_, lines);
  if (height_ >= 1) {
    max_view_height_ = std::min(max_view_height_, height_);
  } else {
    max_view_height_ = std::min(max_view_height_, lines);
  }
  // Pads below the content so the area does not shrink: after a frame of 21 lines, one of 13 gets
  // 8 newlines.
  if (lines < max_view_height_) view.append(static_cast<size_t>(max_view_height_ - lines), '\n');
  return view;
}

}  // namespace zedod::cli::tui::core
