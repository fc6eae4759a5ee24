// Moving the session between stored conversations: a new empty session, a
// fork, a resume, the stored list, titles, checkpoints and side questions.
// After each switch the session id, the X-Session-ID header, the agent's
// session log, the title and the task folder all name the new session.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/path.h"
#include "cli/analytics/tracker.h"
#include "cli/localenv/host.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/event_bridge.h"
#include "cli/tui/app/services.h"

namespace zedod::cli::tui::app {

namespace {

base::Error NoSessionStoreError() { return base::Error("no session store configured"); }

std::string_view RewindActionName(core::RewindAction action) {
  switch (action) {
    case core::RewindAction::kCodeOnly:
      return "code_only";
    case core::RewindAction::kConversationOnly:
      return "conversation_only";
    case core::RewindAction::kBoth:
      break;
  }
  return "both";
}

}  // namespace

void App::SetTaskStoreForSession(const std::string& home, const std::string& id) {
  auto store = std::make_shared<localenv::TaskStore>(base::path::Join(home, ".zedod/tasks", id));
  (void)store->CleanupBackgroundTasks(20);
  svc_->task_store = store;
  if (svc_->sandbox) svc_->sandbox->SetSessionReadable({store->dir()});
  if (svc_->launcher) svc_->launcher->SetTaskStore(store);
  if (agent_) {
    agent_->SetTaskStore(store);
    agent_->ScanTerminalBackgroundTasks();
  }
}

void App::BindSession(const std::string& id) {
  {
    std::lock_guard lock(session_mu_);
    session_id_ = id;
  }
  if (svc_->router) svc_->router->SetHeader("X-Session-ID", id);
  if (agent_ && svc_->session_store)
    agent_->SetSessionFilePath(svc_->session_store->SessionPath(id));
  if (bridge_) bridge_->Reset();
}

std::string App::StartNewSession() {
  const std::string id = localenv::GenerateSessionID();
  agent_->Reset();
  agent_->SetSessionID(id);
  session_title_.clear();
  if (!home_.empty()) SetTaskStoreForSession(home_, id);
  BindSession(id);
  return id;
}

base::Status App::ResumeSession(std::string_view id_view) {
  const std::string id(id_view);
  // The restore first: a session that cannot be loaded leaves everything,
  // the task folder included, with the current session. The log is read
  // once, for the working messages and the history together.
  base::Status restored;
  if (const auto& store = svc_->session_store) {
    auto loaded = store->LoadSession(base::Context::Background(), id);
    if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load session"));
    restored = agent_->RestoreSession(
        id, {.messages = std::move(loaded->messages),
             .history = std::move(loaded->history),
             .history_shared = loaded->history_shared});
  } else {
    restored = agent_->RestoreSession(id);
  }
  if (!restored) return restored;
  if (!home_.empty()) SetTaskStoreForSession(home_, id);
  const std::string previous = SessionID();
  BindSession(id);
  session_title_ = svc_->session_store ? svc_->session_store->LoadSessionTitle(id) : std::string();
  if (tracker_) {
    tracker_->Track("session_resume",
                    {{"previous_session_id", previous}, {"resumed_session_id", id}});
    tracker_->SetSuperProps({{"session_id", id}});
  }
  return base::Ok();
}

base::Result<std::string> App::ForkSession() {
  const std::shared_ptr<localenv::SessionStore>& store = svc_->session_store;
  if (!store) return base::Fail(NoSessionStoreError());
  const std::string old = SessionID();
  std::error_code ec;
  if (!std::filesystem::exists(store->SessionPath(old), ec) && !ec) {
    return base::Fail(base::Error("no conversation to branch"));
  }
  const std::string id = localenv::GenerateSessionID();
  // One pass copies the log without the reasoning one provider's requests
  // cannot take back; a log that pass cannot read is copied byte for byte.
  if (auto st = store->CopySessionWithoutReasoning(old, id, "openai"); !st) {
    base::log::Warn("strip openai reasoning from forked session failed", {{"error", st.error()}});
    if (auto copied = store->CopySession(old, id); !copied) {
      return base::Fail(base::Wrap(copied.error(), "copy session"));
    }
  }
  if (auto st = ResumeSession(id); !st) {
    std::filesystem::remove(store->SessionPath(id), ec);
    return base::Fail(base::Wrap(st.error(), "switch to forked session"));
  }
  if (tracker_) tracker_->Track("session_fork", {{"old_session_id", old}, {"new_session_id", id}});
  return old;
}

base::Result<std::vector<localenv::SessionSummary>> App::ListSessions() const {
  if (!svc_->session_store) return base::Fail(NoSessionStoreError());
  return svc_->session_store->ListSessions();
}

base::Status App::SaveSessionTitle(std::string_view title) {
  if (!svc_->session_store) return base::Fail(NoSessionStoreError());
  if (auto st = svc_->session_store->SaveSessionTitle(SessionID(), title); !st) return st;
  session_title_ = std::string(title);
  return base::Ok();
}

std::vector<checkpoint::Snapshot> App::Checkpoints() const { return agent_->Checkpoints(); }

std::vector<message::Message> App::ConversationHistory() const {
  std::vector<message::Message> all = agent_->FullHistory();
  return all.empty() ? agent_->Messages() : all;
}

base::Status App::Revert(const checkpoint::Snapshot& snapshot, core::RewindAction action) {
  base::Status st;
  if (action == core::RewindAction::kCodeOnly) {
    st = agent_->RevertCode(snapshot);
  } else {
    // The cut goes into the session log first, so quitting, --continue,
    // /resume and /fork all load the rewound conversation, and a log that
    // cannot take it (a full disk) leaves the conversation and the files as
    // they were.
    auto head = agent_->RevertHead(snapshot.message_id);
    if (!head) return base::Fail(head.error());
    if (svc_->session_store) {
      if (auto recorded = svc_->session_store->CutAfter(agent_->SessionID(), *head); !recorded) {
        base::log::Warn("rewind not recorded in the session log",
                        {{"err", recorded.error().What()}});
        return base::Fail(base::Wrap(
            recorded.error(), "nothing was rewound, the session log could not record the rewind"));
      }
    }
    if (action == core::RewindAction::kConversationOnly) {
      st = agent_->RevertConversation(snapshot.message_id);
    } else if (st = agent_->Revert(snapshot); !st) {
      st = base::Fail(
          base::Wrap(st.error(), "the conversation was rewound but not every file was restored"));
    }
  }
  if (st && tracker_) {
    tracker_->Track("action_rewind", {{"action", std::string(RewindActionName(action))}});
  }
  return st;
}

base::Result<std::string> App::AskSideQuestion(const base::Context& ctx,
                                               std::string_view question) {
  return agent_->AskSideQuestion(ctx, question);
}

base::Context App::SessionContext() const { return svc_->side_ctx; }

}  // namespace zedod::cli::tui::app
