#include "cli/tui/panels/permission_panel.h"

#include <algorithm>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/permission_details.h"
#include "cli/tui/requests/permission_display.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

constexpr int kPermTabStop = 8;
// The rows a command keeps beside its reason; with fewer, the reason
// scrolls under the command instead of standing apart.
constexpr int kPermCommandRows = 3;

// The part of a catalogue label after its last line break, which is what
// the panel shows, and its width.
std::string_view PermLabelTail(std::string_view label) {
  const size_t nl = label.rfind('\n');
  return nl == std::string_view::npos ? label : label.substr(nl + 1);
}

std::string PermReasonLabel() { return std::string(PermLabelTail(i18n::T("permission.reason"))); }

std::string PermTrimLeft(std::string s) {
  s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
  return s;
}

std::string PermStripLeadingBreaks(std::string s) {
  const size_t first = s.find_first_not_of('\n');
  s.erase(0, first == std::string::npos ? s.size() : first);
  return s;
}

std::string PermFileLabel() { return PermStripLeadingBreaks(i18n::T("permission.file", "")); }

// The command parameter as text: a string as it is, anything else as JSON.
std::string PermParamText(const base::json::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return v.dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

// `text` wrapped at `width` with continuation lines indented by the
// label's width; the first line goes right after the label. However narrow
// the width, every piece fits beside the label, so none is cut off.
std::vector<std::string> PermWrap(std::string_view text, int width, int indent) {
  return textwidth::CutIndentLines(text, width - indent, indent);
}

// Prose (the reason) wrapped as PermWrap wraps a command, but at spaces:
// a word is broken only when it is wider than the row.
std::vector<std::string> PermWordWrap(std::string_view text, int width, int indent) {
  std::vector<std::string> out =
      platform::termui::SplitLines(platform::termui::WordWrap(text, std::max(1, width - indent)));
  for (size_t i = 1; i < out.size(); ++i) out[i].insert(0, static_cast<size_t>(indent), ' ');
  return out;
}

// The scroll hint for the window `s`: the sentence, or its short form.
std::string PermScrollHint(const ScrollState& s, bool short_form) {
  const std::string_view suffix = short_form ? "_short" : "";
  if (s.offset == 0) {
    return i18n::T(std::string("permission.cmd_scroll_down").append(suffix), s.total - s.viewport);
  }
  if (s.offset + s.viewport >= s.total) {
    return i18n::T(std::string("permission.cmd_scroll_up").append(suffix));
  }
  return i18n::T(std::string("permission.cmd_scroll_both").append(suffix), s.offset + 1,
                 s.offset + s.viewport, s.total);
}

// The widest short hint any window of a total of `digits` digits gets.
int PermShortHintWidth(int digits) {
  int n = 0;
  for (int i = 0; i < std::min(digits, 9); ++i) n = n * 10 + 9;
  int widest = 0;
  for (const ScrollState& s : {ScrollState{.offset = 0, .viewport = 1, .total = n},
                               ScrollState{.offset = n - 1, .viewport = 1, .total = n},
                               ScrollState{.offset = n - 2, .viewport = 1, .total = n}}) {
    widest = std::max(widest, platform::termui::StringWidth(PermScrollHint(s, true)));
  }
  return widest;
}

int PermDigits(size_t n) { return n < 10 ? 1 : 1 + PermDigits(n / 10); }

// The hint on a row of its own: the sentence, under the command's text,
// when the row holds it whole; otherwise the short form there, moved left
// only as far as it needs to fit.
std::string PermHintRow(const ScrollState& s, int width, int label_width,
                        const termui::Style& style) {
  std::string hint = PermScrollHint(s, false);
  int indent = label_width;
  if (indent + platform::termui::StringWidth(hint) > width) {
    hint = PermScrollHint(s, true);
    indent = std::clamp(width - platform::termui::StringWidth(hint), 0, label_width);
  }
  return std::string(static_cast<size_t>(indent), ' ') + style.Render(hint);
}

}  // namespace

std::string PermissionDisplayText(std::string_view s) {
  const std::string clean = platform::termui::Sanitize(s);
  if (clean.find('\t') == std::string::npos) return clean;
  std::string out;
  out.reserve(clean.size() + clean.size() / 8);
  size_t seg = 0;  // start of the text not yet measured
  int col = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    if (c != '\t' && c != '\n') continue;
    const std::string_view piece(clean.data() + seg, i - seg);
    out += piece;
    if (c == '\n') {
      out += '\n';
      col = 0;
    } else {
      col += platform::termui::StringWidth(piece);
      const int pad = kPermTabStop - col % kPermTabStop;
      out.append(static_cast<size_t>(pad), ' ');
      col += pad;
    }
    seg = i + 1;
  }
  out.append(clean, seg);
  return out;
}

