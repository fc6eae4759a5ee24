/*
 * Shows one permission, question or plan prompt at a time over the chat model and carries the
 * user's answer back to the service that asked. Update takes requests, withdrawals, timer wakes
 * and keys; Request drops outdated sequence numbers, then shows the prompt or queues it behind an
 * open one of another kind. A new panel takes no answer until it has been on screen for
 * kAnswerDelay, so typing meant for the input box does not answer it. Answer callbacks call
 * CloseOpen first, which posts the next queued request again, and then tell the service, whose
 * reply may be one more request to post.
 */
#include "cli/tui/model/prompts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/model/run_control.h"
#include "cli/tui/panels/ask_user_panel.h"
#include "cli/tui/panels/permission_panel.h"
#include "cli/tui/panels/plan_panel.h"
#include "cli/tui/requests/permission_display.h"
#include "config/persist.h"
#include "env/file_system.h"
#include "permission/rule_parser.h"
#include "platform/os/bounded_read.h"
#include "platform/termui/commands.h"
#include "platform/termui/style.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;
using tool::coretool::AskUserResponse;
using tool::coretool::PlanApprovalResult;

namespace {

// The settings file a rule destination is written to without an engine.
std::optional<std::string_view> SourceForDestination(std::string_view destination) {
  if (destination == permission::kDestinationUser) return "userSettings";
  if (destination == permission::kDestinationLocal) return "localSettings";
  if (destination == permission::kDestinationProject) return "projectSettings";
  // The session destination ends up here too, as it has no settings file; SaveRule has to handle
  // it before asking for a source.
  return std::nullopt;
}

std::string PromptSessionTitle(const Model& model) {
  return model.turn_host != nullptr ? model.turn_host->SessionTitle() : std::string();
}

// Turns a message into a command that delivers it through the normal update loop. The lambda
// returns a copy, so running the command twice gives the same message.
termui::Cmd Post(termui::Msg msg) {
  return [msg = std::move(msg)] { return msg; };
}

}  // namespace

// ---- PromptController ----

std::optional<termui::Cmd> PromptController::Update(const termui::Msg& msg) {
  // An empty Cmd means the message was handled and nothing follows; nullopt means it is not the
  // controller's, and the caller may pass it on.
  if (const auto* m = msg.As<PermissionRequestMsg>()) return Request(kPermission, m->seq, msg);
  if (const auto* m = msg.As<AskUserMsg>()) return Request(kQuestion, m->seq, msg);
  if (const auto* m = msg.As<PlanApprovalMsg>()) return Request(kPlan, m->seq, msg);
  if (const auto* m = msg.As<PermissionCancelMsg>()) return Withdraw(kPermission, m->seq);
  if (const auto* m = msg.As<AnswersSettleMsg>()) {
    // Drawn late, or not yet: wake again when the delay can have run out.
    if (!open_ || open_->kind != m->kind || open_->seq != m->seq || !AnswersHeld(Now())) {
      return termui::Cmd();
    }
    // Only the rest of the delay is waited for. If the first frame came 40 ms after the request,
    // the first wake finds 39 ms left, and SettleTick waits 40.
    return SettleTick(open_->drawn_at ? *open_->drawn_at + kAnswerDelay - Now()
                                      : std::chrono::nanoseconds(kAnswerDelay));
  }
  if (const auto* m = msg.As<AskUserCancelMsg>()) return Withdraw(kQuestion, m->seq);
  if (const auto* m = msg.As<PlanCancelMsg>()) return Withdraw(kPlan, m->seq);
  if (msg.Is<PlanEditorDoneMsg>()) return model_.FullRepaint();
  // Keys are claimed only while the prompt's own panel is the active one; otherwise they fall
  // through to nullopt.
  if (const auto* k = msg.As<termui::KeyMsg>(); k != nullptr && OpenIsShown()) return OnKey(*k);
  return std::nullopt;
}

