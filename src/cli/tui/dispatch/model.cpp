// The UI model's update step (Step: every message to its handler, then the
// closing steps), its construction and the commit into the scrollback.
//
// This folder holds the parts of the UI model (model/model.h) that reach
// the slash commands, the panels and the plugin manager above the model's
// own folder: the update step here, Enter (submit.cpp), the run control,
// the timer and service messages and the plugin results. Nothing below
// includes from here.
#include "cli/tui/model/model.h"

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/composer/csiu.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/core/chrome.h"
#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/markdown.h"
#include "platform/termui/renderer.h"
#include "platform/termui/softwrap.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Clears the scrollback; leaves the screen and the cursor alone.
constexpr std::string_view kClearHistory = "\x1b[3J";

const termui::Style& HeaderFrame() {
  static const termui::Style s =
      termui::Style().Foreground(termui::Color::Adaptive("#E67E22", "#F39C12"));
  return s;
}

// The screen rows `text` takes when printed above the live area: one a
// line, and more for a line the terminal wraps at `width`.
int PrintedRows(std::string_view text, int width) {
  std::vector<std::string_view> lines;
  termui::AppendLines(text, lines);
  int rows = 0;
  for (std::string_view line : lines) {
    const int cells = termui::StringWidth(termui::FrameLine(line));
    rows += width > 0 && cells > width ? (cells + width - 1) / width : 1;
  }
  return rows;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

size_t CountLines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

Model::Model(AppInfo& app) : composer(app.HomeDir()), app_(app) {
  suggestion.enabled = true;
  SetSuggestionCommandOn(true);
}

// The kitty keyboard protocol, flag 1 (disambiguate escape codes): modified
// keys arrive as CSI-u reports. The pop is registered with the toolkit's
// terminal restore, so it is written on every way out, signals included.
constexpr std::string_view kKeyboardPush = "\x1b[>1u";
constexpr std::string_view kKeyboardPop = "\x1b[<u";

termui::Cmd Model::Init() {
  return termui::Batch(
      {composer.Focus(), StartWorkspaceChoice(),
       termui::PushTerminalMode(std::string(kKeyboardPush), std::string(kKeyboardPop)),
       info != nullptr ? info->CheckVersionCmd() : termui::Cmd()});
}

int InputDisplayLines(std::string_view text, int width, int cap) {
  width = std::max(1, width);
  int count = 0;
  std::u32string line;
  auto flush = [&] {
    count += termui::CountWrapLines(line, width);
    line.clear();
  };
  for (size_t i = 0; i < text.size() && count <= cap;) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    i += static_cast<size_t>(std::max(1, r.width));
    if (r.rune == U'\n') {
      flush();
    } else {
      line.push_back(r.rune);
    }
  }
  if (count <= cap) flush();
  return std::clamp(count, 1, std::max(1, cap));
}

termui::Cmd Model::Gated(GatedOutputMsg::Kind kind, std::string text) const {
  GatedOutputMsg m{generation_, kind, std::move(text)};
  return [m = std::move(m)] { return termui::Msg(m); };
}

termui::Cmd Model::HandleGated(const GatedOutputMsg& m) {
  if (m.generation != generation_) return nullptr;  // an older screen's output
  switch (m.kind) {
    case GatedOutputMsg::Kind::kPrint:
      // The printed rows take the place of the live area's top rows, so the
      // floor gives up as many: drawn in a frame before the sequence ends,
      // the text and the area together reach no lower than the area did,
      // and the screen does not scroll the text away to keep blank padding
      // below the input box.
      max_view_height_ = std::max(0, max_view_height_ - PrintedRows(m.text, width_));
      return termui::Println(m.text);
    case GatedOutputMsg::Kind::kRaw:
      return termui::RawWrite(m.text);
    case GatedOutputMsg::Kind::kClearScreen:
      return termui::ClearScreen();
  }
  return nullptr;
}

void Model::OnSpinnerFrame() {
  const int frame = spinner.FrameIndex();
  for (size_t i = content.CommittedCount(); i < content.Length(); ++i) {
    const auto& b = content.Messages()[i];
    if (auto tl = std::dynamic_pointer_cast<conversation::TaskListMessage>(b)) {
      tl->spinner_frame = frame;
    } else if (auto rs = std::dynamic_pointer_cast<conversation::RunningStatusMessage>(b)) {
      rs->spinner_frame = frame;
    }
  }
  if (auto plugins = std::dynamic_pointer_cast<PluginManagerPanel>(active_panel)) {
    plugins->SetAddSpinnerFrame(frame);
  }
  if (auto btw = std::dynamic_pointer_cast<SideQuestionPanel>(active_panel)) btw->SetFrame(frame);
}

