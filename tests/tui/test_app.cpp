#include "tui/test_app.h"

#include <utility>

#include "aio/aio.h"
#include "cli/llm/router/router.h"
#include "cli/localio/filesystem.h"
#include "cli/localio/shell.h"
#include "message/message.h"

namespace zedod::tuitest {

TestApp::TestApp(TestAppOptions options) : options_(std::move(options)) {
  agent::Config config;
  config.llm_router = cli::llm::router::NewRouter(
      options_.gateway_url, [] { return base::Result<std::string>("test-token"); }, "");
  config.environment = aio::NewEnvironment(std::make_shared<cli::localio::FS>(),
                                           std::make_shared<cli::localio::Shell>());
  config.session_store = std::make_shared<aio::NopSessionStore>();
  config.emit = [this](const event::Event& e) { OnEvent(e); };
  config.cwd = options_.cwd;
  config.model = options_.model;
  config.session_id = "0123456789abcdef0123456789abcdef";
  agent_ = agent::New(std::move(config));
}

TestApp::~TestApp() { Close(); }

void TestApp::OnEvent(const event::Event& e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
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
  if (turn_.joinable()) turn_.join();
  turn_ = std::jthread(
      [this, ctx = std::move(ctx), cancel = std::move(cancel), prompt = std::move(prompt)] {
        std::vector<message::ContentBlock> blocks{message::TextBlock{prompt}};
        base::Status st = agent_->Run(ctx, std::move(blocks));
        cancel();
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
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::optional<base::Status> TestApp::WaitRun(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
  return result_;
}

void TestApp::Close() {
  CancelRun();
  if (turn_.joinable()) turn_.join();
  sink_ = nullptr;
}

std::vector<event::Event> TestApp::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace zedod::tuitest