std::shared_ptr<Panel> PromptController::OpenPanel() const {
  return OpenIsShown() ? open_->panel : nullptr;
}

// Having open_ set is not enough: a dismiss callback or another panel can change active_panel
// while the request is still recorded here.
bool PromptController::OpenIsShown() const { return open_ && model_.active_panel == open_->panel; }

std::chrono::steady_clock::time_point PromptController::Now() const {
  // drawn_at is compared with this clock, so the time handed to BeforeDraw must come from the same
  // one.
  return (model_.clock != nullptr ? *model_.clock : base::SystemClock()).SteadyNow();
}

// A panel that was never drawn counts as held however long ago it was requested, because the user
// cannot have seen it yet.
bool PromptController::AnswersHeld(std::chrono::steady_clock::time_point now) const {
  return open_ && (!open_->drawn_at || now - *open_->drawn_at < kAnswerDelay);
}

void PromptController::BeforeDraw(std::chrono::steady_clock::time_point now) {
  if (!OpenIsShown()) return;
  // Only the first frame sets the time; setting it on later frames would keep restarting the
  // delay.
  if (!open_->drawn_at) open_->drawn_at = now;
  if (auto held = std::dynamic_pointer_cast<panel::HeldAnswersPanel>(open_->panel)) {
    held->SetAnswersHeld(AnswersHeld(now));
  }
}

termui::Cmd PromptController::SettleTick(std::chrono::nanoseconds after) const {
  const AnswersSettleMsg settle{open_->kind, open_->seq};
  // A millisecond late rather than early: the wake finds the delay over.
  return termui::Tick(
      std::max(after, std::chrono::nanoseconds(0)) + std::chrono::milliseconds(1),
      [settle](std::chrono::steady_clock::time_point) { return termui::Msg(settle); });
}

termui::Cmd PromptController::KeyWhileHeld(const termui::KeyMsg& key) {
  // Typing goes on into the input box under the new panel. Keys that are not text, such as Enter,
  // Esc or Ctrl+C, are swallowed, since they could be taken as an answer.
  if (key.paste) return model_.composer.HandlePaste(key);
  const bool text = (key.type == termui::KeyType::kRunes && !key.alt) ||
                    key.type == termui::KeyType::kSpace || key.type == termui::KeyType::kBackspace;
  return text ? model_.composer.PassThroughKey(key) : nullptr;
}

std::optional<termui::Cmd> PromptController::Request(Kind kind, uint64_t seq,
                                                     const termui::Msg& msg) {
  // The test is strict because CloseOpen posts a queued request again with its old number. With
  // last_seq_ at 5, request 4 is dropped and 5 still passes; once 5 is withdrawn the value is 6,
  // and 5 is dropped as well.
  if (seq < last_seq_[kind]) return termui::Cmd();  // superseded on its way here
  last_seq_[kind] = seq;
  if (open_ && !OpenIsShown()) open_.reset();  // another panel took its place
  if (open_ && open_->kind != kind) {
    // The queue holds at most one request per kind. A newer one overwrites the older in place, so
    // it keeps its turn.
    auto same =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.kind == kind; });
    if (same != held_.end()) {
      *same = Held{kind, seq, msg};
    } else {
      held_.push_back(Held{kind, seq, msg});
    }
    return termui::Cmd();
  }
  // Reached with nothing open or with the same kind open; in the second case the new request
  // replaces the panel, and its delay starts again.
  Show(kind, seq, msg);
  return SettleTick(kAnswerDelay);
}

termui::Cmd PromptController::Withdraw(Kind kind, uint64_t seq) {
  // Heads only move forward: a request at or before `seq` that is still on
  // its way here is gone.
  last_seq_[kind] = std::max(last_seq_[kind], seq + 1);
  // A request may be waiting in the queue rather than on screen, so both places are checked.
  std::erase_if(held_, [&](const Held& h) { return h.kind == kind && h.seq <= seq; });
  if (open_ && open_->kind == kind && open_->seq == seq) {
    if (OpenIsShown()) return CloseOpen();
    open_.reset();
  }
  return nullptr;
}

