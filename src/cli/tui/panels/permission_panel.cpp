#include "cli/tui/panels/permission_panel.h"

#include <algorithm>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/core/permission_display.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

constexpr int kPermTabStop = 8;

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
  // The older entry gives way.
  std::swap(wrapped_[0], wrapped_[1]);
  wrapped_[1].width = width;
  wrapped_[1].lines =
      has_command_ ? PermWrap(command_, width, platform::termui::StringWidth(PermCommandLabel()))
                   : std::vector<std::string>{};
  return wrapped_[1].lines;
}

int PermissionPanel::CommandLineCount(int width) {
  return static_cast<int>(WrappedCommand(width).size());
}

std::vector<std::string> PermissionPanel::RenderCommand(int width, int rows,
                                                       const termui::Style& hint_style) {
  if (!has_command_) return {};
  const std::vector<std::string>& lines = WrappedCommand(width);
  ScrollState::Window win = cmd_scroll_.Slice(lines, rows);
  if (win.lines.empty()) return {};
  const std::string label = PermCommandLabel();
  win.lines.front() = label + win.lines.front();
  if (win.hint_rows > 0) {
    const ScrollState& s = cmd_scroll_;
    std::string hint;
    if (s.offset == 0) {
      hint = i18n::T("permission.cmd_scroll_down", s.total - s.viewport);
    } else if (s.offset + s.viewport >= s.total) {
      hint = i18n::T("permission.cmd_scroll_up");
    } else {
      hint = i18n::T("permission.cmd_scroll_both", s.offset + 1, s.offset + s.viewport, s.total);
    }
    win.lines.push_back(
        std::string(static_cast<size_t>(platform::termui::StringWidth(label)), ' ') +
        hint_style.Render(hint));
  }
  return std::move(win.lines);
}

std::vector<std::string> PermissionPanel::MetadataLines(int width) const {
  std::vector<std::string> out;
  if (!rel_file_path_.empty()) {
    out.push_back(PermStripLeadingBreaks(
        i18n::T("permission.file", platform::termui::SanitizeLine(rel_file_path_))));
  }
  if (!reason_.empty()) {
    out.emplace_back();
    const std::string label = PermReasonLabel();
    std::vector<std::string> wrapped =
        PermWrap(reason_, width, platform::termui::StringWidth(label));
    if (!wrapped.empty()) wrapped.front() = label + wrapped.front();
    for (std::string& l : wrapped) out.push_back(std::move(l));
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

  panel::PanelBlock command;
  command.kind = "body";
  command.desired_height = CommandLineCount(w);
  command.flex = 1;
  command.overflow = "scroll";
  command.render = [this](const panel::BlockRenderContext& rc) {
    return RenderCommand(rc.width, rc.height, rc.theme->text_muted);
  };
  spec.blocks.push_back(std::move(command));
  spec.blocks.push_back(panel::NewMetadataBlock(MetadataLines(w), false));
  std::vector<panel::PanelOption> options;
  for (const std::string& label : opts_) options.push_back(panel::PanelOption{.label = label});
  spec.blocks.push_back(panel::NewOptionListBlock(std::move(options), choice_, spec.theme.options));
  spec.blocks.push_back(
      panel::NewFooterBlock({"", PermStripLeadingBreaks(i18n::T("permission.footer"))}));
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
