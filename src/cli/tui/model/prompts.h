// The requests on which an agent thread waits for the user, as the UI model
// handles them: a permission request (PermissionRequestMsg), a question
// (AskUserMsg) and a plan to approve (PlanApprovalMsg), each with a desktop
// notification (Model::MaybeNotify: the session's hook may stop it), the
// "awaiting …" running label (Model::SetRunningLabel) and a panel whose
// answer goes back to the waiting thread through its handler; a withdrawal
// closes the panel of the request it names.
//
// One request panel is shown at a time. A request of another kind that
// arrives while one waits is held and opened when the first is answered or
// withdrawn; a newer request of the same kind (the next head of its queue)
// takes the panel's place. Messages older than one already seen of their
// kind are ignored (posts from different threads may arrive out of order).
//
// "Allow for this session / this project / all projects" save the allow
// rule first (through the permission engine when there is one, else straight
// into the settings file) and add it to the rules of the engine that asked
// (a sub-agent's engine keeps a copy of its own); a failed save is shown as a
// system block and the request is denied. They are offered only when the
// rule would let the asking engine's next identical call run unasked.
//
// A request panel (permission, question or plan) takes no answer until it
// has been on the screen for kAnswerDelay: keys meant for the input box (the
// Enter that ended a line typed as the panel came up) answer nothing. Text
// typed meanwhile goes on into the input box, which keeps it for after the
// answer; the highlight appears on the answers once they take keys.
//
// A permission request opens a PermissionPanel (permission_panel.h); the
// question opens an AskUserPanel (ask_user_panel.h), the plan a
// PlanApprovalPanel (plan_panel.h), whose "e" hands the terminal to the
// user's editor. Ctrl+C in them acts as Esc.
//
// THREAD-SAFETY: PromptServices is read on the UI thread; its handlers are
// thread-safe. PromptController is UI-thread only (the model owns it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/model/model.h"
#include "cli/tui/requests/permission_checker.h"
#include "cli/tui/requests/request_handlers.h"
#include "config/settings.h"
#include "permission/engine.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

// What the prompts need of the session. Set on the model before Init.
struct PromptServices {
  std::shared_ptr<TUIChecker> checker;
  std::shared_ptr<TUIPlanHandler> plan;
  std::shared_ptr<TUIQuestionHandler> question;
  // Null: rules meant to last go straight into the settings files, and
  // session rules are not kept.
  std::shared_ptr<permission::Engine> engine;
  // The settings files' environment, used without an engine.
  std::optional<config::Env> settings_env;
};

// How long a request panel is on the screen before a key answers it.
inline constexpr std::chrono::milliseconds kAnswerDelay{500};

class PromptController {
 public:
  PromptController(Model& model, AppInfo& app, PromptServices& services)
      : model_(model), app_(app), services_(services) {}

  // The command to return when `msg` is a prompt message or a key for the
  // open request panel; nullopt otherwise.
  std::optional<platform::termui::Cmd> Update(const platform::termui::Msg& msg);

  // The open request panel, if any.
  std::shared_ptr<Panel> OpenPanel() const;

  // Called by the view just before it draws the open panel, at `now`: the
  // first drawing starts the panel's answer delay.
  void BeforeDraw(std::chrono::steady_clock::time_point now);

  // The permission answers (also reached from the panel's options).
  platform::termui::Cmd AllowOnce(const PermissionRequestMsg& m);
  platform::termui::Cmd AllowAndSave(const PermissionRequestMsg& m, std::string_view destination);
  platform::termui::Cmd Deny(const PermissionRequestMsg& m);

 private:
  enum Kind { kPermission = 0, kQuestion = 1, kPlan = 2 };
  struct Open {
    Kind kind;
    uint64_t seq;
    std::shared_ptr<Panel> panel;
    platform::termui::Msg msg;
    // When the panel was first drawn; none before.
    std::optional<std::chrono::steady_clock::time_point> drawn_at;
  };
  struct Held {
    Kind kind;
    uint64_t seq;
    platform::termui::Msg msg;
  };

  std::optional<platform::termui::Cmd> Request(Kind kind, uint64_t seq,
                                               const platform::termui::Msg& msg);
  platform::termui::Cmd Withdraw(Kind kind, uint64_t seq);
  platform::termui::Cmd OnKey(const platform::termui::KeyMsg& key);
  void Show(Kind kind, uint64_t seq, const platform::termui::Msg& msg);
  void ShowPermission(const PermissionRequestMsg& m);
  void ShowQuestion(const AskUserMsg& m);
  void ShowPlan(const PlanApprovalMsg& m);
  // The model's dismissal of a request panel.
  std::function<void()> DismissFunc();
  // Closes the open request panel and restores the default running label;
  // the command that brings up the next held request, if any.
  platform::termui::Cmd CloseOpen();
  // Saves the allow rule `rule` to `destination`.
  base::Status SaveRule(std::string_view destination, const std::string& rule);
  bool OpenIsShown() const;
  // Whether the open panel still holds its answers back at `now`.
  bool AnswersHeld(std::chrono::steady_clock::time_point now) const;
  // A key that reached a panel holding its answers: text goes on into the
  // input box, anything else is dropped.
  platform::termui::Cmd KeyWhileHeld(const platform::termui::KeyMsg& key);
  // The command that wakes the UI when the open request panel's answer
  // delay may have run out (to draw its highlight).
  platform::termui::Cmd SettleTick(std::chrono::nanoseconds after) const;
  std::chrono::steady_clock::time_point Now() const;

  Model& model_;
  AppInfo& app_;
  PromptServices& services_;
  std::optional<Open> open_;
  std::deque<Held> held_;
  std::array<uint64_t, 3> last_seq_{};  // the newest request seen of each kind
  // What follows an answer given inside a question or plan panel's Update
  // (the next held request, the handler's next one); returned with the key.
  platform::termui::Cmd after_answer_;
};

}  // namespace zedod::cli::tui::core
