// Login, session and side-run messages: the result of a login inside the
// UI, a resumed session, the resume picker, generated session names, side
// questions and forks from their answers, and forked skills.
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/history.h"
#include "cli/tui/core/services.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

// An empty optional means the message is not one of these and another handler may take it. A null
// command inside the optional is different: the message was handled and there is nothing to run.
std::optional<termui::Cmd> Model::HandleSideRunMsg(const termui::Msg& msg) {
  if (const auto* m = msg.As<LoginResultMsg>()) {
    if (m->err) {
      ShowInfo(i18n::T("login.failed", termui::Sanitize(m->err->What())));
      return CommitMessages();
    }
    if (services != nullptr) services->SetUserInfo(m->info);
    app_.TrackEvent("action_login_completed");
    ShowInfo(i18n::T("login.success", app_.UserDisplay()));
    // Without a workspace host the login ends with its message. Otherwise the workspace panel
    // opens at once and its list is loaded by a command.
    if (workspace_host == nullptr) return CommitMessages();
    workspace_from_login = true;
    OpenWorkspacePanel();
    if (services != nullptr) services->RecordWorkspacePageShown();
    return termui::Batch({FullRepaint(), LoadWorkspacesCmd(*workspace_host)});
  }
  if (const auto* m = msg.As<LoginURLMsg>()) {
    ShowInfo(i18n::T("login.visit_url", termui::SanitizeLine(m->url)));
    return CommitMessages();
  }
  if (msg.Is<ResumeStartMsg>()) {
    // A run the user stopped is only shown again, not continued.
    if (services != nullptr && services->RunStoppedByUser()) {
      RenderHistory();
      return CommitMessages();
    }
    termui::Cmd run = StartRunning();
    // Cleared so that the status bar's cache figure for the turn counts the resumed run alone.
    turn_usage = {};
    RenderHistory();
    termui::Cmd resume;
    if (services != nullptr) {
      // The command captures the host pointer and not the model, so waiting for the run touches no
      // UI state. The outcome comes back as a message, with an error set only on failure. The host
      // must outlive the command.
      ServiceHost* host = services;
      resume = [host] {
        base::Status st = host->ResumeRun();
        AgentResponseMsg done;
        if (!st) done.err = st.error();
        return termui::Msg(std::move(done));
      };
    }
    return termui::Batch({CommitMessages(), std::move(run), std::move(resume)});
  }
  if (msg.Is<ShowResumePickerMsg>()) {
    if (services != nullptr) services->OpenResumePicker();
    // The picker asked for at start: Esc there ends the program.
    termui::Cmd cmd = ShowResumeWithCancel([] { return termui::Quit(); });
    return termui::Batch({std::move(cmd), CommitMessages()});
  }
  if (const auto* m = msg.As<RenameResultMsg>()) {
    if (m->err) {
      ShowInfo(i18n::T("rename.generate_failed"));
      return CommitMessages();
    }
    termui::Cmd title = DoRename(m->name);
    return termui::Batch({std::move(title), CommitMessages()});
  }
  if (msg.Is<BtwSpinnerStartMsg>()) return Close(msg, spinner.Start("btw"));
  if (const auto* m = msg.As<BtwResultMsg>()) {
    // A cancelled run's late result (its "context canceled") belongs to no
    // panel: the newer run's spinner and panel stay as they are.
    if (m->run != 0 && m->run != btw_run) return nullptr;
    auto panel = std::dynamic_pointer_cast<SideQuestionPanel>(active_panel);
    // The answer goes in only while the panel's newest question is the one it belongs to. If the
    // panel was closed or has moved on, the text is dropped, but the spinner below still stops.
    if (panel && !panel->History().empty() && panel->History().back() == m->question) {
      if (m->err) {
        panel->SetError(termui::Sanitize(m->err->What()));
      } else {
        panel->SetResponse(m->answer);
      }
    }
    spinner.Stop("btw");
    return CommitMessages();
  }
  if (const auto* m = msg.As<ForkFromBtwMsg>()) return HandleForkFromBtw(*m);
  if (const auto* m = msg.As<ForkedSkillResultMsg>()) {
    const std::string prefix = "Forked skill " + i18n::Quote(m->skill_name) + " failed: ";
    // Called on success too; its text is used only when there was an error and is replaced by the
    // skill's result otherwise.
    std::string text = HandleTurnError(m->err, prefix);
    if (!m->err) {
      if (services != nullptr) {
        // The session gets two user messages: the command as typed, then its output inside the
        // stdout tags. A failed append is only logged, so the second is tried even if the first
        // failed and the answer is still shown.
        if (auto st = services->AppendMessage(message::kRoleUser, m->command_text); !st) {
          base::log::Warn("forked skill: append command message", {{"err", st.error()}});
        }
        if (auto st = services->AppendMessage(
                message::kRoleUser,
                "<local-command-stdout>\n" + m->result + "\n</local-command-stdout>",
                "cli_command");
            !st) {
          base::log::Warn("forked skill: append stdout message", {{"err", st.error()}});
        }
      }
      auto answer = std::make_shared<conversation::AssistantMessage>(m->result);
      answer->Seal();
      content.AddMessage(std::move(answer));
      text = m->result;
    }
    return Close(msg, FinishTurn(text));
  }
  return std::nullopt;
}

