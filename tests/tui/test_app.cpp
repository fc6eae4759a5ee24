/*
 * Builds a real agent around the test options and runs its turns, on the app's own thread through
 * StartRun or on the caller's through RunTurn and ResumeRun. These three share one turn slot: each
 * clears done_ under mu_, unlocks while the agent works, then stores result_ and sets done_ under
 * the lock again. The agent's events come back through OnEvent, which takes mu_ itself, so the
 * lock must not be held across a run. Close cancels first and joins afterwards.
 */
#include "tui/test_app.h"

#include <tuple>
#include <utility>

#include "aio/aio.h"
#include "cli/llm/router/router.h"
#include "cli/localio/filesystem.h"
#include "cli/localio/session_store.h"
#include "cli/localio/shell.h"
#include "config/persist.h"
#include "message/message.h"
#include "permission/engine.h"

namespace zedod::tuitest {
namespace {

// Writes the rules meant to last into the settings file of their
// destination, as the session's applier does.
class SettingsApplier final : public permission::PermissionUpdateApplier {
 public:
  SettingsApplier(config::Env env, std::string cwd) : env_(std::move(env)), cwd_(std::move(cwd)) {}
  base::Status ApplyPermissionUpdates(
      const base::Context& ctx, std::span<const permission::PermissionUpdate> updates) override {
    // Updates are saved one by one and the first failure stops the loop, so rules saved before it
    // stay in their files.
    for (const auto& u : updates) {
      const auto source = permission::RuleSourceForUpdateDestination(u.destination);
      if (!source) return base::Fail(base::Error("unsupported destination " + u.destination));
      if (auto st = config::PersistRule(ctx, env_, *source, u.behavior, u.rule, cwd_); !st) {
        return st;
      }
    }
    return base::Ok();
  }

