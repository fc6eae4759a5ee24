/*
 * Walks the user through a list of questions and hands back one response. Update sends a key first
 * to OtherModeKey while the free-text input is open, and to OptionKey when it is closed or the
 * input left the key unused; both work on the QuestionState at idx_. An accepted answer is stored
 * there and Advance moves on, until stepping past the last question makes Submit gather the states
 * and Finish run the callbacks. Spec draws the same state, and BodyLines leaves the cursor's line
 * range in members that the scrolling code in Spec reads afterwards.
 */
#include "cli/tui/panels/ask_user_panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/images.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "cli/tui/requests/permission_display.h"
#include "platform/termui/color.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

using tool::coretool::AskUserOption;
using tool::coretool::AskUserQuestion;
using tool::coretool::AskUserResponse;
using K = termui::KeyType;

// The accent of the default panel palette.
termui::Color AskOtherColor() { return termui::Color::Adaptive("#2563EB", "#60A5FA"); }

std::vector<std::string> AskTextLines(const std::string& text) {
  return panel::PanelTextLines(text);
}

}  // namespace

AskUserPanel::AskUserPanel(std::vector<AskUserQuestion> questions, ResponseFunc on_response,
                           std::function<void()> dismiss)
    : questions_(std::move(questions)),
      on_response_(std::move(on_response)),
      dismiss_(std::move(dismiss)) {
  // Builds states_ in step with questions_, so idx_ is valid for both or for neither. The index in
  // the id keeps the inputs apart, since EnterOtherMode focuses an input by its id.
  for (size_t i = 0; i < questions_.size(); ++i) {
    QuestionState st;
    st.other = std::make_shared<PanelInput>(PanelInputOptions{
        .id = fmt::format("ask.other.{}", i),
        .placeholder = i18n::T("ask.other_placeholder"),
        .hide_prompt = true,
        .focused_color = AskOtherColor(),
    });
    RegisterFocusable(st.other);
    states_.push_back(std::move(st));
  }
}

// ---- small steps ----

const std::vector<AskUserOption>* AskUserPanel::CurrentOptions() const {
  // idx_ equals the question count once the last question is answered, so null is a normal result
  // here. The key handlers dereference it unchecked because Update has already ruled that state
  // out.
  if (idx_ < 0 || idx_ >= static_cast<int>(questions_.size())) return nullptr;
  return &questions_[static_cast<size_t>(idx_)].options;
}

PanelInput* AskUserPanel::CurrentInput() const {
  if (idx_ < 0 || idx_ >= static_cast<int>(states_.size())) return nullptr;
  return states_[static_cast<size_t>(idx_)].other.get();
}

int AskUserPanel::Choice() const {
  if (idx_ < 0 || idx_ >= static_cast<int>(states_.size())) return 0;
  return states_[static_cast<size_t>(idx_)].choice;
}

bool AskUserPanel::IsLastQuestion() const {
  return idx_ >= static_cast<int>(questions_.size()) - 1;
}

bool AskUserPanel::Multi() const {
  return idx_ >= 0 && idx_ < static_cast<int>(questions_.size()) &&
         questions_[static_cast<size_t>(idx_)].multi_select;
}

// The Other row has no check mark of its own to toggle: it counts as checked while its input holds
// any text. Attached images alone do not check it.
bool AskUserPanel::OtherChecked() const {
  const PanelInput* in = CurrentInput();
  return in != nullptr && !in->Value().empty();
}

bool AskUserPanel::InImageSelect() const {
  const PanelInput* in = CurrentInput();
  return in != nullptr && in->IsInImageSelect();
}

// Unchecking leaves a false entry in the map, so the values are counted, not the map's size. With
// {0: true, 2: false} and text in Other the result is 2.
int AskUserPanel::MultiSelectedCount() const {
  if (idx_ < 0 || idx_ >= static_cast<int>(states_.size())) return 0;
  int n = 0;
  for (const auto& [i, on] : states_[static_cast<size_t>(idx_)].selected) n += on ? 1 : 0;
  return n + (OtherChecked() ? 1 : 0);
}

std::string AskUserPanel::MultiActionLabel(int count) const {
  return i18n::T(IsLastQuestion() ? "ask.submit" : "ask.next", count);
}

// ---- modes ----

