// What the session commands (/clear, /fork, /resume, /rewind, /rename and
// /btw, cmd_session*.cpp) ask of the interactive session, and what they hand
// to the panels they open.
//
// SessionHost: the session object's side of moving between stored
// conversations: a new empty session, a fork, a resume, the stored list,
// titles, checkpoints and side questions. The App implements it.
// SessionPanels: builds the resume, rewind and side-question panels from the
// fields and callbacks a command gives them; a front end without it shows
// that those panels are not available yet.
//
// THREAD-SAFETY: UI thread only, except GenerateSessionName and
// AskSideQuestion, which run on toolkit worker threads and change no state
// of the session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/snapshot.h"
#include "cli/localenv/session_store.h"
#include "cli/tui/core/turn_changes.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/markdown.h"
#include "platform/termui/program.h"

namespace zedod::cli::tui::core {

// What a rewind restores.
enum class RewindAction { kBoth = 0, kCodeOnly = 1, kConversationOnly = 2 };

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  virtual std::string CurrentSessionID() const = 0;
  virtual std::string CurrentSessionTitle() const = 0;
  // A new empty session under a new id: the conversation, the log the agent
  // writes, the request header, the title and the task folder all follow;
  // returns the new id.
  virtual std::string StartNewSession() = 0;
  // Copies the current session under a new id and switches to the copy;
  // returns the previous id. A failure leaves the session as it was.
  virtual base::Result<std::string> ForkSession() = 0;
  // Makes stored session `id` the current one; a failure changes nothing.
  virtual base::Status ResumeSession(std::string_view id) = 0;
  // The stored sessions with a message, most recently modified first.
  virtual base::Result<std::vector<localenv::SessionSummary>> ListSessions() const = 0;
  // Appends a title record to the current session's log and makes it the
  // session's title.
  virtual base::Status SaveSessionTitle(std::string_view title) = 0;
  // A short name for the conversation from a side model (worker thread).
  // An empty `model` uses the "rename" side-model chain.
  virtual base::Result<std::string> GenerateSessionName(std::string_view model) = 0;

  // The checkpoints of the conversation's prompts, oldest first.
  virtual std::vector<checkpoint::Snapshot> Checkpoints() const = 0;
  // The whole conversation, compacted parts included, oldest first: what
  // the rewind panel counts each turn's file changes from.
  virtual std::vector<message::Message> ConversationHistory() const { return {}; }
  // Goes back to `snapshot` in code, conversation or both. A failure leaves
  // the conversation as it was, except that a revert of both may cut the
  // conversation back and then fail to restore every file, which its error
  // then says.
  virtual base::Status Revert(const checkpoint::Snapshot& snapshot, RewindAction action) = 0;

  // One model call about the conversation as it stands (worker thread);
  // nothing is added to it.
  virtual base::Result<std::string> AskSideQuestion(const base::Context& ctx,
                                                    std::string_view question) = 0;
  // The session's context: cancelled when the session ends.
  virtual base::Context SessionContext() const = 0;
};

// ---- what the commands hand to the panels ----

struct ResumePanelSpec {
  std::vector<localenv::SessionSummary> sessions;  // newest first, at most 20
  int choice = 0;
  int scroll_off = 0;
  int max_visible = 0;
  // Called by the panel, after it closed itself, with the chosen session.
  std::function<platform::termui::Cmd(const localenv::SessionSummary&)> on_resume;
  std::function<void()> dismiss;
  // Esc: called instead of closing when set (the start-up picker ends the
  // program).
  std::function<platform::termui::Cmd()> on_cancel;
};

struct RewindPanelSpec {
  std::vector<checkpoint::Snapshot> snapshots;  // oldest first
  std::vector<TurnChangeInfo> changes;          // one per snapshot, same order
  int choice = 0;                               // snapshots.size(): "current"
  RewindAction action = RewindAction::kBoth;
  int scroll_off = 0;
  int max_visible = 0;
  // Called by the panel, after it closed itself.
  std::function<platform::termui::Cmd(const checkpoint::Snapshot&, RewindAction)> on_rewind;
  std::function<platform::termui::Cmd()> on_current;
  std::function<void()> dismiss;
};

enum class BtwPanelState { kLoading = 0, kAnswered = 1, kError = 2 };

struct BtwPanelSpec {
  std::vector<std::string> history;  // the session's questions, oldest first
  BtwPanelState state = BtwPanelState::kLoading;
  int frame = 0;
  platform::termui::MarkdownRenderer* md_renderer = nullptr;
  std::function<void()> dismiss;
  std::function<void()> clear;
  // Continue from an answer in a new branch; empty: no such action.
  std::function<platform::termui::Cmd(std::string question, std::string answer)> fork;
};

class SessionPanels {
 public:
  virtual ~SessionPanels() = default;
  virtual std::shared_ptr<panel::Panel> NewResumePanel(ResumePanelSpec spec) = 0;
  virtual std::shared_ptr<panel::Panel> NewRewindPanel(RewindPanelSpec spec) = 0;
  // The panel also implements SideQuestionPanel (service_host.h), so that
  // answers reach it.
  virtual std::shared_ptr<panel::Panel> NewBtwPanel(BtwPanelSpec spec) = 0;
};

}  // namespace zedod::cli::tui::core