termui::Cmd Model::Update(const termui::Msg& msg) {
  termui::Cmd cmd = Step(msg);
  if (!blink_parked_ || active_panel) return cmd;
  blink_parked_ = false;
  return termui::Batch({std::move(cmd), composer.FreezeCursorBlink()});
}

termui::Cmd Model::Step(const termui::Msg& msg) {
  // A CSI-u report is an ordinary key from here on; Shift+Enter is a newline
  // wherever the focus is.
  if (std::optional<CsiuResult> r = ParseCSIu(msg)) {
    if (r->shift_enter) {
      composer.InsertString("\n");
      return nullptr;
    }
    return Step(termui::Msg(r->key_msg));
  }
  // Text streamed so far stays above whatever a sealing message adds.
  if (content.CurrentStreaming() && SealsStreaming(msg)) content.SealCurrent();

  // Keys reach an open request panel through the composer key rules.
  if (!msg.Is<termui::KeyMsg>()) {
    if (auto prompt = UpdatePrompts(msg)) return Close(msg, std::move(*prompt));
  }

  termui::Cmd cmd;
  if (const auto* ws = msg.As<termui::WindowSizeMsg>()) {
    if (!ready_ || ws->width != width_ || ws->height != height_) {
      const bool width_changed = !ready_ || ws->width != width_;
      width_ = ws->width;
      height_ = ws->height;
      if (width_changed) ApplyWidth();
      if (!ready_) {
        ready_ = true;
        cmd = PrintHeader();
      } else {
        cmd = FullRepaint();
      }
    }
  } else if (msg.Is<WorkspacesLoadedMsg>() || msg.Is<PreselectedWorkspaceMsg>()) {
    return HandleWorkspaceMsg(msg);
  } else if (auto service = HandleServiceMsg(msg)) {
    return std::move(*service);
  } else if (const auto* r = msg.As<CtrlCResetMsg>()) {
    if (r->generation == ctrl_c_gen_) ctrl_c_pending = false;
    return nullptr;
  } else if (const auto* k = msg.As<termui::KeyMsg>()) {
    ComposerKeyResult rules = ApplyComposerKeyRules(*k);
    if (rules.consumed) return termui::Batch({std::move(rules.cmd), CommitMessages()});
    if (auto handled = HandleKey(*k)) {
      rules.others.push_back(std::move(*handled));
      return termui::Batch(std::move(rules.others));
    }
    cmd = termui::Batch(std::move(rules.others));
  } else if (const auto* g = msg.As<GatedOutputMsg>()) {
    return HandleGated(*g);  // a piece of a running sequence: nothing else to do
  } else if (const auto* d = msg.As<CommitDoneMsg>()) {
    if (d->generation == generation_ && pending_commits_ > 0) {
      if (--pending_commits_ == 0) max_view_height_ = 0;
    }
  } else if (msg.Is<SpinnerTickMsg>()) {
    cmd = spinner.Tick();
    if (cmd) {
      OnSpinnerFrame();
      RefreshBackgroundTaskStatusIfDue((clock != nullptr ? *clock : base::SystemClock()).Now());
    }
  } else if (msg.Is<SemanticCompactedMsg>()) {
    deferred_summarizer_swap = true;  // the turn's end finishes the model switch
    return nullptr;
  } else if (auto input_cmd = HandleSessionInput(msg)) {
    cmd = std::move(*input_cmd);
  } else if (auto handled = HandleAgentMsg(msg)) {
    cmd = std::move(*handled);
  }
  return Close(msg, std::move(cmd));
}

termui::Cmd Model::Close(const termui::Msg& msg, termui::Cmd cmd) {
  std::vector<termui::Cmd> cmds;
  if (cmd) cmds.push_back(std::move(cmd));
  // Keys no rule consumed reach the text box here, and so does every other
  // message, the cursor blink among them; while a panel is drawn in the
  // box's place its blink is let go, so an open panel costs no wake-ups.
  if (active_panel && msg.Is<termui::BlinkMsg>()) {
    blink_parked_ = true;
  } else if (termui::Cmd c = composer.PassThrough(msg)) {
    cmds.push_back(std::move(c));
  }
  composer.AdjustHeight();
  RebuildSuggestionHint();
  // The cursor stays still beside an argument hint.
  if (termui::Cmd c = composer.SetCursorStatic(!InlineArgHint().empty())) {
    cmds.push_back(std::move(c));
  }
  if (suggestion.enabled && !suggestion.text.empty() && composer.Value().empty()) {
    composer.SetPlaceholder(suggestion.text);
  }
  if (termui::Cmd c = CommitMessages()) cmds.push_back(std::move(c));
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return std::move(cmds.front());
  // One batch: a handler that prints starts an outstanding sequence, and the
  // commit starts nothing while one is outstanding, so nothing here races.
  return termui::Batch(std::move(cmds));
}