void AskUserPanel::EnterOtherMode() {
  // The flag and the focus change together: the flag makes Update try OtherModeKey first, and the
  // focus is what lets RouteIfComponentFocused deliver the key to this input.
  other_mode_ = true;
  if (PanelInput* in = CurrentInput()) {
    in->ExitImageSelect();
    FocusOn(in->ID());
  }
}

void AskUserPanel::LeaveOtherMode() {
  other_mode_ = false;
  if (PanelInput* in = CurrentInput()) in->ExitImageSelect();
  FocusPanelSelf();
}

// ---- messages ----

termui::Cmd AskUserPanel::Update(const termui::Msg& msg) {
  // Comes before the other checks, so held answers ignore images as well as keys.
  if (answers_held_) return nullptr;
  // Goes straight to the current question's input, without the focus routing, so an image can be
  // attached while the cursor is on an option row. Past the last question there is no input and
  // the message is dropped.
  if (msg.Is<ClipboardImageMsg>()) {
    PanelInput* in = CurrentInput();
    return in != nullptr ? in->Update(msg) : nullptr;
  }
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr) {
    if (!other_mode_) return nullptr;
    return RouteIfComponentFocused(msg).first;
  }
  // This guard is what allows OtherModeKey and OptionKey to index states_ with idx_ and use
  // CurrentInput() without checks. An empty question list stops here too.
  if (done_ || idx_ >= static_cast<int>(questions_.size())) return nullptr;
  if (other_mode_) {
    // A key the input does not take falls through to OptionKey.
    auto [cmd, consumed] = OtherModeKey(*key);
    if (consumed) return cmd;
  }
  return OptionKey(*key);
}

std::pair<termui::Cmd, bool> AskUserPanel::OtherModeKey(const termui::KeyMsg& key) {
  PanelInput* in = CurrentInput();
  QuestionState& st = states_[static_cast<size_t>(idx_)];
  const int k = static_cast<int>(CurrentOptions()->size());
  if (key.paste) {
    // A paste is text for the input, whatever key it arrived as.
    return {RouteIfComponentFocused(termui::Msg(key)).first, FocusedComponent() != nullptr};
  }
  // Taken before the routing below, where an Enter outside image selection would commit the text.
  if (key.type == K::kCtrlJ || (key.type == K::kEnter && key.alt)) {
    in->InsertNewline();
    return {nullptr, true};
  }
  // Leaves only from the first text line, and lands on the last option: from row k to k-1. With no
  // options, max keeps the choice at 0, which is the Other row itself. With images pending the key
  // goes on to the input instead.
  if (key.type == K::kUp && !in->IsInImageSelect() && !in->HasPendingImages() &&
      in->CursorAtTopRow()) {
    LeaveOtherMode();
    st.choice = std::max(0, st.choice - 1);
    return {nullptr, true};
  }
  // Only multiple choice has a row below Other, so in single choice Down stays with the input.
  // From row k the choice becomes k+1, the action row, and the bound keeps it from going further.
  if (key.type == K::kDown && Multi() && !in->IsInImageSelect() && in->CursorAtBottomRow()) {
    const int c = st.choice;
    LeaveOtherMode();
    if (c + 1 <= k + 1) st.choice = c + 1;
    return {nullptr, true};
  }
  // Read before routing, because the input sees the key first and may end its image selection on
  // it. Enter or Esc that began in the selection must not also commit or close the text.
  const bool selecting = in->IsInImageSelect();
  auto [cmd, handled] = RouteIfComponentFocused(termui::Msg(key));
  if (!handled) return {nullptr, false};
  switch (key.type) {
    case K::kEnter:
      if (selecting) return {cmd, true};
      CommitOtherInput();
      return {nullptr, true};
    case K::kEsc:
      if (selecting) return {cmd, true};
      LeaveOtherMode();
      return {nullptr, true};
    case K::kTab:
    case K::kShiftTab:
      // Closes the input but keeps its text and leaves the choice on the Other row.
      LeaveOtherMode();
      return {nullptr, true};
    default:
      return {cmd, true};
  }
}