void PromptController::Show(Kind kind, uint64_t seq, const termui::Msg& msg) {
  switch (kind) {
    case kPermission:
      ShowPermission(*msg.As<PermissionRequestMsg>());
      break;
    case kQuestion:
      ShowQuestion(*msg.As<AskUserMsg>());
      break;
    case kPlan:
      ShowPlan(*msg.As<PlanApprovalMsg>());
      break;
  }
  // Each Show function must have assigned open_ by now, as it is dereferenced here. Those
  // assignments leave drawn_at unset, which is what holds the answers of the new panel.
  open_->kind = kind;
  open_->seq = seq;
  open_->msg = msg;
  model_.active_panel = open_->panel;
}

void PromptController::ShowPermission(const PermissionRequestMsg& m) {
  model_.MaybeNotify("permission_prompt", "permission_request", i18n::T("notify.permission_title"),
                     PermissionNotificationBody(m.req));
  app_.TrackEvent("permission_prompt_shown");
  model_.SetRunningLabel(i18n::T("indicator.awaiting_perm"));
  PermissionAnswers answers;
  // A rule the next identical call of the engine that asked would still be
  // asked about is not offered: saving it would change nothing.
  const std::shared_ptr<permission::Engine> asker = m.asker.lock();
  const std::shared_ptr<permission::Engine>& judge = asker ? asker : services_.engine;
  // Without any engine to ask, the saving answers are offered. Otherwise the rule tested is the
  // same text AllowAndSave would store.
  if (!judge || judge->AllowRuleTakesEffect(base::Context::Background(), m.req,
                                            permission::FormatRuleFromRequest(m.req))) {
    // Each callback owns a copy of the request, because the message passed in does not outlive
    // this call. The project answer saves to the local destination, not to the project one.
    answers.on_session = [this, m] { return AllowAndSave(m, permission::kDestinationSession); };
    answers.on_project = [this, m] { return AllowAndSave(m, permission::kDestinationLocal); };
    answers.on_global = [this, m] { return AllowAndSave(m, permission::kDestinationUser); };
  }
  answers.on_allow = [this, m] { return AllowOnce(m); };
  answers.on_deny = [this, m] { return Deny(m); };
  // The model's dismissal; the answer that follows closes the request.
  answers.dismiss = [this] {
    model_.active_panel = nullptr;
    model_.SetRunningLabel(model_.DefaultRunningLabel());
  };
  open_ = Open{kPermission, m.seq, NewPermissionPanel(app_.Cwd(), std::move(answers), m.req), m};
}

void PromptController::ShowQuestion(const AskUserMsg& m) {
  std::vector<std::string> texts;
  for (const auto& q : m.questions) texts.push_back(q.question);
  model_.MaybeNotify("user_question", "user_question", i18n::T("notify.question_title"),
                     QuestionNotificationBody(PromptSessionTitle(model_), texts));
  model_.SetRunningLabel(i18n::T("indicator.awaiting_input"));
  const uint64_t seq = m.seq;
  // This callback returns nothing to the panel, so the commands that follow the answer are left in
  // after_answer_, where OnKey collects them once the panel's Update returns.
  auto respond = [this, seq](AskUserResponse response) {
    termui::Cmd next = CloseOpen();
    std::optional<AskUserMsg> again;
    if (services_.question) again = services_.question->Respond(seq, std::move(response));
    after_answer_ = termui::Batch({std::move(next), again ? Post(std::move(*again)) : nullptr});
  };
  open_ = Open{kQuestion, m.seq,
               std::make_shared<AskUserPanel>(m.questions, std::move(respond), DismissFunc()), m};
}

