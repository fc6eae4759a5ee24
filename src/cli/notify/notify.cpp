// The notifier: the bell on the caller's thread, notify-send on a thread per
// notification.
#include "cli/notify/notify.h"

#include <unistd.h>

#include <optional>

#include "base/text.h"
#include "cli/localenv/shell.h"

namespace zedod::cli::notify {
namespace {

// An argument notify-send can pass on: valid UTF-8 without NUL bytes (it
// aborts on invalid UTF-8, and exec cuts an argument at a NUL).
std::string ArgumentText(std::string_view text) {
  std::string out = base::ToValidUTF8(text, "\uFFFD");
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
    out.replace(at, 1, "\uFFFD");
  }
  return out;
}

// notify-send reads C escapes in the body (a backslash before "n", "t",
// octal digits or another backslash) and drops other backslashes; each
// backslash doubled arrives as itself.
std::string BodyArgument(std::string_view body) {
  std::string text = ArgumentText(body);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Notifier::Notifier() : Notifier(NotifierOptions{}) {}

Notifier::Notifier(NotifierOptions options)
    : options_(std::move(options)),
      stop_(base::WithCancel(base::Context::Background())),
      dispatcher_([this] { Dispatch(); }) {}

Notifier::~Notifier() { Shutdown(); }

void Notifier::Send(std::string_view title, std::string_view body) {
  const char bell = '\a';
  [[maybe_unused]] const ssize_t written = ::write(options_.bell_fd, &bell, 1);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(Request{std::string(title), std::string(body)});
  }
  wake_.notify_one();
}

void Notifier::Dispatch() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    // Threads of runs that have ended are joined here, so the list stays short.
    std::erase_if(runs_, [](const Run& run) { return run.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    runs_.push_back(Run{
        .thread = std::jthread([this, request = std::move(request), finished] {
          RunOne(request);
          finished->store(true);
        }),
        .finished = finished,
    });
  }
}

void Notifier::RunOne(const Request& request) const {
  auto result = localenv::ExecuteCommandStreaming(
      stop_.first, options_.limit, nullptr, options_.program,
      {"--", ArgumentText(request.title), BodyArgument(request.body)}, std::nullopt, "");
  // After the time limit or Shutdown the group is being killed; the run ends
  // only once its process is gone.
  if (result && result->process_done) {
    result->process_done->Receive(base::Context::Background());
  }
}

void Notifier::Shutdown() {
  std::lock_guard shutting_down(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  stop_.second();
  if (dispatcher_.joinable()) dispatcher_.join();
  runs_.clear();  // joins each run's thread
}

}  // namespace zedod::cli::notify