void Model::ApplyWidth() {
  const int box = width_ - kComposerMargin;
  // At least 1: a box of width 0 would read as "no width yet" and never wrap.
  composer.SetWidth(std::max(1, box));
  md_renderer =
      std::make_unique<termui::MarkdownRenderer>(termui::UiMarkdownStyle(), std::max(1, box));
  // An open side-question panel draws with the renderer it was given.
  if (auto btw = std::dynamic_pointer_cast<SideQuestionPanel>(active_panel)) {
    btw->SetMarkdownRenderer(md_renderer.get());
  }
}

termui::Cmd Model::Outstanding(std::vector<termui::Cmd> steps) {
  if (steps.empty()) return nullptr;
  ++pending_commits_;
  const CommitDoneMsg done{generation_};
  steps.push_back([done] { return termui::Msg(done); });
  return termui::Sequence(std::move(steps));
}

termui::Cmd Model::CommitMessages() {
  // Nothing is printed before the first size is known: blocks rendered at
  // width zero would reach the scrollback as they are.
  if (!ready_ || pending_commits_ > 0) return nullptr;
  return Outstanding(CommitSteps());
}

std::vector<termui::Cmd> Model::CommitSteps() {
  const conversation::RenderContext ctx{width_, md_renderer.get()};
  // Consecutive pieces are printed together up to a screen's height, so a
  // long history costs a few prints (and frames) rather than two per block;
  // a taller block still goes in screen-sized chunks.
  const size_t limit = static_cast<size_t>(std::max(1, height_));
  std::vector<termui::Cmd> cmds;
  std::string pending;
  size_t pending_lines = 0;
  auto add = [&](std::string piece) {
    const size_t lines = CountLines(piece);
    if (pending_lines > 0 && pending_lines + lines > limit) {
      cmds.push_back(Gated(GatedOutputMsg::Kind::kPrint, std::move(pending)));
      pending.clear();
      pending_lines = 0;
    }
    if (pending_lines > 0) pending += '\n';
    pending += piece;
    pending_lines += lines;
  };
  while (content.CommittedCount() < content.Length()) {
    const size_t i = content.CommittedCount();
    const auto& b = content.Messages()[i];
    if (b->IsAlwaysLive()) break;
    if (!b->IsComplete()) {
      auto tool = std::dynamic_pointer_cast<conversation::ToolMessage>(b);
      if (tool && tool->ToolName() == "ExitPlanMode" && i + 1 < content.Length()) {
        const auto& next = content.Messages()[i + 1];
        if (!next->IsAlwaysLive() && next->IsComplete()) {
          content.SwapMessages(i, i + 1);
          continue;
        }
      }
      break;
    }
    const std::string text = b->Render(ctx);
    if (!text.empty()) {
      // A streamed block whose oldest lines went into the scrollback as
      // they left the screen prints only the rest.
      std::string full = i > 0 ? "\n" + text : text;
      if (const size_t out = scrolled_out_.TakeForCommit(b.get(), generation_, full); out > 0) {
        std::vector<std::string_view> lines;
        termui::AppendLines(full, lines);
        std::string rest;
        for (size_t l = out; l < lines.size(); ++l) {
          if (l > out) rest += '\n';
          rest += lines[l];
        }
        if (out < lines.size()) {
          for (std::string& chunk : SplitPrintChunks(rest, height_)) add(std::move(chunk));
        }
      } else {
        if (i > 0) add("");
        for (std::string& chunk : SplitPrintChunks(text, height_)) add(std::move(chunk));
      }
    }
    b->ReleaseRenderCache();
    content.SetCommittedCount(i + 1);
  }
  if (pending_lines > 0) cmds.push_back(Gated(GatedOutputMsg::Kind::kPrint, std::move(pending)));
  return cmds;
}

