// The session commands: /clear starts a new empty session, /fork continues
// in a copy, /resume switches to a stored session, /rewind goes back to a
// checkpoint, /rename titles the session and /btw asks a side question.
// The switching itself is the session's (SessionHost); here is what the UI
// does around it. The panels are built by SessionPanels from the fields and
// callbacks given here.
#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/session_text.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/services.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// The most stored sessions the resume panel offers.
constexpr size_t kResumeListLimit = 20;

termui::Cmd SessionRowUnavailable(Model& m, std::string_view name) {
  m.ShowInfo(i18n::T("cmd.not_available", name));
  return nullptr;
}

std::string ErrorText(const base::Error& err) { return termui::Sanitize(err.What()); }

// Rows the panels can give up to their list: the screen less the chrome
// around them (and the images' line), divided by each entry's height.
int PanelRows(const Model& m, int per_entry) {
  const int spare = m.height() - 11 - (m.composer.HasPendingImages() ? 1 : 0);
  return spare / per_entry;
}

// The fork itself: switches to the copy, carries the side questions over and
// rebuilds the view; the announcement is made once the new id is known.
// False when the fork failed (shown as command output).
bool ForkAndAnnounce(Model& m, const std::function<std::string(const std::string&)>& announce) {
  auto previous = m.sessions->ForkSession();
  if (!previous) {
    m.ShowInfo("Fork failed: " + ErrorText(previous.error()) + "\n");
    return false;
  }
  const std::string now = m.sessions->CurrentSessionID();
  if (auto it = m.btw_by_session.find(*previous);
      it != m.btw_by_session.end() && !it->second.empty()) {
    std::vector<std::string> copy = it->second;
    m.btw_by_session[now] = std::move(copy);
  }
  m.ResetViewForSession();
  m.RenderHistory();
  m.command_output_buf +=
      announce(now) + "\n" + i18n::T("fork.resume_hint", ExecName(), *previous) + "\n";
  m.needs_screen_clear = true;
  return true;
}

}  // namespace

void Model::ResetViewForSession() {
  content.Clear();
  editing_queued_id.clear();
  composer.ClearImages();
  suggestion.Clear();
  composer.SetPlaceholder(i18n::T("input.default"));
}

termui::Cmd Model::ClearSession() {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/clear");
  (void)sessions->StartNewSession();
  ResetViewForSession();
  needs_screen_clear = true;
  return WindowTitle("Zedod");
}

termui::Cmd Model::ShowFork() { return ShowForkWith(i18n::T("fork.branched")); }

termui::Cmd Model::ShowForkWith(const std::string& announcement) {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/fork");
  ForkAndAnnounce(*this, [&](const std::string&) { return announcement; });
  return nullptr;
}

termui::Cmd Model::ShowForkFromBtw(std::string_view question) {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/fork");
  const std::string q(base::TrimSpace(question));
  ForkAndAnnounce(*this, [&](const std::string& now) {
    return i18n::T("fork.btw.branched", termui::SanitizeLine(q), now);
  });
  return nullptr;
}

termui::Cmd Model::ShowResume() { return ShowResumeWithCancel(nullptr); }

termui::Cmd Model::ShowResumeWithCancel(std::function<termui::Cmd()> on_cancel) {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/resume");
  auto listed = sessions->ListSessions();
  if (!listed) {
    ShowInfo("Failed to list sessions: " + ErrorText(listed.error()) + "\n");
    return nullptr;
  }
  const std::string current = sessions->CurrentSessionID();
  std::vector<localenv::SessionSummary> others;
  for (auto& s : *listed) {
    if (others.size() == kResumeListLimit) break;
    if (s.id != current) others.push_back(std::move(s));
  }
  if (others.empty()) {
    ShowInfo("No sessions found for the current directory.\n");
    return nullptr;
  }
  if (session_panels == nullptr) return SessionRowUnavailable(*this, "/resume");
  ResumePanelSpec spec;
  spec.max_visible = std::min(static_cast<int>(others.size()), std::max(3, PanelRows(*this, 2)));
  spec.sessions = std::move(others);
  spec.on_resume = [this](const localenv::SessionSummary& chosen) -> termui::Cmd {
    if (auto st = sessions->ResumeSession(chosen.id); !st) {
      ShowInfo("Resume failed: " + ErrorText(st.error()) + "\n");
      return CommitMessages();
    }
    ResetViewForSession();
    RenderHistory();
    std::vector<termui::Cmd> cmds;
    if (const std::string title = sessions->CurrentSessionTitle(); !title.empty()) {
      cmds.push_back(WindowTitle(title));
    }
    cmds.push_back(FullRepaint());
    return termui::Batch(std::move(cmds));
  };
  spec.dismiss = [this] { active_panel = nullptr; };
  spec.on_cancel = std::move(on_cancel);
  active_panel = session_panels->NewResumePanel(std::move(spec));
  return nullptr;
}