termui::Cmd AskUserPanel::OptionKey(const termui::KeyMsg& key) {
  PanelInput* in = CurrentInput();
  // Image selection can start from an option row with the input unfocused, so its keys are passed
  // to the input directly. Without this, Enter would answer the question and Esc would skip them
  // all.
  if (in->IsInImageSelect()) return in->Update(termui::Msg(key));
  QuestionState& st = states_[static_cast<size_t>(idx_)];
  const int k = static_cast<int>(CurrentOptions()->size());
  const bool multi = Multi();
  switch (key.type) {
    case K::kUp:
    case K::kShiftTab:
      if (st.choice > 0) {
        --st.choice;
      } else if (!in->ImagesDisabled() && in->HasPendingImages()) {
        in->EnterImageSelect();
        return nullptr;  // the selection, not the input, has the keys now
      }
      // Reached by moving up from the action row, or when a question has no options and row 0 is
      // already the Other row.
      if (st.choice == k) EnterOtherMode();
      return nullptr;
    case K::kDown:
      // The last row is k in single choice and k+1 in multiple choice. With three options that is
      // row 3 or row 4.
      if (st.choice < (multi ? k + 1 : k)) ++st.choice;
      // Also true when Down could not move in single choice, so pressing it on a closed Other row
      // opens the input again.
      if (st.choice == k) EnterOtherMode();
      return nullptr;
    case K::kLeft:
      if (idx_ > 0) {
        // Must run before idx_ changes, since it acts on the current question's input. The row,
        // checks and text of the question being left stay in its state.
        LeaveOtherMode();
        --idx_;
      }
      return nullptr;
    case K::kRight:
      if (idx_ < static_cast<int>(questions_.size()) - 1) {
        LeaveOtherMode();
        ++idx_;
      }
      return nullptr;
    case K::kTab:
      st.choice = k;
      EnterOtherMode();
      return nullptr;
    case K::kEnter:
      if (multi) {
        ToggleOrSubmitMulti(st.choice);
      } else {
        SelectSingle();
      }
      return nullptr;
    case K::kSpace:
      if (multi) ToggleOrSubmitMulti(st.choice);
      return nullptr;
    case K::kBackspace:
      if (st.choice != k) return nullptr;
      // Opens the input first, because routing needs a focused component, then sends it a fresh
      // Backspace so the key also deletes.
      EnterOtherMode();
      return RouteIfComponentFocused(termui::Msg(termui::KeyMsg{.type = K::kBackspace})).first;
    case K::kRunes: {
      // Typing on an option row does nothing, so stray characters or a paste cannot pick an
      // answer.
      if (st.choice != k) return nullptr;
      EnterOtherMode();
      termui::KeyMsg typed = key;
      // With both flags cleared the input receives the characters as plain typing.
      typed.alt = false;
      typed.paste = false;
      return RouteIfComponentFocused(termui::Msg(typed)).first;
    }
    case K::kEsc:
      Skip();
      return nullptr;
    default:
      return nullptr;
  }
}

// ---- answers ----

void AskUserPanel::SelectSingle() {
  QuestionState& st = states_[static_cast<size_t>(idx_)];
  const auto& options = *CurrentOptions();
  const int k = static_cast<int>(options.size());
  // Enter on the closed Other row opens the input rather than answering with nothing.
  if (st.choice >= k) {
    EnterOtherMode();
    return;
  }
  // Stores the raw label, not the shortened or escaped form drawn on screen. Any text in Other
  // goes along as a note to the chosen option, with folded pastes expanded.
  st.answer = options[static_cast<size_t>(st.choice)].label;
  if (std::string notes = st.other->ValueWithExpandedPastes(); !notes.empty()) {
    st.notes = std::move(notes);
  }
  Advance();
}

void AskUserPanel::CommitOtherInput() {
  QuestionState& st = states_[static_cast<size_t>(idx_)];
  std::string value = st.other->ValueWithExpandedPastes();
  LeaveOtherMode();
  // In multiple choice Enter only closes the input; ConfirmMulti reads the text again when the
  // action row is used. In single choice the text is the answer itself, not a note.
  if (Multi()) return;  // the text stays as the Other row's entry
  st.answer = std::move(value);
  Advance();
}

void AskUserPanel::ToggleOrSubmitMulti(int c) {
  const int k = static_cast<int>(CurrentOptions()->size());
  // The action row does nothing until an option is checked or Other holds text.
  if (c == k + 1) {
    if (MultiSelectedCount() > 0) ConfirmMulti();
    return;
  }
  if (c == k) {
    EnterOtherMode();
    return;
  }
  // The first touch of a row inserts false, which the flip turns into checked.
  bool& on = states_[static_cast<size_t>(idx_)].selected[c];
  on = !on;
}

