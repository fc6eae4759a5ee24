// The end of the session (Close) and the session-long services started on
// request: remote control and the intent analysis of team presence.
#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "cli/analytics/tracker.h"
#include "cli/remotecontrol/wechat/poller.h"
#include "cli/remotecontrol/wechat/reply_tool.h"
#include "cli/tui/app/account.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/ui_queue.h"
#include "cli/tui/app/services.h"
#include "cli/tui/core/service_msgs.h"
#include "mcp/manager.h"

namespace zedod::cli::tui::app {

void App::Close() {
  if (closed_) return;
  closed_ = true;
  App::Services& s = *svc_;
  StopHotReload();

  // 1. The session summary, then the tracker's final upload.
  const SessionTotals t = account_->Totals();
  analytics::Props props = analytics::Props::object();
  props["duration_ms"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            session_start_)
          .count());
  props["total_input_tokens"] = t.input_tokens;
  props["total_output_tokens"] = t.output_tokens;
  props["total_cache_read_tokens"] = t.cache_read_tokens;
  props["total_cache_create_tokens"] = t.cache_create_tokens;
  props["user_message_count"] = t.user_messages;
  props["user_interruptions"] = t.interruptions;
  props["credits_used"] = account_->SessionCreditsUsed();
  if (!t.response_times_ms.empty()) {
    auto times = base::json::Json::array();
    for (int64_t ms : t.response_times_ms) times.push_back(ms);
    props["user_response_times"] = std::move(times);
  }
  if (agent_) props["total_turns"] = agent_->TurnCount();
  tracker_->Track("session_summary", props);
  tracker_->Close();

  // 2. The metric sink's final upload.
  if (auto* closable = dynamic_cast<provider::ClosableMetricSink*>(metric_sink_.get())) {
    closable->Close();
  }

  // Side questions still waiting end with the session.
  if (s.side_cancel) s.side_cancel();

  // 3. Background runs cancelled, unfinished tasks marked cancelled; the
  // shadow launches still under way finish first, so none starts after.
  std::vector<std::jthread> shadows;
  {
    std::lock_guard lock(s.shadow_mu);
    s.shadow_closed = true;
    shadows.swap(s.shadow_threads);
  }
  shadows.clear();
  if (s.launcher) s.launcher->Shutdown();
  // 4. The cron scheduler.
  if (s.cron) s.cron->Stop();

  // 5. The memory extraction and the suggestion drain side by side, bounded
  // together.
  if (agent_) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), drain_limit_);
    {
      std::jthread memory([&, ctx = ctx] { (void)agent_->DrainMemoryExtractor(ctx); });
      std::jthread suggestion([&, ctx = ctx] { (void)agent_->DrainSuggestion(ctx); });
    }
    cancel();
  }
  if (s.review) s.review->Stop();

  // 6. The MCP servers.
  if (mcp_manager_) (void)mcp_manager_->Close();
  // 7. The sandbox's proxies and monitor.
  if (s.sandbox) (void)s.sandbox->Close(base::Context::Background());
  // 8. Remote control: the logins end first (once the program has stopped
  // their posts are dropped, so none waits), so none connects afterwards.
  {
    std::vector<std::jthread> logins;
    {
      std::lock_guard lock(s.login_mu);
      s.login_closed = true;
      if (s.login_cancel) s.login_cancel();
      logins.swap(s.login_threads);
    }
    logins.clear();
  }
  StopWechat();

  // Nothing reaches the UI any more: the queue's forwarding thread ends.
  if (sender_) sender_->Stop();
  {
    std::vector<std::jthread> retired;
    {
      std::lock_guard lock(s.wechat_mu);
      retired.swap(s.retired_pollers);
    }
    retired.clear();  // joined: their posts are dropped now
  }

  if (s.maintenance) s.maintenance->Stop();
  if (s.notifier) s.notifier->Shutdown();
  if (s.sweep.joinable()) s.sweep.join();
  s.slot->agent.store(nullptr);
}

base::Status App::StartWechat(const remotecontrol::wechat::Credentials& creds) {
  App::Services& s = *svc_;
  namespace wechat = remotecontrol::wechat;
  std::string base_url = creds.base_url;
  if (!base_url.ends_with('/')) base_url += '/';
  auto client = std::make_shared<const wechat::Client>(
      wechat::ClientOptions{.base_url = base_url, .token = creds.token});
  agent_->RegisterTool(std::make_shared<wechat::ReplyTool>(client, s.wechat_state_dir));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto poller = std::make_shared<wechat::Poller>(
      client, s.wechat_state_dir, [this](const base::Context&, std::string text) {
        if (sender_) sender_->Send(platform::termui::Msg(core::WeixinInboundMsg{std::move(text)}));
        tracker_->Track("remote_control_message_received", analytics::Props::object());
      });
  std::jthread thread([poller, ctx = ctx] { poller->Run(ctx); });
  std::jthread old;
  {
    std::lock_guard lock(s.wechat_mu);
    // A connect over a live channel replaces it: the old poller is ended.
    if (s.wechat_cancel) s.wechat_cancel();
    old = std::move(s.wechat_poller);
    s.wechat_client = client;
    s.wechat_cancel = cancel;
    s.wechat_poller = std::move(thread);
  }
  // Joined without the lock (a worker thread: the UI keeps emptying the
  // queue the old poller may be posting into).
  if (old.joinable()) old.join();
  tracker_->Track("remote_control_connected", analytics::Props::object());
  return base::Ok();
}

void App::StopWechat() {
  App::Services& s = *svc_;
  base::CancelFunc cancel;
  std::jthread poller;
  bool was_connected = false;
  {
    std::lock_guard lock(s.wechat_mu);
    cancel = std::move(s.wechat_cancel);
    s.wechat_cancel = nullptr;
    poller = std::move(s.wechat_poller);
    was_connected = s.wechat_client != nullptr;
    s.wechat_client.reset();
  }
  if (cancel) cancel();
  if (poller.joinable()) {
    if (sender_ && sender_->OnUIThread()) {
      // The poller may be waiting for room in the UI queue, which only this
      // thread empties: it ends on its own once cancelled, and Close joins it.
      std::lock_guard lock(s.wechat_mu);
      s.retired_pollers.push_back(std::move(poller));
    } else {
      poller.join();
    }
  }
  if (was_connected) tracker_->Track("remote_control_disconnected", analytics::Props::object());
}


}  // namespace zedod::cli::tui::app
