#include "cli/tui/panels/permission_panel.h"

#include <algorithm>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/core/permission_display.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

constexpr int kPermTabStop = 8;
// The command's rows below which a panel short of rows makes room for it.
constexpr int kPermCommandRows = 3;

// The part of a catalogue label after its last line break, which is what
// the panel shows, and its width.
std::string_view PermLabelTail(std::string_view label) {
  const size_t nl = label.rfind('\n');
  return nl == std::string_view::npos ? label : label.substr(nl + 1);
}

std::string PermCommandLabel() { return std::string(PermLabelTail(i18n::T("permission.command"))); }
std::string PermReasonLabel() { return std::string(PermLabelTail(i18n::T("permission.reason"))); }

std::string PermStripLeadingBreaks(std::string s) {
  const size_t first = s.find_first_not_of('\n');
  s.erase(0, first == std::string::npos ? s.size() : first);
  return s;
}

// The command parameter as text: a string as it is, anything else as JSON.
std::string PermParamText(const base::json::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return v.dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

// `lines` wrapped at `width` with continuation lines indented by the
// label's width; the first line goes right after the label.
std::vector<std::string> PermWrap(std::string_view text, int width, int indent) {
  return textwidth::WrapIndentLines(text, width, indent);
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
  opts_ = {i18n::T("permission.allow_session"), i18n::T("permission.allow_project"),
           i18n::T("permission.allow_global"), i18n::T("permission.allow_once"),
           i18n::T("permission.deny")};
  if (auto it = req_.params.find("command"); it != req_.params.end()) {
    has_command_ = true;
    command_ = PermissionDisplayText(PermParamText(it->second));
  }
  reason_ = PermissionDisplayText(base::TrimSpace(req_.prompt_reason));
}

std::shared_ptr<PermissionPanel> NewPermissionPanel(std::string_view cwd,
                                                    PermissionAnswers answers,
                                                    permission::Request req) {
  return std::make_shared<PermissionPanel>(cwd, std::move(answers), std::move(req));
}

std::string PermissionPanel::Title() const {
  return i18n::T("permission.header", DisplayLine(req_.tool_name), req_.description);
}

termui::Cmd PermissionPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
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
      switch (choice_) {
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

const std::vector<std::string>& PermissionPanel::WrappedCommand(int width) {
  for (const Wrapped& w : wrapped_) {
    if (w.width == width) return w.lines;
  }
  // The oldest entry gives way.
  std::rotate(std::begin(wrapped_), std::begin(wrapped_) + 1, std::end(wrapped_));
  Wrapped& w = wrapped_[std::size(wrapped_) - 1];
  w.width = width;
  w.lines = has_command_
                ? PermWrap(command_, width, platform::termui::StringWidth(PermCommandLabel()))
                : std::vector<std::string>{};
  return w.lines;
}

int PermissionPanel::CommandLineCount(int width) {
  return static_cast<int>(WrappedCommand(width).size());
}

namespace {

// The scroll hint for the window `s`; the short form for tight rows.
std::string PermScrollHint(const ScrollState& s, bool short_form) {
  const char* suffix = short_form ? "_short" : "";
  if (s.offset == 0) {
    return i18n::T(std::string("permission.cmd_scroll_down") + suffix, s.total - s.viewport);
  }
  if (s.offset + s.viewport >= s.total) {
    return i18n::T(std::string("permission.cmd_scroll_up") + suffix);
  }
  return i18n::T(std::string("permission.cmd_scroll_both") + suffix, s.offset + 1,
                 s.offset + s.viewport, s.total);
}

}  // namespace

std::vector<std::string> PermissionPanel::ScrolledLines(int width, bool with_reason) {
  std::vector<std::string> lines;
  if (!with_reason || reason_.empty()) return lines;
  lines = WrappedCommand(width);
  if (!lines.empty()) lines.emplace_back();
  for (std::string& l : ReasonLines(width)) lines.push_back(std::move(l));
  return lines;
}

std::vector<std::string> PermissionPanel::RenderCommand(int width, int rows,
                                                        const termui::Style& hint_style,
                                                        bool with_reason) {
  if (!has_command_ && !(with_reason && !reason_.empty())) return {};
  const std::string label = PermCommandLabel();
  const int label_width = platform::termui::StringWidth(label);
  auto count = [&](int w) {
    return with_reason && !reason_.empty() ? static_cast<int>(ScrolledLines(w, true).size())
                                           : CommandLineCount(w);
  };
  // One row for more lines than that: the hint goes on the row itself, so
  // the lines are wrapped narrower to leave it room and nothing is cut.
  int wrap_width = width;
  if (rows == 1 && count(width) > 1) {
    for (int total = count(width), pass = 0; pass < 3; ++pass) {
      int hint_width = 0;  // the widest short hint any window of `total` lines gets
      for (const ScrollState& at :
           {ScrollState{.offset = 0, .viewport = 1, .total = total + 1},
            ScrollState{.offset = total, .viewport = 1, .total = total + 1},
            ScrollState{.offset = total, .viewport = total, .total = total * 2 + 1}}) {
        hint_width = std::max(hint_width, platform::termui::StringWidth(PermScrollHint(at, true)));
      }
      const int room = width - hint_width - 1;
      wrap_width = std::max(label_width + 1, room);
      const int now = count(wrap_width);
      if (now <= total) break;
      total = now;
    }
  }
  std::vector<std::string> combined = ScrolledLines(wrap_width, with_reason);
  const std::vector<std::string>& lines = combined.empty() ? WrappedCommand(wrap_width) : combined;
  const int command_lines = CommandLineCount(wrap_width);
  ScrollState::Window win = cmd_scroll_.Slice(lines, rows);
  if (win.lines.empty()) return {};
  // The label goes before the first visible line while it is a command
  // line, in place of a continuation line's indent (which is as wide).
  if (cmd_scroll_.offset < command_lines) {
    std::string& first = win.lines.front();
    const std::string indent(static_cast<size_t>(label_width), ' ');
    first =
        label +
        (cmd_scroll_.offset > 0 && first.starts_with(indent) ? first.substr(indent.size()) : first);
  }
  if (cmd_scroll_.viewport >= cmd_scroll_.total) return std::move(win.lines);
  if (win.hint_rows == 0) {
    const std::string hint = PermScrollHint(cmd_scroll_, true);
    const int room = width - platform::termui::StringWidth(hint) - 1;
    std::string row = room > 0 ? platform::termui::Cut(win.lines.front(), room) : "";
    row.append(static_cast<size_t>(std::max(0, room - platform::termui::StringWidth(row))), ' ');
    win.lines.front() = row + (room >= 0 ? " " : "") + hint_style.Render(hint);
    return std::move(win.lines);
  }
  std::string hint = PermScrollHint(cmd_scroll_, false);
  if (platform::termui::StringWidth(hint) > width) hint = PermScrollHint(cmd_scroll_, true);
  // Under the label's width when it fits there, further left when not.
  const int indent = std::clamp(width - platform::termui::StringWidth(hint), 0, label_width);
  win.lines.push_back(std::string(static_cast<size_t>(indent), ' ') + hint_style.Render(hint));
  return std::move(win.lines);
}

std::vector<std::string> PermissionPanel::ReasonLines(int width) const {
  std::vector<std::string> out;
  if (reason_.empty()) return out;
  const std::string label = PermReasonLabel();
  out = PermWrap(reason_, width, platform::termui::StringWidth(label));
  if (!out.empty()) out.front() = label + out.front();
  return out;
}

std::vector<std::string> PermissionPanel::MetadataLines(int width, bool with_reason) const {
  std::vector<std::string> out;
  if (!rel_file_path_.empty()) {
    out.push_back(PermStripLeadingBreaks(
        i18n::T("permission.file", platform::termui::SanitizeLine(rel_file_path_))));
  }
  if (with_reason && !reason_.empty()) {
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
      panel::NewOptionListBlock(std::move(options), choice_, spec.theme.options);
  const std::string keys = PermStripLeadingBreaks(i18n::T("permission.footer"));

  // Rows left for the command and the file and reason once the rule, the
  // title, the answers and the keys' line (and the blank one above it) have
  // theirs.
  const int content = std::max(1, ctx.max_height - panel::PanelChromeVerticalFrame(spec.chrome));
  auto rows_left = [&](int footer_rows) {
    int fixed = option_block.desired_height + footer_rows;
    for (const panel::PanelBlock& b : panel::PanelSpecBlocks(w, spec)) fixed += b.desired_height;
    return content - fixed;
  };
  int left = rows_left(2);
  const int command_lines = CommandLineCount(w);
  std::vector<std::string> metadata = MetadataLines(w);
  const int metadata_rows = static_cast<int>(metadata.size());
  // Too few rows to show the command (a few lines of it at least) beside
  // the file and reason: the blank line above the keys gives its row to the
  // command, and the reason scrolls under the command, so one hint covers
  // both.
  const bool fold = (has_command_ || !reason_.empty()) && command_lines + metadata_rows > left &&
                    left - metadata_rows < std::min(command_lines, kPermCommandRows);
  if (fold) {
    left = rows_left(1);
    metadata = MetadataLines(w, false);
  }
  panel::PanelBlock footer =
      fold ? panel::NewFooterBlock({keys}) : panel::NewFooterBlock({"", keys});

  panel::PanelBlock command;
  command.kind = "body";
  command.overflow = "scroll";
  if (fold) {
    command.desired_height = std::max(1, left - static_cast<int>(metadata.size()));
    command.essential = true;  // the last thing to give up its rows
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
  spec.blocks.push_back(std::move(footer));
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