void AskUserPanel::ConfirmMulti() {
  QuestionState& st = states_[static_cast<size_t>(idx_)];
  const auto& options = *CurrentOptions();
  std::string joined;
  auto add = [&joined](const std::string& item) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  };
  // Goes through the options in display order, so the answer does not depend on the order of
  // checking: L checked before S still gives "S, L". The Other text comes last and is also stored
  // as the note.
  for (size_t j = 0; j < options.size(); ++j) {
    auto it = st.selected.find(static_cast<int>(j));
    if (it != st.selected.end() && it->second) add(options[j].label);
  }
  if (OtherChecked()) {
    if (std::string value = st.other->ValueWithExpandedPastes(); !value.empty()) {
      add(value);
      st.notes = std::move(value);
    }
  }
  st.answer = std::move(joined);
  Advance();
}

void AskUserPanel::Advance() {
  // Reaching the question count is the past-the-end state that Update, Spec and the small
  // accessors test for. Questions passed over with the arrow keys are not revisited.
  ++idx_;
  if (idx_ >= static_cast<int>(questions_.size())) Submit();
}

void AskUserPanel::Submit() {
  AskUserResponse response;
  for (size_t i = 0; i < questions_.size(); ++i) {
    QuestionState& st = states_[i];
    const std::string& q = questions_[i].question;
    // Each question gets an entry, empty if it was never answered, while notes and images are
    // added only when present. The question text is the key, so for two questions with equal text
    // the later answer stands.
    response.answers[q] = st.answer;
    if (!st.notes.empty()) response.notes[q] = st.notes;
    if (st.other->HasPendingImages()) {
      response.images[q] = PendingImagesToBlocks(st.other->DrainImages());
    }
  }
  Finish(std::move(response));
}

void AskUserPanel::Skip() {
  // Starts from a fresh response, so answers already stored for earlier questions are not sent.
  AskUserResponse response;
  response.skipped = true;
  Finish(std::move(response));
}

void AskUserPanel::Finish(AskUserResponse response) {
  if (done_) return;
  // Set before the callbacks run, so a call back into the panel cannot finish it twice.
  done_ = true;
  other_mode_ = false;
  FocusPanelSelf();
  // The callbacks may drop the last reference to the panel.
  ResponseFunc respond = on_response_;
  std::function<void()> dismiss = dismiss_;
  if (dismiss) dismiss();
  if (respond) respond(std::move(response));
}

// ---- drawing ----

std::vector<std::string> AskUserPanel::HeaderLines() const {
  if (questions_.size() == 1) return {"  ■ " + DisplayLine(questions_[0].header)};
  std::string line;
  for (size_t i = 0; i < questions_.size(); ++i) {
    if (i > 0) line += "   ";
    // The filled square marks the current question. DisplayLine keeps control characters in the
    // header off the terminal.
    line += (static_cast<int>(i) == idx_ ? "  ■ " : "  □ ") + DisplayLine(questions_[i].header);
  }
  return {line};
}