PermissionPanel::PermissionPanel(std::string_view cwd, PermissionAnswers answers,
                                 permission::Request req)
    : req_(std::move(req)), answers_(std::move(answers)) {
  if (const std::string* path = permission::StringParam(req_.params, "file_path");
      path != nullptr && !path->empty()) {
    rel_file_path_ = conversation::RelPath(*path, cwd);
  }
  req_.description = LocalizedPermissionDescription(req_);
  const struct {
    Answer answer;
    const char* label;
    bool offered;
  } all[] = {
      {kSession, "permission.allow_session", static_cast<bool>(answers_.on_session)},
      {kProject, "permission.allow_project", static_cast<bool>(answers_.on_project)},
      {kGlobal, "permission.allow_global", static_cast<bool>(answers_.on_global)},
      {kOnce, "permission.allow_once", true},
      {kDeny, "permission.deny", true},
  };
  for (const auto& a : all) {
    if (!a.offered) continue;
    offered_.push_back(a.answer);
    opts_.push_back(i18n::T(a.label));
  }
  if (auto it = req_.params.find("command"); it != req_.params.end()) {
    has_command_ = true;
    command_ = PermissionDisplayText(PermParamText(it->second));
  } else if (std::optional<PermissionDetails> details = RequestDetails(req_)) {
    // What the call sends or changes scrolls where a command would.
    has_command_ = true;
    command_label_key_ = std::move(details->label_key);
    command_ = PermissionDisplayText(details->text);
    while (command_.ends_with('\n')) command_.pop_back();  // no empty last line
  }
  file_ = platform::termui::SanitizeLine(rel_file_path_);  // one line, as the rule has it
  reason_ = PermissionDisplayText(base::TrimSpace(req_.prompt_reason));
}

std::shared_ptr<PermissionPanel> NewPermissionPanel(std::string_view cwd,
                                                    PermissionAnswers answers,
                                                    permission::Request req) {
  return std::make_shared<PermissionPanel>(cwd, std::move(answers), std::move(req));
}

std::string PermissionPanel::CommandLabel() const {
  return std::string(PermLabelTail(i18n::T(command_label_key_)));
}

std::string PermissionPanel::Title() const {
  return i18n::T("permission.header", DisplayLine(req_.tool_name), req_.description);
}

termui::Cmd PermissionPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste || answers_held_) return nullptr;
  auto answer = [this](const std::function<termui::Cmd()>& cb) -> termui::Cmd {
    if (answers_.dismiss) answers_.dismiss();
    return cb ? cb() : nullptr;
  };
  if (panel::MoveOptionSelection(*key, choice_, static_cast<int>(opts_.size()))) return nullptr;
  switch (key->type) {
    case termui::KeyType::kShiftDown:
      if (cmd_scroll_.viewport > 0 && cmd_scroll_.offset + cmd_scroll_.viewport < cmd_scroll_.total)
        ++cmd_scroll_.offset;
      return nullptr;
    case termui::KeyType::kShiftUp:
      if (cmd_scroll_.offset > 0) --cmd_scroll_.offset;
      return nullptr;
    case termui::KeyType::kEnter:
      switch (offered_[static_cast<size_t>(choice_)]) {
        case kSession:
          return answer(answers_.on_session);
        case kProject:
          return answer(answers_.on_project);
        case kGlobal:
          return answer(answers_.on_global);
        case kOnce:
          return answer(answers_.on_allow);
        default:
          return answer(answers_.on_deny);
      }
    case termui::KeyType::kEsc:
      return answer(answers_.on_deny);
    default:
      return nullptr;
  }
}

