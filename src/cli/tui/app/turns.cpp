// Turns: the UI's only way to make the agent work. Each turn runs on a
// toolkit worker under a cancellable child of the session context; traces
// are flushed after every turn, whatever its end.
#include <utility>

#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "cli/tui/app/ui_queue.h"

namespace zedod::cli::tui::app {

base::Status App::RunGuarded(const std::function<base::Status(const base::Context&)>& body) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(turn_mu_);
    turn_cancel_ = cancel;
    turn_stopped_ = false;
  }
  base::Status st = body(ctx);
  bool stopped = false;
  {
    std::lock_guard lock(turn_mu_);
    turn_cancel_ = nullptr;
    stopped = std::exchange(turn_stopped_, false);
  }
  cancel();
  // The log remembers the stop, so the next start does not take the run up
  // again by itself.
  if (stopped) {
    const std::vector<message::Message> messages = agent_->Messages();
    if (!messages.empty() && !messages.back().uuid.empty()) {
      (void)svc_->session_store->SaveRunStopped(SessionID(), messages.back().uuid);
    }
  }
  // Everything the turn posted reaches the UI before the turn's end does.
  if (sender_) sender_->Flush();
  return st;
}

void App::FlushTraces() {
  if (flush_traces_) flush_traces_();
}

base::Status App::RunTurn(std::vector<message::ContentBlock> blocks) {
  base::Status st = RunGuarded(
      [&](const base::Context& ctx) { return agent_->Run(ctx, std::move(blocks)); });
  FlushTraces();
  return st;
}

base::Status App::ResumeRun() {
  base::Status st = RunGuarded([&](const base::Context& ctx) { return agent_->Resume(ctx); });
  FlushTraces();
  return st;
}

base::Status App::RunNextAsyncInput() {
  std::optional<agent::AsyncInputLease> lease = agent_->LeaseNextAsyncInput();
  if (!lease) return base::Ok();
  auto blocks = agent_->AsyncInputLeaseToBlocks(*lease);
  if (!blocks) {
    agent_->NackAsyncInputLease(*lease);
    return base::Ok();
  }
  agent::Agent::RunOptions options;
  for (const auto& env : lease->envelopes) {
    if (env.source == "cron") options.without_checkpoint_snapshot = true;
  }
  base::Status st = RunGuarded([&](const base::Context& ctx) {
    return agent_->Run(ctx, std::move(*blocks), options);
  });
  if (st) {
    agent_->AckAsyncInputLease(*lease);
  } else {
    agent_->NackAsyncInputLease(*lease);
  }
  FlushTraces();
  return st;
}

void App::CancelTurn() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(turn_mu_);
    cancel = turn_cancel_;
    if (cancel) turn_stopped_ = true;
  }
  if (cancel) cancel();
}

bool App::RunStoppedByUser() const {
  const std::vector<message::Message> messages = agent_->Messages();
  if (messages.empty() || messages.back().uuid.empty()) return false;
  return svc_->session_store->LoadRunStoppedHead(SessionID()) == messages.back().uuid;
}

std::string App::SendInterject(std::string text, std::vector<message::ContentBlock> images) {
  if (images.empty()) {
    if (text.empty()) return {};
    return agent_->SendInterjectMessage(std::move(text));
  }
  std::vector<message::ContentBlock> blocks;
  if (!text.empty()) blocks.emplace_back(message::TextBlock{std::move(text)});
  for (auto& b : images) blocks.push_back(std::move(b));
  return agent_->SendInterjectMessageWithBlocks(std::move(blocks));
}

void App::RejectPendingInterjects(std::string_view reason) {
  agent_->RejectPendingInterjects(reason);
}

std::vector<message::Message> App::Messages() const { return agent_->Messages(); }

int64_t App::TurnCount() const { return agent_->TurnCount(); }

}  // namespace zedod::cli::tui::app