// Lays out the current question and, as a side effect, sets cursor_first_ and cursor_last_ to the
// lines of the row under the cursor. The scrolling in Spec relies on these matching the lines of
// the latest call.
std::vector<std::string> AskUserPanel::BodyLines(int width) {
  std::vector<std::string> out;
  if (idx_ >= static_cast<int>(questions_.size())) return out;
  const panel::PanelTheme theme = panel::DefaultPanelTheme("selector");
  const panel::OptionStyle& os = theme.options;
  const AskUserQuestion& q = questions_[static_cast<size_t>(idx_)];
  QuestionState& st = states_[static_cast<size_t>(idx_)];
  PanelInput& in = *st.other;
  const int k = static_cast<int>(q.options.size());
  const bool multi = q.multi_select;
  const bool selecting = in.IsInImageSelect();
  // The highlight disappears during image selection and while answers are held. mark_cursor looks
  // at the choice alone, so scrolling still follows the row then.
  auto under = [&](int row) { return st.choice == row && !selecting && !answers_held_; };
  auto cursor_cell = [&](int row) {
    return under(row) ? os.selected.Render(os.marker) : os.normal.Render(" ");
  };
  auto row_style = [&](int row) -> const termui::Style& {
    return under(row) ? os.selected : os.normal;
  };
  // Call it right after pushing a row's lines: the range ends, inclusively, at the last line in
  // out.
  auto mark_cursor = [&](int row, size_t first) {
    if (st.choice != row) return;
    cursor_first_ = static_cast<int>(first);
    cursor_last_ = static_cast<int>(out.size()) - 1;
  };
  cursor_first_ = cursor_last_ = 0;

  out.emplace_back();
  const std::string hint = !multi             ? i18n::T("ask.single_hint")
                           : IsLastQuestion() ? i18n::T("ask.multi_hint_submit")
                                              : i18n::T("ask.multi_hint_next");
  // A long question wraps; everything else keeps to one line per row.
  const std::string question =
      termui::WordWrap(DisplayLine(q.question) + hint, std::max(1, width - 2));
  for (const std::string& l : termui::SplitLines(question)) out.push_back("  " + l);

  for (int j = 0; j < k; ++j) {
    const AskUserOption& o = q.options[static_cast<size_t>(j)];
    std::string box;
    if (multi) {
      auto it = st.selected.find(j);
      box = (it != st.selected.end() && it->second) ? "[✔] " : "[ ] ";
    }
    const size_t first = out.size();
    out.push_back("  " + cursor_cell(j) + " " +
                  row_style(j).Render(fmt::format("{}. {}{}", j + 1, box, DisplayLine(o.label))));
    out.push_back("         " + DisplayLine(o.description));
    // Covers both the label and its description, so scrolling keeps the pair together.
    mark_cursor(j, first);
  }

  if (in.HasPendingImages()) {
    out.push_back("  " + in.PendingImagesLineWithSelection(in.SelectedImageIndex()));
  }

  const std::string box = !multi ? "" : (OtherChecked() ? "[✔] " : "[ ] ");
  const std::string prefix_text = fmt::format("{}. {}", k + 1, box);
  const std::string prefix = "  " + cursor_cell(k) + " " + row_style(k).Render(prefix_text);
  // Measured in columns on the unstyled text, since style codes and multi-byte characters would
  // make the byte length too large. For "3. " with the cursor elsewhere it is 2 + 1 + 1 + 3 = 7,
  // and later text lines are padded by 7 to line up.
  const int prefix_w =
      2 + termui::StringWidth(under(k) ? os.marker : " ") + 1 + termui::StringWidth(prefix_text);
  const std::string pad(static_cast<size_t>(prefix_w), ' ');
  const size_t other_first = out.size();
  if (other_mode_) {
    // The input is given at least 8 columns; on a narrower panel the final truncation cuts the
    // excess.
    const std::vector<std::string> lines = in.Lines(std::max(8, width - prefix_w));
    if (lines.empty()) out.push_back(prefix);
    for (size_t i = 0; i < lines.size(); ++i) out.push_back((i == 0 ? prefix : pad) + lines[i]);
  } else if (std::string value = in.ValueWithExpandedPastes(); !value.empty()) {
    const std::vector<std::string> pieces = termui::SplitLines(value);
    for (size_t i = 0; i < pieces.size(); ++i) {
      out.push_back((i == 0 ? prefix : pad) + row_style(k).Render(termui::SanitizeLine(pieces[i])));
    }
  } else {
    out.push_back(prefix + theme.text_muted.Render(i18n::T("ask.other_placeholder")));
  }
  mark_cursor(k, other_first);

  if (multi) {
    out.emplace_back();
    const int count = MultiSelectedCount();
    const std::string cell =
        st.choice == k + 1 ? os.selected.Render(os.marker) : os.selected.Render(" ");
    // With nothing checked the label stays in the disabled style even under the cursor, matching
    // ToggleOrSubmitMulti, which ignores it then.
    const termui::Style label_style =
        (count == 0 ? os.disabled : (st.choice == k + 1 ? os.selected : os.normal)).Bold();
    out.push_back("  " + cell + " " + label_style.Render(MultiActionLabel(count)));
    mark_cursor(k + 1, out.size() - 1);
  }
  // Keeps one entry to one screen row, which the row count and scrolling in Spec depend on.
  for (std::string& l : out) l = termui::Truncate(l, std::max(1, width), "…");
  return out;
}

