#include "platform/termui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os/spawn.h"
#include "platform/termui/commands.h"
#include "platform/termui/input.h"
#include "platform/termui/renderer.h"
#include "platform/termui/terminal.h"
#include "platform/termui/termquery.h"
#include "platform/termui/worker_pool.h"

extern char** environ;

namespace zedod::platform::termui {
namespace {

constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
constexpr std::string_view kProgramHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
// The cursor a view places is a blinking block, blinked by the terminal; at
// the end the terminal's own default shape comes back.
constexpr std::string_view kBlinkingBlockCursor = "\x1b[1 q";
constexpr std::string_view kDefaultCursorShape = "\x1b[0 q";

// The terminal was continued after a stop: everything is drawn again.
struct ResumeMsg {};

}  // namespace

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  base::Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        return std::unexpected(base::Error(std::string("write: ") + std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class Program::Impl {
 public:
  explicit Impl(const ProgramOptions& opts) : fd_output(opts.output_fd), pool(opts.max_workers) {}

  FdOutput fd_output;
  Output* out = nullptr;
  WorkerPool pool;
  InlineRenderer renderer;
  std::unique_ptr<TerminalSession> session;
  std::vector<std::string> prints;
  bool quit = false;
  std::optional<base::Error> error;
  int wake_r = -1;
  int wake_w = -1;
  std::jthread input;
  std::jthread timer;
  bool running = false;
};

Program::Program(Model& model, ProgramOptions opts)
    : model_(model), opts_(opts), impl_(std::make_unique<Impl>(opts)) {}

Program::~Program() {
  impl_->input = {};
  impl_->timer = {};
  impl_->pool.Stop();
  if (impl_->wake_r >= 0) ::close(impl_->wake_r);
  if (impl_->wake_w >= 0) ::close(impl_->wake_w);
}

void Program::Send(Msg msg) {
  if (msg) Post({std::move(msg), nullptr});
}

void Program::Quit() { Post({Msg(QuitMsg{}), nullptr}); }

bool Program::SendWait(Msg msg, std::stop_token stop) {
  if (!msg) return true;
  if (OnUIThread()) {  // it would wait on itself
    Send(std::move(msg));
    return true;
  }
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  queue_.push_back({std::move(msg), nullptr});
  const uint64_t mine = ++posted_;
  cv_.notify_one();
  taken_cv_.wait(lock, stop, [&] { return stopped_ || taken_ >= mine; });
  return taken_ >= mine;
}

namespace {
thread_local const Program* running_here = nullptr;
}  // namespace

const Program* Program::RunningHere() { return running_here; }

void Program::Post(Envelope env) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(env));
    ++posted_;
  }
  cv_.notify_one();
}

void Program::Exec(Cmd cmd, std::function<void()> delivered) {
  if (!cmd) {
    if (delivered) delivered();
    return;
  }
  if (IsBuiltinCommand(cmd)) {
    // A built-in command only wraps its message: no thread needed.
    Post({cmd(), std::move(delivered)});
    return;
  }
  impl_->pool.Submit([this, cmd = std::move(cmd), delivered = std::move(delivered)] {
    Msg m = cmd();
    if (!m) {
      if (delivered) delivered();
      return;
    }
    Post({std::move(m), delivered});
  });
}

void Program::RunSequence(std::shared_ptr<std::vector<Cmd>> cmds, size_t next) {
  // The completion of the whole sequence, when it was itself a step of
  // another sequence, rides on the last element.
  if (next >= cmds->size()) return;
  Cmd cmd = (*cmds)[next];
  Exec(std::move(cmd), [this, cmds, next] { RunSequence(cmds, next + 1); });
}