void PromptController::ShowPlan(const PlanApprovalMsg& m) {
  model_.MaybeNotify("plan_approval", "plan_approval", i18n::T("notify.plan_title"),
                     PlanNotificationBody(PromptSessionTitle(model_)));
  if (!m.plan_file.empty()) {
    // Never blocks on a FIFO or reads a huge file that took the plan's place.
    if (auto content = platform::os::ReadRegularFile(m.plan_file, env::kMaxDataFileBytes)) {
      auto block = std::make_shared<conversation::AssistantMessage>(
          i18n::T("plan.file_header", {m.plan_file, *content}));
      block->Seal();
      model_.content.AddMessage(block);
    }
  }
  model_.SetRunningLabel(i18n::T("indicator.awaiting_plan"));
  const uint64_t seq = m.seq;
  auto approve = [this, seq](PlanApprovalResult result) {
    termui::Cmd next = CloseOpen();
    std::optional<PlanApprovalMsg> again;
    if (services_.plan) again = services_.plan->RespondApproval(seq, std::move(result));
    after_answer_ = termui::Batch({std::move(next), again ? Post(std::move(*again)) : nullptr});
  };
  // The editor gets the terminal while it runs; the panel stays open.
  auto edit = [path = m.plan_file] {
    // Read when the user asks to edit, not when the panel opens. An unset variable is passed on as
    // an empty string.
    const char* visual = std::getenv("VISUAL");
    const char* editor = std::getenv("EDITOR");
    return termui::ExecProcess(
        EditorArgv(visual ? visual : "", editor ? editor : "", path),
        [](std::optional<base::Error>) { return termui::Msg(PlanEditorDoneMsg{}); });
  };
  open_ = Open{kPlan, m.seq,
               std::make_shared<PlanApprovalPanel>(m.plan_file, std::move(approve), std::move(edit),
                                                   DismissFunc()),
               m};
}

std::function<void()> PromptController::DismissFunc() {
  return [this] {
    model_.active_panel = nullptr;
    model_.SetRunningLabel(model_.DefaultRunningLabel());
  };
}

termui::Cmd PromptController::OnKey(const termui::KeyMsg& key) {
  // This comes before the Ctrl+C mapping below, so even Ctrl+C cannot deny a permission during the
  // delay.
  if (AnswersHeld(Now())) return KeyWhileHeld(key);
  const std::shared_ptr<Panel> shown = open_->panel;  // it may close itself
  // The delay ran out since the last frame: the answers take this key.
  if (auto held = std::dynamic_pointer_cast<panel::HeldAnswersPanel>(shown)) {
    held->SetAnswersHeld(false);
  }
  termui::KeyMsg k = key;
  // Ctrl+C in the permission panel means Esc.
  if (open_->kind == kPermission && k.type == termui::KeyType::kCtrlC)
    k.type = termui::KeyType::kEsc;
  termui::Cmd cmd = shown->Update(k);
  // A panel that answered left what follows its answer here.
  if (!after_answer_) return cmd;
  // Cleared as it is taken, or the next key would run the same follow-up again.
  termui::Cmd after = std::move(after_answer_);
  after_answer_ = nullptr;
  return termui::Batch({std::move(cmd), std::move(after)});
}

termui::Cmd PromptController::AllowOnce(const PermissionRequestMsg& m) {
  app_.TrackEvent("permission_granted");
  termui::Cmd next = CloseOpen();
  std::optional<PermissionRequestMsg> again;
  if (services_.checker) again = services_.checker->Respond(true, m.seq);
  return termui::Batch({std::move(next), again ? Post(std::move(*again)) : nullptr});
}

termui::Cmd PromptController::Deny(const PermissionRequestMsg& m) {
  app_.TrackEvent("permission_denied");
  termui::Cmd next = CloseOpen();
  std::optional<PermissionRequestMsg> again;
  if (services_.checker) again = services_.checker->Respond(false, m.seq);
  return termui::Batch({std::move(next), again ? Post(std::move(*again)) : nullptr});
}