std::vector<std::string> AskUserPanel::FooterLines() const {
  const int n = static_cast<int>(questions_.size());
  const int p = idx_ + 1;
  std::string text;
  // The order matters: image selection can be active while Other mode is on, and its keys are the
  // ones that apply then.
  if (InImageSelect()) {
    text = n == 1 ? i18n::T("ask.footer_imgselect_single")
                  : i18n::T("ask.footer_imgselect_multi", p, n);
  } else if (other_mode_) {
    text = n == 1 ? i18n::T("ask.footer_other_single") : i18n::T("ask.footer_other_multi", p, n);
  } else if (n > 1 && Multi()) {
    text = IsLastQuestion() ? i18n::T("ask.footer_nav_multiselect_submit", p, n)
                            : i18n::T("ask.footer_nav_multiselect_next", p, n);
  } else if (n > 1) {
    text = i18n::T("ask.footer_nav", p, n);
  } else {
    text = Multi() ? i18n::T("ask.footer_multiselect") : i18n::T("ask.footer");
  }
  return AskTextLines(text);
}

panel::PanelSpec AskUserPanel::Spec(const panel::PanelContext& ctx) {
  if (done_ || idx_ >= static_cast<int>(questions_.size()))
    return panel::NewPanelSpec("selector", {});
  const int width = std::max(1, ctx.width);
  std::vector<std::string> header;
  for (const std::string& l : HeaderLines()) header.push_back(termui::Truncate(l, width, "…"));
  // The keys' line wraps under its indent rather than lose its last keys.
  std::vector<std::string> footer = FooterLines();
  // Runs before the block is built because its line count is the height requested for the body.
  std::vector<std::string> body = BodyLines(width);
  const int body_rows = static_cast<int>(body.size());
  std::vector<panel::PanelBlock> blocks;
  blocks.push_back(panel::NewHeaderBlock(std::move(header)));
  // The lines drawn are the ones measured here, unless the block is drawn
  // at another width.
  blocks.push_back(panel::NewDynamicBodyBlock(body_rows, [this, width, body = std::move(body)](
                                                             const panel::BlockRenderContext& rc) {
    // The block captures this, so it may only be drawn while the panel is alive. Calling BodyLines
    // again for another width also refreshes the cursor lines, whose positions shift when the
    // question wraps differently.
    std::vector<std::string> lines = rc.width == width ? body : BodyLines(std::max(1, rc.width));
    const int rows = std::max(1, rc.height);
    const int total = static_cast<int>(lines.size());
    if (total <= rows) {
      body_top_ = 0;
      return lines;
    }
    // Taller than its rows: the window moves by the least that keeps
    // the row under the cursor in sight, and rows above and below it say
    // how many lines they stand for (given three rows or more).
    auto shown = [&](int top) {
      if (rows < 3) return rows;
      // Subtracts the rows used by the two "more" notices. With 12 rows and 20 lines it gives 11
      // at top 0, 10 at top 5 and 11 at top 9, where the end is in sight.
      return rows - (top > 0 ? 1 : 0) - (top + rows - (top > 0 ? 1 : 0) < total ? 1 : 0);
    };
    // If the cursor's row fits in the first window the view returns to the top, bringing the
    // question back into sight.
    body_top_ = cursor_last_ < shown(0) ? 0 : std::clamp(body_top_, 0, total - 1);
    for (int i = 0; i < 3; ++i) {
      const int n = shown(body_top_);
      if (cursor_last_ >= body_top_ + n) body_top_ = cursor_last_ - n + 1;
      // Checked after the lower edge, so a row taller than the window shows its start.
      if (cursor_first_ < body_top_) body_top_ = cursor_first_;
      body_top_ = std::clamp(body_top_, 0, std::max(0, total - shown(body_top_)));
    }
    const int n = std::min(shown(body_top_), total - body_top_);
    std::vector<std::string> out;
    static const panel::PanelTheme fallback = panel::DefaultPanelTheme("selector");
    const panel::PanelTheme& theme = rc.theme != nullptr ? *rc.theme : fallback;
    if (rows >= 3 && body_top_ > 0) {
      out.push_back(theme.text_muted.Render(
          termui::Truncate(i18n::T("scroll.more_above", body_top_), rc.width, "…")));
    }
    out.insert(out.end(), lines.begin() + body_top_, lines.begin() + body_top_ + n);
    if (rows >= 3 && body_top_ + n < total) {
      out.push_back(theme.text_muted.Render(
          termui::Truncate(i18n::T("scroll.more_below", total - body_top_ - n), rc.width, "…")));
    }
    return out;
  }));
  blocks.push_back(panel::NewFooterBlock(std::move(footer)));
  return panel::NewPanelSpec("selector", std::move(blocks));
}

}  // namespace zedod::cli::tui::core