termui::Cmd Model::FullRepaint() {
  ++generation_;
  scrolled_out_.Reset();
  scrolled_out_lines_.clear();
  header_printed_ = false;
  content.SetCommittedCount(0);
  max_view_height_ = 0;
  pending_commits_ = 0;
  std::vector<termui::Cmd> cmds;
  // The screen first, through the renderer, so that a frame drawn before the
  // next step is drawn where the renderer believes it is; then the history,
  // which also takes what a terminal may have scrolled into it on the clear
  // (tmux does).
  cmds.push_back(Gated(GatedOutputMsg::Kind::kClearScreen, ""));
  cmds.push_back(Gated(GatedOutputMsg::Kind::kRaw, std::string(kClearHistory)));
  for (termui::Cmd& c : HeaderSteps()) cmds.push_back(std::move(c));
  for (termui::Cmd& c : CommitSteps()) cmds.push_back(std::move(c));
  return Outstanding(std::move(cmds));
}

termui::Cmd Model::PrintHeader() { return Outstanding(HeaderSteps()); }

std::vector<termui::Cmd> Model::HeaderSteps() {
  if (header_printed_) return {};
  header_printed_ = true;
  app_.TrackEvent("session_chat_page");
  const int w = std::max(40, std::min(width_, 80));
  const termui::Style info =
      termui::Style().Foreground(termui::Color::Adaptive("#999999", "#888888"));
  const termui::Style badge = termui::Style()
                                  .Bold()
                                  .Foreground(termui::Color::Index(255))
                                  .Background(termui::Color::Index(0))
                                  .PaddingLeft(1)
                                  .PaddingRight(1);
  const termui::Style title_style = termui::Style()
                                        .Bold()
                                        .Foreground(termui::Color::Adaptive("#874BFD", "#7D56F4"))
                                        .PaddingLeft(1)
                                        .PaddingRight(1);

  std::vector<std::string> parts = {model_name};
  for (const std::string& s : {app_.WorkspaceName(), app_.UserDisplay(), app_.APIKeyDisplay()}) {
    if (!s.empty()) parts.push_back(s);
  }
  std::string info_line;
  for (const std::string& p : parts) info_line += (info_line.empty() ? "" : " · ") + p;
  info_line = textwidth::Truncate(termui::Sanitize(info_line), w - 4);

  std::string folder = app_.Cwd();
  const std::string home = app_.HomeDir();
  if (!home.empty() && (folder == home || folder.starts_with(home + "/"))) {
    folder = "~" + folder.substr(home.size());
  }
  folder = TruncateMid(termui::Sanitize(folder), w - 4);

  std::string title = i18n::T("header.title");
  std::string version = app_.Version();
  if (version.starts_with("vv")) {
    version = "v" + version.substr(version.find_first_not_of('v'));
  }
  if (!version.empty()) title += " " + termui::Sanitize(version);
  const std::string title_r = title_style.Render(title);

  std::string box =
      HeaderFrame().Render("╭─") + " " + title_r + " " +
      HeaderFrame().Render(Repeat("─", std::max(0, w - termui::StringWidth(title_r) - 5)) + "╮");
  auto content_line = [&](const std::string& c) {
    const int pad = std::max(0, w - 2 - termui::StringWidth(c));
    box += "\n" + HeaderFrame().Render("│") + c + std::string(static_cast<size_t>(pad), ' ') +
           HeaderFrame().Render("│");
  };
  content_line("");
  content_line("  " + badge.Render("Zedod"));
  content_line("");
  content_line("  " + info.Render(info_line));
  content_line("  " + info.Render(folder));
  content_line("");
  box += "\n" + HeaderFrame().Render("╰" + Repeat("─", w - 2) + "╯");
  std::vector<termui::Cmd> steps;
  steps.push_back(Gated(GatedOutputMsg::Kind::kPrint, std::move(box)));
  steps.push_back(Gated(GatedOutputMsg::Kind::kPrint, ""));
  return steps;
}

std::string HardTruncateTop(std::string_view text, int n) {
  if (n <= 0) return {};
  const size_t lines = CountLines(text);
  if (lines <= static_cast<size_t>(n)) return std::string(text);
  size_t skip = lines - static_cast<size_t>(n);
  size_t pos = 0;
  while (skip-- > 0) pos = text.find('\n', pos) + 1;
  return std::string(text.substr(pos));
}

std::vector<std::string> SplitPrintChunks(std::string_view text, int height) {
  std::vector<std::string> out;
  if (height <= 1 || CountLines(text) <= static_cast<size_t>(height)) {
    out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    int n = 0;
    while (n < height) {
      const size_t nl = text.find('\n', end);
      ++n;
      if (nl == std::string_view::npos) {
        end = text.size();
        break;
      }
      end = nl + (n < height ? 1 : 0);
    }
    out.emplace_back(text.substr(start, end - start));
    if (end >= text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace zedod::cli::tui::core