void Program::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      timer_cv_.wait(lock, stop, [this] { return !timers_.empty(); });
      continue;
    }
    auto earliest = timers_.front().at;
    for (const Timer& t : timers_) earliest = std::min(earliest, t.at);
    const size_t count = timers_.size();
    if (timer_cv_.wait_until(lock, stop, earliest, [&] { return timers_.size() != count; })) {
      continue;  // a new timer may fire sooner
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (Timer& t : due) {
      Msg m = t.fn ? t.fn(now) : Msg();
      if (const auto* again = m.As<TickMsg>()) {
        // A timer whose message is another tick (a poll with nothing new)
        // is armed again here: the UI thread would only do the same.
        std::lock_guard relock(mu_);
        if (!stopped_) {
          timers_.push_back(
              {std::chrono::steady_clock::now() + again->delay, again->fn, std::move(t.delivered)});
        }
        continue;
      }
      if (m) {
        Post({std::move(m), std::move(t.delivered)});
      } else if (t.delivered) {
        t.delivered();
      }
    }
    lock.lock();
  }
}

void Program::StartInput(int signal_fd) {
  impl_->input = std::jthread([this, signal_fd] {
    InputDecoder decoder(opts_.esc_timeout);
    int in_fd = opts_.input_fd;
    char buf[65536];
    std::vector<Msg> msgs;
    // Keys typed while the terminal was asked about itself come first.
    if (const std::string early = TakeEarlyInput(); !early.empty() && in_fd >= 0) {
      decoder.Feed(early, std::chrono::steady_clock::now(), msgs);
      for (Msg& m : msgs) Post({std::move(m), nullptr});
      msgs.clear();
    }
    while (true) {
      pollfd fds[3] = {{impl_->wake_r, POLLIN, 0}, {signal_fd, POLLIN, 0}, {in_fd, POLLIN, 0}};
      const auto wait = decoder.Wait(std::chrono::steady_clock::now());
      const int timeout = wait ? static_cast<int>(wait->count()) : -1;
      const int n = ::poll(fds, in_fd >= 0 ? 3 : 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (fds[1].revents & POLLIN) {
        char sig[64];
        const ssize_t got = ::read(signal_fd, sig, sizeof sig);
        for (ssize_t i = 0; i < got; ++i) {
          if (sig[i] == 'C') msgs.emplace_back(ResumeMsg{});
          TermSize s = QueryTermSize(opts_.output_fd);
          if (s.width > 0 && s.height > 0) msgs.emplace_back(WindowSizeMsg{s.width, s.height});
        }
      }
      if (in_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::read(in_fd, buf, sizeof buf);
        if (got > 0) {
          decoder.Feed(std::string_view(buf, static_cast<size_t>(got)), now, msgs);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          in_fd = -1;  // end of input: keys stop, the program goes on
        }
      }
      decoder.Flush(std::chrono::steady_clock::now(), msgs);
      for (Msg& m : msgs) Post({std::move(m), nullptr});
      msgs.clear();
    }
  });
}

Msg Program::RunForeground(const ExecProcessMsg& m) {
  Impl& im = *impl_;
  if (m.argv.empty()) return m.done ? m.done(base::Error("exec: no program")) : Msg();
  // The reader stops first, so the program alone reads the keyboard.
  [[maybe_unused]] const ssize_t w = ::write(im.wake_w, "q", 1);
  im.input = {};
  char drain[16];
  while (::read(im.wake_r, drain, sizeof drain) > 0) {
  }
  im.session->Suspend(im.renderer.Finish());
  std::optional<base::Error> err;
  // The program gets the UI's own input and output, and stays in the
  // terminal's process group so that it may read the keyboard.
  const auto spawned = platform::os::SpawnProcess(
      {.program = m.argv[0],
       .args = std::vector<std::string>(m.argv.begin() + 1, m.argv.end()),
       .stdin_fd = opts_.input_fd > 0 ? opts_.input_fd : platform::os::kChildInherit,
       .stdout_fd = opts_.output_fd >= 0 ? opts_.output_fd : platform::os::kChildInherit,
       .stderr_fd = platform::os::kChildInherit,
       .own_group = false});
  const pid_t pid = spawned ? *spawned : -1;
  const int rc = spawned ? 0 : spawned.error();
  if (rc != 0) {
    err = base::Error(std::string("exec: ") + m.argv[0] + ": " + std::strerror(rc));
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      err = base::Error(m.argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      err = base::Error(m.argv[0] + ": signal " + std::to_string(WTERMSIG(status)));
    }
  }
  im.session->Resume();
  im.renderer.Invalidate();
  StartInput(im.session->signal_fd());
  // The window may have changed meanwhile.
  TermSize size = QueryTermSize(opts_.output_fd);
  if (size.width > 0 && size.height > 0 &&
      (size.width != im.renderer.width() || size.height != im.renderer.height())) {
    im.renderer.Resize(size.width, size.height);
    Post({Msg(WindowSizeMsg{size.width, size.height}), nullptr});
  }
  return m.done ? m.done(std::move(err)) : Msg();
}

base::Result<void> Program::Run() {
  Impl& im = *impl_;
  if (im.running) return std::unexpected(base::Error("program: already ran"));
  im.running = true;
  running_here = this;
  // On every way out, also when the terminal could not be set up: nothing
  // is taken any more, so whoever waits in SendWait is let go.
  struct StopGuard {
    Program* p;
    ~StopGuard() {
      {
        std::lock_guard lock(p->mu_);
        p->stopped_ = true;
        p->queue_.clear();
        p->timers_.clear();
      }
      p->taken_cv_.notify_all();
      running_here = nullptr;
    }
  } stop_guard{this};
  im.out = opts_.output != nullptr ? opts_.output : &im.fd_output;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(base::Error(std::string("program: pipe: ") + std::strerror(errno)));
  }
  im.wake_r = wake[0];
  im.wake_w = wake[1];

  TerminalSession::Options topts;
  topts.in_fd = opts_.input_fd;
  topts.out_fd = opts_.output_fd;
  topts.raw = opts_.raw;
  topts.signals = opts_.catch_signals;
  topts.enter = std::string(opts_.bracketed_paste ? kBracketedPasteOn : "") +
                std::string(kProgramHideCursor) + std::string(kBlinkingBlockCursor);
  topts.exit = std::string(opts_.bracketed_paste ? kBracketedPasteOff : "") +
               std::string(kDefaultCursorShape) + std::string(kShowCursor);
  auto session = TerminalSession::Start(std::move(topts));
  if (!session) return std::unexpected(base::Wrap(session.error(), "program"));
  im.session = std::move(*session);

  // The terminal's answers (background, colours) are asked for now, while
  // this thread is the only reader of the input: asked later, from the first
  // style drawn, the input reader could take the reply and leave the query
  // waiting for ever.
  (void)TerminalInfo();

  TermSize size = QueryTermSize(opts_.output_fd);
  if (size.width <= 0 || size.height <= 0) size = {opts_.fallback_width, opts_.fallback_height};
  im.renderer.Resize(size.width, size.height);
  Post({Msg(WindowSizeMsg{size.width, size.height}), nullptr});

  im.timer = std::jthread([this](std::stop_token st) { TimerLoop(st); });
  StartInput(im.session->signal_fd());

  auto write = [&](std::string_view bytes) {
    if (bytes.empty() || im.error) return;
    if (auto r = im.out->Write(bytes); !r) {
      im.error = base::Wrap(r.error(), "program: write to the terminal");
      im.quit = true;
    }
  };
  auto render = [&] {
    if (im.error) return;
    const std::string view = model_.View();
    for (std::string& line : model_.TakeScrolledOut()) im.prints.push_back(std::move(line));
    write(im.renderer.Frame(im.prints, view));
    im.prints.clear();
  };
  auto handle = [&](Envelope& env) {
    const Msg& msg = env.msg;
    bool deliver_now = true;
    if (msg.Is<QuitMsg>()) {
      im.quit = true;
    } else if (const auto* b = msg.As<BatchMsg>()) {
      for (const Cmd& c : b->cmds) Exec(c);
    } else if (const auto* s = msg.As<SequenceMsg>()) {
      auto cmds = std::make_shared<std::vector<Cmd>>(s->cmds);
      if (env.delivered) {
        // A sequence inside a sequence: the outer one goes on when the
        // inner one is done.
        cmds->push_back([done = env.delivered]() -> Msg {
          done();
          return {};
        });
      }
      deliver_now = false;
      RunSequence(std::move(cmds), 0);
    } else if (const auto* t = msg.As<TickMsg>()) {
      {
        std::lock_guard lock(mu_);
        timers_.push_back({std::chrono::steady_clock::now() + t->delay, t->fn, env.delivered});
      }
      timer_cv_.notify_all();
      deliver_now = false;
    } else if (const auto* p = msg.As<PrintMsg>()) {
      im.prints.push_back(p->text);
    } else if (msg.Is<ClearScreenMsg>()) {
      render();
      write(im.renderer.ClearScreen());
    } else if (const auto* r = msg.As<RawWriteMsg>()) {
      render();
      write(r->bytes);
    } else if (const auto* m = msg.As<TerminalModeMsg>()) {
      render();
      // Registered first: a signal between the two still undoes the mode.
      im.session->AddMode(m->enter, m->exit);
      write(m->enter);
    } else if (const auto* e = msg.As<ExecProcessMsg>()) {
      render();
      if (Msg result = RunForeground(*e)) Post({std::move(result), nullptr});
    } else if (msg.Is<ResumeMsg>()) {
      im.renderer.Invalidate();
    } else {
      if (const auto* ws = msg.As<WindowSizeMsg>()) im.renderer.Resize(ws->width, ws->height);
      Exec(model_.Update(msg));
    }
    if (deliver_now && env.delivered) env.delivered();
  };

  Exec(model_.Init());
  std::deque<Envelope> batch;
  // Messages that arrive while others are handled (a sequence of prints,
  // a burst of keys) are handled before the frame is drawn, for up to a
  // frame's time, so they reach the terminal in one write.
  constexpr auto kMaxBatchTime = std::chrono::milliseconds(16);
  // At most one frame per interval: a burst of messages (a streamed reply)
  // right after a frame is handled while the interval runs out and drawn
  // once. A message after a quiet spell is drawn at once.
  constexpr auto kFrameInterval = std::chrono::milliseconds(16);
  std::chrono::steady_clock::time_point last_frame{};
  auto drain = [&] {
    for (Envelope& env : batch) {
      handle(env);
      if (im.quit) break;
    }
    batch.clear();
  };
  while (!im.quit) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
    }
    const auto start = std::chrono::steady_clock::now();
    while (!im.quit) {
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) break;
        batch.swap(queue_);
        taken_ += batch.size();
      }
      taken_cv_.notify_all();
      drain();
      if (std::chrono::steady_clock::now() - start >= kMaxBatchTime) break;
    }
    const auto due = last_frame + kFrameInterval;
    while (!im.quit && std::chrono::steady_clock::now() < due) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, due, [this] { return !queue_.empty(); })) break;
        batch.swap(queue_);
        taken_ += batch.size();
      }
      taken_cv_.notify_all();
      drain();
    }
    render();
    last_frame = std::chrono::steady_clock::now();
  }

  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    timers_.clear();
  }
  taken_cv_.notify_all();
  [[maybe_unused]] const ssize_t w = ::write(im.wake_w, "q", 1);
  im.input = {};
  im.timer = {};
  // Even after a failed write the cursor is moved below the live area, so
  // whatever the caller prints next starts on a line of its own.
  im.session->Restore(im.renderer.Finish());
  if (on_stop_) std::exchange(on_stop_, nullptr)();
  im.pool.Stop();
  if (im.error) return std::unexpected(*im.error);
  return {};
}

}  // namespace zedod::platform::termui