 private:
  config::Env env_;
  std::string cwd_;
};

}  // namespace

TestApp::TestApp(TestAppOptions options) : options_(std::move(options)) {
  auto fs = std::make_shared<cli::localio::FS>();
  auto shell = std::make_shared<cli::localio::Shell>();
  // The same shell object serves the agent's environment and Shell(), so both sides work on one
  // instance.
  shell_ = shell;
  const config::Env env{fs, shell, options_.home};
  prompts_.checker = std::make_shared<cli::tui::core::TUIChecker>();
  prompts_.plan = std::make_shared<cli::tui::core::TUIPlanHandler>();
  prompts_.question = std::make_shared<cli::tui::core::TUIQuestionHandler>();
  std::optional<permission::ToolPermissionContext> rules;
  // Without allow rules the engine receives nullopt, not an empty rule context.
  if (!options_.allow_rules.empty()) {
    rules.emplace();
    rules->allow_rules[std::string(permission::kCliArg)] = options_.allow_rules;
  }
  prompts_.engine = std::make_shared<permission::Engine>(
      std::move(rules), permission::SourceRoots{}, options_.cwd, options_.home, prompts_.checker);
  prompts_.engine->SetPermissionUpdateApplier(std::make_shared<SettingsApplier>(env, options_.cwd));
  prompts_.settings_env = env;

  agent::Config config;
  config.llm_router = cli::llm::router::NewRouter(
      options_.gateway_url, [] { return base::Result<std::string>("test-token"); }, "");
  config.environment = aio::NewEnvironment(fs, shell);
  config.perm_engine = prompts_.engine;
  config.plan_approval_handler = prompts_.plan;
  config.user_question_handler = prompts_.question;
  config.plans_dir = options_.home + "/.zedod/plans";
  if (options_.session_dir.empty()) {
    config.session_store = std::make_shared<aio::NopSessionStore>();
  } else {
    config.session_store = std::make_shared<cli::localio::SessionStore>(options_.session_dir);
  }
  // sink_ is looked up when an event arrives, not here, so SetEventSink can still be called after
  // construction.
  config.emit = [this](const event::Event& e) { OnEvent(e); };
  config.cwd = options_.cwd;
  config.model = options_.model;
  config.session_id = "0123456789abcdef0123456789abcdef";
  agent_ = agent::New(std::move(config));
  // Created up front so that Close can call side_cancel_ without checking it.
  std::tie(side_ctx_, side_cancel_) = base::WithCancel(base::Context::Background());
  if (!options_.notify_program.empty()) {
    cli::notify::NotifierOptions n;
    n.program = options_.notify_program;
    n.bell_fd = -1;
    notifier_ = std::make_unique<cli::notify::Notifier>(n);
  }
}

TestApp::~TestApp() { Close(); }

void TestApp::SetMessenger(std::shared_ptr<cli::tui::core::Messenger> messenger) {
  prompts_.checker->SetProgram(messenger);
  prompts_.plan->SetSender(messenger);
  prompts_.question->SetSender(std::move(messenger));
}

base::Status TestApp::RunTurn(std::vector<message::ContentBlock> blocks) {
  std::unique_lock lock(mu_);
  if (!done_) return base::Fail(base::Error("a turn is running"));
  done_ = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  // Events emitted during the run and a CancelRun from another thread both need mu_; holding it
  // here would deadlock the first and block the second until the turn ended.
  lock.unlock();
  base::Status st = agent_->Run(ctx, std::move(blocks));
  cancel();
  // Runs while done_ is still false, so a waiter wakes only after the callback is through, and a
  // turn started from inside it is refused.
  if (turn_end_) turn_end_();
  lock.lock();
  result_ = st;
  done_ = true;
  cv_.notify_all();
  return st;
}

base::Status TestApp::RunNextAsyncInput() {
  // Each lease taken here is settled once, by an ack or a nack, on every return path below.
  std::optional<agent::AsyncInputLease> lease = agent_->LeaseNextAsyncInput();
  if (!lease) return base::Ok();
  auto blocks = agent_->AsyncInputLeaseToBlocks(*lease);
  if (!blocks) {
    agent_->AckAsyncInputLease(*lease);  // nothing left to say (delivered already)
    return base::Ok();
  }
  base::Status st = RunTurn(std::move(*blocks));
  if (st) {
    agent_->AckAsyncInputLease(*lease);
  } else {
    // A failed status includes RunTurn's refusal because another turn is running, so an input that
    // never reached the agent is nacked as well.
    agent_->NackAsyncInputLease(*lease);
  }
  return st;
}

void TestApp::CancelTurn() { CancelRun(); }

base::Status TestApp::ResumeRun() {
  std::unique_lock lock(mu_);
  // Takes the turn slot just as RunTurn does; the difference is that the agent continues its
  // conversation without new content blocks.
  if (!done_) return base::Fail(base::Error("a turn is running"));
  done_ = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  lock.unlock();
  base::Status st = agent_->Resume(ctx);
  cancel();
  if (turn_end_) turn_end_();
  lock.lock();
  result_ = st;
  done_ = true;
  cv_.notify_all();
  return st;
}

base::Status TestApp::AppendMessage(std::string_view role, std::string text,
                                    std::string_view reminder_source) {
  message::Message m;
  m.role = std::string(role);
  m.content.emplace_back(
      message::TextBlock{.text = std::move(text), .reminder_source = std::string(reminder_source)});
  return agent_->AppendMessage(std::move(m));
}

std::string TestApp::SendInterject(std::string text, std::vector<message::ContentBlock> images) {
  std::vector<message::ContentBlock> blocks;
  // Empty text adds no block, so a message of images alone has no blank text in front.
  if (!text.empty()) blocks.emplace_back(message::TextBlock{std::move(text)});
  for (auto& b : images) blocks.push_back(std::move(b));
  return agent_->SendInterjectMessageWithBlocks(std::move(blocks));
}

void TestApp::RejectPendingInterjects(std::string_view reason) {
  agent_->RejectPendingInterjects(reason);
}

std::vector<message::Message> TestApp::Messages() const { return agent_->Messages(); }

int64_t TestApp::TurnCount() const { return agent_->TurnCount(); }

std::optional<cli::tui::core::SkillInfo> TestApp::FindSkill(std::string_view name) const {
  for (const auto& s : options_.skills) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// A full name wins outright; otherwise the part after the last colon is compared. With "a:run" and
// "b:run" present, "a:run" matches directly and "run" is ambiguous with both listed. With "a:run"
// alone, "run" resolves to it. When nothing fits, the result is returned as constructed.
cli::tui::core::PluginCommandLookup TestApp::LookupPluginCommand(std::string_view name) const {
  cli::tui::core::PluginCommandLookup out;
  std::vector<cli::tui::core::PluginCommandInfo> bare;
  for (const auto& c : options_.plugin_commands) {
    if (c.name == name) {
      out.match = c;
      return out;
    }
    const size_t colon = c.name.rfind(':');
    if (colon != std::string::npos && c.name.substr(colon + 1) == name) bare.push_back(c);
  }
  if (bare.size() == 1) {
    out.match = bare.front();
  } else if (bare.size() > 1) {
    out.ambiguous = std::move(bare);
  }
  return out;
}

void TestApp::Notify(std::string_view title, std::string_view body) {
  {
    // The lock covers only the record, so sending does not hold up threads that need mu_.
    std::lock_guard lock(mu_);
    notifications_.push_back(std::string(title) + "|" + std::string(body));
  }
  if (notifier_) notifier_->Send(title, body);
}

std::vector<std::string> TestApp::Notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

void TestApp::OnEvent(const event::Event& e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  // Called after the event is recorded and without the lock, so the sink may call Events() and
  // will find this event there.
  if (sink_) sink_(e);
}

base::Status TestApp::StartRun(std::string prompt) {
  std::unique_lock lock(mu_);
  if (!done_) return base::Fail(base::Error("a turn is running"));
  done_ = false;
  result_.reset();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  lock.unlock();
  // done_ was true, so the previous thread has already published its result and only has to exit;
  // this join cannot wait on a running turn.
  if (turn_.joinable()) turn_.join();
  turn_ = std::jthread(
      [this, ctx = std::move(ctx), cancel = std::move(cancel), prompt = std::move(prompt)] {
        std::vector<message::ContentBlock> blocks{message::TextBlock{prompt}};
        base::Status st = agent_->Run(ctx, std::move(blocks));
        cancel();
        // Result and flag change under one lock, so a waiter that sees done_ also sees the result
        // that belongs to it.
        std::lock_guard done_lock(mu_);
        result_ = std::move(st);
        done_ = true;
        cv_.notify_all();
      });
  return base::Ok();
}

void TestApp::CancelRun() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Copied out so that nothing the cancellation sets off runs with mu_ held. Before the first
    // turn the copy is empty and the call is skipped.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::optional<base::Status> TestApp::WaitRun(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // done_ starts true, so a wait before any turn returns at once with the empty result_ instead of
  // using up the timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
  return result_;
}

platform::termui::Cmd TestApp::SideQuestionCmd(std::string question) {
  // The agent outlives the command: the toolkit joins its workers before
  // the host destroys the app, and Close() ends a call still waiting.
  return [this, ctx = side_ctx_, question = std::move(question)] {
    // Nothing is asked until the command is called. The question travels back with the answer so
    // the UI can tell a reply to an older question from the current one.
    cli::tui::core::BtwResultMsg msg{.question = question};
    auto answer = agent_->AskSideQuestion(ctx, question);
    if (answer) {
      msg.answer = std::move(*answer);
    } else {
      msg.err = answer.error();
    }
    return platform::termui::Msg(std::move(msg));
  };
}

void TestApp::Close() {
  // Both cancellations come before the join, since a turn waiting on a stream that never ends
  // would otherwise block it forever. The sink is cleared after the join because the turn's thread
  // reads it without a lock.
  side_cancel_();
  CancelRun();
  if (turn_.joinable()) turn_.join();
  sink_ = nullptr;
  if (notifier_) notifier_->Shutdown();
}

std::vector<event::Event> TestApp::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace zedod::tuitest