termui::Cmd Model::ShowRewind() {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/rewind");
  std::vector<checkpoint::Snapshot> snapshots = sessions->Checkpoints();
  if (snapshots.empty()) {
    ShowInfo(i18n::T("rewind.no_checkpoints"));
    return nullptr;
  }
  if (session_panels == nullptr) return SessionRowUnavailable(*this, "/rewind");
  const int n = static_cast<int>(snapshots.size());
  RewindPanelSpec spec;
  spec.choice = n;
  spec.max_visible = std::min(std::max(PanelRows(*this, 3), 3), n + 1);
  spec.scroll_off = n < spec.max_visible ? 0 : n - spec.max_visible + 1;
  spec.changes = ComputeTurnChanges(sessions->ConversationHistory(), snapshots, app_.Cwd());
  spec.snapshots = std::move(snapshots);
  spec.on_rewind = [this](const checkpoint::Snapshot& snap, RewindAction action) -> termui::Cmd {
    const bool conversation = action != RewindAction::kCodeOnly;
    if (auto st = sessions->Revert(snap, action); !st) {
      // A revert of both may fail on the files after it has cut the
      // conversation back (its error says which): the view follows what the
      // model will see.
      if (action == RewindAction::kBoth) {
        content.Clear();
        editing_queued_id.clear();
        RenderHistory();
        ShowInfo(i18n::T("rewind.error", ErrorText(st.error())));
        return FullRepaint();
      }
      ShowInfo(i18n::T("rewind.error", ErrorText(st.error())));
      return CommitMessages();
    }
    if (conversation) {
      content.Clear();
      editing_queued_id.clear();
      RenderHistory();
    }
    if (!snap.user_prompt.empty()) composer.SetValue(snap.user_prompt);
    return conversation ? FullRepaint() : CommitMessages();
  };
  spec.on_current = [] { return termui::Cmd(); };
  spec.dismiss = [this] { active_panel = nullptr; };
  active_panel = session_panels->NewRewindPanel(std::move(spec));
  return nullptr;
}

termui::Cmd Model::ShowRename() {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/rename");
  const std::string args(base::TrimSpace(last_command_args));
  if (!args.empty()) return DoRename(args);
  ShowInfo(i18n::T("rename.generating"));
  SessionHost* host = sessions;
  return [host] {
    RenameResultMsg msg;
    if (auto name = host->GenerateSessionName(""); name) {
      msg.name = std::move(*name);
    } else {
      msg.err = name.error();
    }
    return termui::Msg(std::move(msg));
  };
}

termui::Cmd Model::DoRename(std::string_view name) {
  if (sessions == nullptr) return SessionRowUnavailable(*this, "/rename");
  // A name, typed or generated, ends up in the log's title record and the
  // title bar: control characters and line breaks stay out of both.
  const std::string title = CleanSessionTitle(name);
  if (title.empty()) {
    ShowInfo(i18n::T("rename.failed", "the name is empty"));
    return nullptr;
  }
  if (auto st = sessions->SaveSessionTitle(title); !st) {
    ShowInfo(i18n::T("rename.failed", ErrorText(st.error())));
    return nullptr;
  }
  ShowInfo(i18n::T("rename.success", termui::Sanitize(title)));
  return WindowTitle(title);
}

std::optional<std::string> Model::BtwLocalAnswer(std::string_view question) const {
  const std::string_view head = question.substr(0, question.find(' '));
  if (head != "/status" || !status_text) return std::nullopt;
  return status_text();
}

void Model::OpenBtwLocal(const std::string& question, std::string answer) {
  const std::string sid = sessions->CurrentSessionID();
  std::vector<std::string>& asked = btw_by_session[sid];
  asked.push_back(question);
  BtwPanelSpec spec;
  spec.history = asked;
  spec.state = BtwPanelState::kAnswered;
  spec.md_renderer = md_renderer.get();
  spec.dismiss = [this] { active_panel = nullptr; };
  spec.clear = [this, sid, question] { btw_by_session[sid] = {question}; };
  active_panel = session_panels->NewBtwPanel(std::move(spec));
  if (auto p = std::dynamic_pointer_cast<SideQuestionPanel>(active_panel)) {
    p->SetResponse(std::move(answer));
  }
}

termui::Cmd Model::RunBtw() {
  const std::string question(base::TrimSpace(last_command_args));
  if (question.empty()) {
    ShowInfo(i18n::T("btw.usage"));
    return nullptr;
  }
  if (sessions == nullptr || session_panels == nullptr) {
    return SessionRowUnavailable(*this, "/btw");
  }
  // The "btw" spinner runs exactly while an open panel waits for its answer.
  if (std::dynamic_pointer_cast<SideQuestionPanel>(active_panel) && spinner.Has("btw")) {
    ShowInfo(i18n::T("btw.busy"));
    return nullptr;
  }
  if (question.starts_with('/')) {
    if (auto local = BtwLocalAnswer(question)) {
      OpenBtwLocal(question, std::move(*local));
      return nullptr;
    }
  }
  const std::string sid = sessions->CurrentSessionID();
  std::vector<std::string>& asked = btw_by_session[sid];
  asked.push_back(question);
  auto [ctx, cancel] = base::WithCancel(sessions->SessionContext());
  BtwPanelSpec spec;
  spec.history = asked;
  spec.state = BtwPanelState::kLoading;
  spec.frame = spinner.FrameIndex();
  spec.md_renderer = md_renderer.get();
  spec.dismiss = [this, cancel] {
    cancel();
    active_panel = nullptr;
  };
  spec.clear = [this, sid, question] { btw_by_session[sid] = {question}; };
  spec.fork = [](std::string q, std::string a) -> termui::Cmd {
    return [q = std::move(q), a = std::move(a)] { return termui::Msg(ForkFromBtwMsg{q, a}); };
  };
  active_panel = session_panels->NewBtwPanel(std::move(spec));
  // Started here on the UI thread: a post into the queue could wait on the
  // queue only this thread empties.
  termui::Cmd tick = spinner.Start("btw");
  SessionHost* host = sessions;
  const uint64_t run = ++btw_run;
  termui::Cmd ask = [host, ctx = ctx, cancel = cancel, question, run] {
    BtwResultMsg msg{.question = question, .run = run};
    if (auto answer = host->AskSideQuestion(ctx, question); answer) {
      msg.answer = std::move(*answer);
    } else {
      msg.err = answer.error();
    }
    cancel();
    return termui::Msg(std::move(msg));
  };
  return termui::Batch({std::move(tick), std::move(ask)});
}

}  // namespace zedod::cli::tui::core