const PermissionPanel::Wrapped& PermissionPanel::Scrolled(int width, bool with_reason, bool bare) {
  with_reason = with_reason && (!reason_.empty() || !file_.empty());
  for (const Wrapped& w : wrapped_) {
    if (w.width == width && w.with_reason == with_reason && w.bare == bare) return w;
  }
  // The oldest entry gives way.
  std::rotate(std::begin(wrapped_), std::begin(wrapped_) + 1, std::end(wrapped_));
  Wrapped& w = wrapped_[std::size(wrapped_) - 1];
  w.width = width;
  w.with_reason = with_reason;
  w.bare = bare;
  w.lines.clear();
  if (has_command_) {
    w.lines = bare ? textwidth::CutIndentLines(PermTrimLeft(CommandLabel()) + command_, width, 0)
                   : PermWrap(command_, width, platform::termui::StringWidth(CommandLabel()));
  }
  w.command_lines = static_cast<int>(w.lines.size());
  if (with_reason) {
    // The file and the reason scroll under the command.
    if (!file_.empty()) {
      std::vector<std::string> file =
          bare ? textwidth::CutIndentLines(PermTrimLeft(PermFileLabel()) + file_, width, 0)
               : FileLines(width);
      for (std::string& l : file) w.lines.push_back(std::move(l));
    }
    if (!reason_.empty()) {
      if (!w.lines.empty()) w.lines.emplace_back();
      std::vector<std::string> reason =
          bare ? PermWordWrap(PermTrimLeft(PermReasonLabel()) + reason_, width, 0)
               : ReasonLines(width);
      for (std::string& l : reason) w.lines.push_back(std::move(l));
    }
  }
  return w;
}

int PermissionPanel::CommandLineCount(int width) { return Scrolled(width, false).command_lines; }

bool PermissionPanel::OneRowBare(int width) const {
  // The labels stay while the text beside them is at least as wide.
  return width < 2 * platform::termui::StringWidth(CommandLabel());
}

int PermissionPanel::OneRowWrapWidth(int width, bool with_reason) {
  // The hint's width depends on the number of lines, which grows as the
  // width narrows: until the digits hold.
  int digits = PermDigits(Scrolled(width, with_reason, OneRowBare(width)).lines.size());
  for (;;) {
    const int narrow = std::max(1, width - PermShortHintWidth(digits) - 1);
    const int now = PermDigits(Scrolled(narrow, with_reason, OneRowBare(narrow)).lines.size());
    if (now <= digits || digits >= 9) return narrow;
    digits = now;
  }
}

std::vector<std::string> PermissionPanel::RenderCommand(int width, int rows,
                                                        const termui::Style& hint_style,
                                                        bool with_reason) {
  if (rows <= 0) return {};
  int wrap_width = width;
  bool bare = false;
  if (rows == 1 && Scrolled(width, with_reason).lines.size() > 1) {
    wrap_width = OneRowWrapWidth(width, with_reason);
    bare = OneRowBare(wrap_width);
  }
  const Wrapped& wrapped = Scrolled(wrap_width, with_reason, bare);
  ScrollState::Window win = cmd_scroll_.Slice(wrapped.lines, rows);
  if (win.lines.empty()) return {};
  const ScrollState& s = cmd_scroll_;
  const std::string label = CommandLabel();
  const int label_width = platform::termui::StringWidth(label);
  // The label goes before the first visible line while it is a command
  // line. Scrolled down, it takes the place of a continuation line's indent
  // (which is as wide) rather than pushing the line's end off the row.
  if (!bare && s.offset < wrapped.command_lines) {
    std::string& first = win.lines.front();
    if (s.offset > 0) first.erase(0, static_cast<size_t>(label_width));
    first.insert(0, label);
  }
  if (win.hint_rows > 0) {
    win.lines.push_back(PermHintRow(s, width, label_width, hint_style));
  } else if (s.viewport < s.total) {
    // One row: the short hint at its end.
    const std::string hint = PermScrollHint(s, true);
    const int room = width - platform::termui::StringWidth(hint) - 1;
    std::string& row = win.lines.front();
    if (room <= 0) {
      row = hint_style.Render(hint);
    } else {
      row = platform::termui::Cut(row, room);
      row.append(static_cast<size_t>(room - platform::termui::StringWidth(row) + 1), ' ');
      row += hint_style.Render(hint);
    }
  }
  return std::move(win.lines);
}

std::vector<std::string> PermissionPanel::ReasonLines(int width) const {
  if (reason_.empty()) return {};
  const std::string label = PermReasonLabel();
  std::vector<std::string> out = PermWordWrap(reason_, width, platform::termui::StringWidth(label));
  if (!out.empty()) out.front() = label + out.front();
  return out;
}

