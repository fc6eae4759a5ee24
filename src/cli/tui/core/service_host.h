// What the handlers of service messages (service_msgs.h) ask of the
// interactive session, and the panels they update.
//
// ServiceHost: the application's side of the git branch, the update, the
// credit balance, tips, login, the messages a side-question fork appends,
// forked skills, the stored conversation a resume replays, plugin reloads, remote
// prompts and voice input. Every function has
// a neutral default, so a front end (or a test) overrides only what it has.
// The panels are interfaces the real panels implement; the model finds the
// open one by its type.
//
// THREAD-SAFETY: UI thread only, except the commands the functions return,
// which run on toolkit worker threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/auth/account_api.h"
#include "cli/presence/task.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/tips/tips.h"
#include "cli/update/updater.h"
#include "message/message.h"
#include "platform/termui/markdown.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Git branch: the branch the view shows.
  virtual void SetGitBranch(std::string branch) { (void)branch; }
  // The next branch poll (after 2 s); none: no polling.
  virtual platform::termui::Cmd RefreshGitBranchCmd() { return nullptr; }
  // Downloads, verifies and installs release `version` on a worker thread,
  // yielding UpdateResultMsg; none: no update possible.
  virtual platform::termui::Cmd UpdateCmd(std::string version) {
    (void)version;
    return nullptr;
  }

  // Credits.
  virtual void InitCredits(const CreditsBalance& b) { (void)b; }
  virtual void UpdateCredits(const CreditsBalance& b) { (void)b; }
  virtual bool CreditsExhausted() const { return false; }
  virtual std::string CreditsPurchaseURL() const { return {}; }
  // Waits for the next credit event; none without a subscription.
  virtual platform::termui::Cmd WaitForCredits() { return nullptr; }

  // Tips: none until a workspace with a team is chosen.
  virtual tips::Manager* TipsManager() { return nullptr; }

  // Login inside the UI.
  virtual void SetUserInfo(const UserInfo& info) { (void)info; }
  virtual void RecordWorkspacePageShown() {}

  // Appends one message with one text block to the agent's conversation.
  virtual base::Status AppendMessage(std::string_view role, std::string text,
                                     std::string_view reminder_source = {}) {
    (void)role;
    (void)text;
    (void)reminder_source;
    return {};
  }
  // Resumes the loaded conversation's run on a worker thread.
  virtual base::Status ResumeRun() { return {}; }
  // Whether the user stopped the loaded conversation's last run and nothing
  // was added to it since: the run then waits for the user's next prompt.
  virtual bool RunStoppedByUser() const { return false; }
  // The stored conversation the view replays after a switch: the agent's
  // full history when it is loaded (every stored message, those compaction
  // summarised included), else its conversation.
  virtual std::vector<message::Message> LoadedMessages() const { return {}; }
  // The folder of the agent's plan files (an absolute path); empty without
  // a plan state.
  virtual std::string PlansDir() const { return {}; }
  // Quits the program (the resume picker's cancel).
  virtual void OpenResumePicker() {}

  // Plugins: the automatic reload (none: nothing to do).
  virtual platform::termui::Cmd AutoReloadPlugins() { return nullptr; }
  // Presence: the raw text of a prompt for the intent extractor.
  virtual void AnalyzeIntent(std::string_view text) { (void)text; }
};

// The trimmed standard output of `git rev-parse --abbrev-ref HEAD` in `dir`;
// empty when git fails or says nothing. Bounded: a git that hangs is killed
// after a few seconds.
std::string CurrentGitBranch(const std::string& dir);

// The branch poll: every `interval`, `git rev-parse --abbrev-ref HEAD` in
// `dir` on the timer's thread, until it names a branch other than `known`:
// then GitBranchTickMsg with it. Failures and the known branch only arm the
// next look, so the UI is not woken for them.
platform::termui::Cmd RefreshGitBranchCmd(
    std::string dir, std::chrono::nanoseconds interval = std::chrono::seconds(2),
    std::string known = {});
// The update on a worker thread: `updater` downloads the newest release,
// verifies it and replaces the executable only when that holds; yields
// UpdateResultMsg with `version` and the failure.
platform::termui::Cmd UpdateCommand(std::shared_ptr<const update::Updater> updater,
                                    std::string version);

// ---- the panels the handlers update ----

// The side-question ("btw") panel.
class SideQuestionPanel {
 public:
  virtual ~SideQuestionPanel() = default;
  // Questions asked, newest last.
  virtual const std::vector<std::string>& History() const = 0;
  virtual void SetResponse(std::string answer) = 0;
  virtual void SetError(std::string text) = 0;
  virtual void SetFrame(int frame) = 0;
  // The UI's Markdown renderer, replaced when the terminal is resized.
  virtual void SetMarkdownRenderer(platform::termui::MarkdownRenderer*) {}
};

// The team panel: team_panel.h.

// The plugin manager; it reports its waits through panel::BusyPanel.
class PluginManagerPanel {
 public:
  virtual ~PluginManagerPanel() = default;
  virtual platform::termui::Cmd HandleAddMarketplaceDone(const AddMarketplaceDoneMsg& m) = 0;
  virtual platform::termui::Cmd HandleUpdateMarketplaceDone(const UpdateMarketplaceDoneMsg& m) = 0;
  virtual platform::termui::Cmd HandleRemoveMarketplaceDone(const RemoveMarketplaceDoneMsg& m) = 0;
  virtual platform::termui::Cmd HandleBatchInstallDone(const BatchInstallDoneMsg& m) = 0;
  virtual platform::termui::Cmd HandlePluginActionDone(const PluginActionDoneMsg& m) = 0;
  virtual void SetAddSpinnerFrame(int frame) = 0;
};

class McpPanel {
 public:
  virtual ~McpPanel() = default;
  virtual void HandleReconnectDone(const McpReconnectDoneMsg& m) = 0;
};

// The remote-control panel: remote_control_panel.h.

}  // namespace zedod::cli::tui::core