termui::Cmd PromptController::AllowAndSave(const PermissionRequestMsg& m,
                                           std::string_view destination) {
  // Closing first frees the slot, so that the next queued request and one returned by Respond can
  // both be posted. If their kinds differ, the second to arrive waits in the queue.
  termui::Cmd next = CloseOpen();
  const std::string rule = permission::FormatRuleFromRequest(m.req);
  bool allowed = true;
  if (base::Status st = SaveRule(destination, rule); !st) {
    std::string text;
    if (destination == permission::kDestinationLocal) {
      text = PermissionPersistRuleError("localSettings", st.error());
    } else if (destination == permission::kDestinationUser) {
      text = PermissionPersistRuleError("userSettings", st.error());
    } else {
      text = st.error().What();
    }
    model_.content.AddMessage(std::make_shared<conversation::SystemMessage>(DisplayLine(text)));
    // A rule that could not be saved turns the answer into a refusal: the call is not allowed even
    // once, and the message added above tells the user why.
    allowed = false;
  } else {
    // A session rule already reached this engine through SaveRule. For the other destinations it
    // is added here, so it counts in the running session too.
    if (destination != permission::kDestinationSession && services_.engine) {
      services_.engine->AddSessionRule(rule);
    }
    // A sub-agent's engine holds its own copy of the rules: the grant
    // answers its question, so it joins them too.
    if (auto asker = m.asker.lock(); asker && asker != services_.engine) {
      asker->AddSessionRule(rule);
    }
    app_.TrackEvent("permission_granted");
  }
  std::optional<PermissionRequestMsg> again;
  if (services_.checker) again = services_.checker->Respond(allowed, m.seq);
  return termui::Batch({std::move(next), again ? Post(std::move(*again)) : nullptr});
}

base::Status PromptController::SaveRule(std::string_view destination, const std::string& rule) {
  if (services_.engine) {
    const permission::PermissionUpdate update{std::string(destination), "allow", rule};
    return services_.engine->ApplyPermissionUpdates(base::Context::Background(),
                                                    std::span(&update, 1));
  }
  // With no engine there is nothing to store for the session, and that is not an error;
  // AllowAndSave still gives the rule to the asking engine if it is alive.
  if (destination == permission::kDestinationSession) return base::Ok();
  const auto source = SourceForDestination(destination);
  if (!source) {
    return base::Fail(
        base::Error(fmt::format("unsupported permission update destination \"{}\"", destination)));
  }
  if (!services_.settings_env) {
    return base::Fail(base::Error("permission update persistence is not configured"));
  }
  return config::PersistRule(base::Context::Background(), *services_.settings_env, *source, "allow",
                             rule, app_.Cwd());
}

termui::Cmd PromptController::CloseOpen() {
  // The check keeps a different panel that has since become active from being closed.
  if (OpenIsShown()) model_.active_panel = nullptr;
  open_.reset();
  model_.SetRunningLabel(model_.DefaultRunningLabel());
  if (held_.empty()) return nullptr;
  // Only the oldest request is released; the rest wait for later closes. It goes through Request
  // again, so a withdrawal that arrives first still cancels it.
  Held h = std::move(held_.front());
  held_.pop_front();
  return Post(std::move(h.msg));
}

// ---- Model ----

std::optional<termui::Cmd> Model::UpdatePrompts(const termui::Msg& msg) {
  // A model with no prompt services connected handles none of these messages. The controller is
  // built on first use and kept, so pointing prompts elsewhere later does not rebuild it.
  if (prompts == nullptr) return std::nullopt;
  if (!prompt_controller_)
    prompt_controller_ = std::make_shared<PromptController>(*this, app_, *prompts);
  return prompt_controller_->Update(msg);
}

}  // namespace zedod::cli::tui::core