std::vector<std::string> PermissionPanel::FileLines(int width) const {
  if (file_.empty()) return {};
  const std::string label = PermFileLabel();
  std::vector<std::string> out = PermWrap(file_, width, platform::termui::StringWidth(label));
  if (!out.empty()) out.front() = label + out.front();
  return out;
}

std::vector<std::string> PermissionPanel::MetadataLines(int width, bool with_reason) const {
  if (!with_reason) return {};  // both scroll under the command
  std::vector<std::string> out = FileLines(width);
  if (!reason_.empty()) {
    out.emplace_back();
    for (std::string& l : ReasonLines(width)) out.push_back(std::move(l));
  }
  return out;
}

panel::PanelSpec PermissionPanel::Spec(const panel::PanelContext& ctx) {
  const int w = std::max(1, ctx.width);
  panel::PanelSpec spec = panel::NewPanelSpec("permission", {});
  spec.policy.width_mode = panel::PanelSizeMode::kFull;
  spec.policy.height_mode = panel::PanelSizeMode::kGolden;
  spec.policy.min_height = 16;
  spec.policy.right_gutter = 1;
  spec.policy.placement = panel::PanelPlacement::kLeft;
  spec.chrome.border_style = spec.chrome.border_style.Border(termui::BorderEdges{});
  spec.chrome.accent.enabled = true;
  spec.chrome.title = Title();

  std::vector<panel::PanelOption> options;
  for (const std::string& label : opts_) options.push_back(panel::PanelOption{.label = label});
  panel::PanelBlock option_block =
      panel::NewOptionListBlock(std::move(options), answers_held_ ? -1 : choice_, spec.theme.options);
  // The keys' line without the word for the arrows where it would be cut.
  std::string keys = PermStripLeadingBreaks(i18n::T("permission.footer"));
  if (platform::termui::StringWidth(keys) > w) keys = i18n::T("permission.footer_short");

  // The rows left for the command, the file and the reason once the rule,
  // the title, the answers and the keys (with the blank line above them)
  // have theirs.
  int fixed = option_block.desired_height + 2;
  for (const panel::PanelBlock& b : panel::PanelSpecBlocks(w, spec)) fixed += b.desired_height;
  int left = std::max(1, ctx.max_height - panel::PanelChromeVerticalFrame(spec.chrome)) - fixed;
  const int command_lines = CommandLineCount(w);
  std::vector<std::string> metadata = MetadataLines(w);
  const int metadata_rows = static_cast<int>(metadata.size());
  // Too few rows for a few lines of the command beside the file and reason,
  // or for the reason at all: the reason scrolls under the command, so one
  // hint covers both, and the blank line above the keys gives its row.
  const bool fold = (has_command_ || !reason_.empty() || !file_.empty()) &&
                    command_lines + metadata_rows > left &&
                    left - metadata_rows < std::min(command_lines, kPermCommandRows);

  panel::PanelBlock command;
  command.kind = "body";
  command.overflow = "scroll";
  if (fold) {
    metadata = MetadataLines(w, false);
    left += 1;
    const int scrolled = static_cast<int>(Scrolled(w, true).lines.size());
    command.desired_height =
        std::clamp(left - static_cast<int>(metadata.size()), 1, std::max(1, scrolled));
    command.essential = true;  // the last to give up its rows
  } else {
    command.desired_height = command_lines;
    command.flex = 1;
  }
  command.render = [this, fold](const panel::BlockRenderContext& rc) {
    return RenderCommand(rc.width, rc.height, rc.theme->text_muted, fold);
  };
  spec.blocks.push_back(std::move(command));
  spec.blocks.push_back(panel::NewMetadataBlock(std::move(metadata), false));
  spec.blocks.push_back(std::move(option_block));
  spec.blocks.push_back(fold ? panel::NewFooterBlock({keys}) : panel::NewFooterBlock({"", keys}));
  // A line wider than the panel would wrap in the frame and push the prompt
  // past the rows it was given: at narrow sizes it is cut instead.
  for (panel::PanelBlock& b : spec.blocks) {
    if (!b.render) continue;
    b.render = [render = std::move(b.render)](const panel::BlockRenderContext& rc) {
      std::vector<std::string> lines = render(rc);
      for (std::string& l : lines) {
        if (platform::termui::StringWidth(l) > rc.width) l = platform::termui::Cut(l, rc.width);
      }
      return lines;
    };
  }
  return spec;
}

}  // namespace zedod::cli::tui::core