// Forks the session and carries the side question and its answer into the fork. Whether the fork
// happened is read from the screen-clear flag, not from a return value.
termui::Cmd Model::HandleForkFromBtw(const ForkFromBtwMsg& m) {
  const std::string question(base::TrimSpace(m.question));
  const std::string answer(base::TrimSpace(m.answer));
  const std::string echo = question.empty() ? "/fork" : "/btw " + question;

  // Emptied first, so that what the buffer holds afterwards is the fork's own output.
  command_output_buf.clear();
  termui::Cmd cmd = ShowForkFromBtw(question);
  // The flag still being off means no fork took place: the messages are committed and neither the
  // session nor the conversation gets the question.
  if (!needs_screen_clear) return termui::Batch({std::move(cmd), CommitMessages()});
  // Only a fork that happened gets the question and its answer: the
  // conversation it left stays as it was.
  if (services != nullptr) {
    // The answer is appended only if the question was, so the session cannot end up with an answer
    // that has no question before it.
    if (auto st = services->AppendMessage(message::kRoleUser, question); !st) {
      base::log::Warn("fork from /btw: append user question", {{"err", st.error()}});
    } else if (auto st2 = services->AppendMessage(message::kRoleAssistant, answer); !st2) {
      base::log::Warn("fork from /btw: append assistant answer", {{"err", st2.error()}});
    }
  }
  // The full repaint returned below does the clearing, so the request is taken back here.
  needs_screen_clear = false;
  active_panel = nullptr;
  content.AddMessage(std::make_shared<conversation::CommandMessage>(echo));
  if (!command_output_buf.empty()) {
    content.AddMessage(std::make_shared<conversation::SystemMessage>(command_output_buf));
  }
  content.AddMessage(std::make_shared<conversation::UserInputMessage>(question));
  auto reply = std::make_shared<conversation::AssistantMessage>(answer);
  reply->Seal();
  content.AddMessage(std::move(reply));
  // The fork's output is in the conversation by now; left in the buffer it could be shown again.
  command_output_buf.clear();
  return FullRepaint();
}

// Replays the loaded session into the conversation. The image counter goes through the replay and
// back to the composer, so that new pictures are numbered after those already in the history.
void Model::RenderHistory() {
  if (services == nullptr) return;
  int counter = composer.ImageCounter();
  ReplayHistory(services->LoadedMessages(), services->PlansDir(), content, counter);
  composer.SetImageCounter(counter);
}

}  // namespace zedod::cli::tui::core
