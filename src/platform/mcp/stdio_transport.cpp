// The command transport: a child process in its own process group, one
// JSON-RPC message per line on its standard input and output. Its error
// output goes to the null device (it would otherwise land on the terminal).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/mcp/transport.h"
#include "platform/os/fsutil.h"
#include "platform/os/pipe_write.h"
#include "platform/os/spawn.h"

namespace zedod::platform::mcp {
namespace {

using base::Error;
using base::Fail;
using base::Status;
using os::UniqueFd;

// How long a closed child gets to leave after its input ends and SIGTERM.
constexpr std::chrono::milliseconds kStopGrace{2000};

Error SysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// One end of each pipe, held by move-only owners, so handing a Child on passes the descriptors
// with it and an early return closes them. Nothing here ends the process itself; that falls to
// whoever takes pid.
struct Child {
  pid_t pid = -1;
  UniqueFd in;   // the child's standard input, our write end (non-blocking)
  UniqueFd out;  // the child's standard output, our read end
};

base::Result<Child> SpawnChild(const CommandSpec& spec) {
  int in_fds[2], out_fds[2];
  // Close-on-exec keeps these ends out of other programs this process starts: a stray copy of in_w
  // would keep the child from ever seeing end of input.
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd in_r(in_fds[0]), in_w(in_fds[1]);
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd out_r(out_fds[0]), out_w(out_fds[1]);

  // A group of its own, default signal handling, error output to the null device.
  const auto pid = os::SpawnProcess({.program = spec.program,
                                     .args = spec.args,
                                     .env = spec.env,
                                     .dir = spec.dir,
                                     .stdin_fd = in_r.get(),
                                     .stdout_fd = out_w.get()});
  const bool search = spec.program.find('/') == std::string::npos;
  // The error of a failed spawn is an errno value, 0 standing for success here.
  const int rc = pid ? 0 : pid.error();
  if (rc != 0) {
    if (search && rc == ENOENT) {
      return Fail(base::Errorf("exec: \"{}\": executable file not found in $PATH", spec.program));
    }
    // ENOENT can mean a missing program or a missing working folder, so the folder is probed. With
    // program "/bin/x" and an absent dir "/gone", the message names "chdir /gone" and not the
    // program.
    if (!spec.dir.empty() && (rc == ENOENT || rc == ENOTDIR) &&
        ::access(spec.dir.c_str(), X_OK) != 0) {
      return Fail(SysError("chdir " + spec.dir, rc));
    }
    return Fail(SysError("fork/exec " + spec.program, rc));
  }
  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  // in_r and out_w close on return. If this process kept out_w open, reading `out` would never
  // reach end of file after the child left.
  return Child{.pid = *pid, .in = std::move(in_w), .out = std::move(out_r)};
}

class CommandConnection final : public Connection {
 public:
  CommandConnection(Child child, UniqueFd stop_r, UniqueFd stop_w, MessageSink sink,
                    std::size_t max_message)
      : pid_(child.pid),
        in_(std::move(child.in)),
        out_(std::move(child.out)),
        stop_r_(std::move(stop_r)),
        stop_w_(std::move(stop_w)),
        sink_(std::move(sink)),
        max_message_(max_message) {
    // Started in the body, once every member ReadLoop touches has been initialised.
    reader_ = std::jthread([this] { ReadLoop(); });
  }
  // The jthread's own destructor would join a reader still asleep in poll, because only Close
  // writes the byte that wakes it.
  ~CommandConnection() override { (void)Close(); }

  // Holds write_mu_ until the whole line is out, so concurrent messages never interleave. The
  // newline added here is the only framing, so `message` must not contain one.
  Status Send(const base::Context& ctx, std::string_view message,
              const std::function<bool()>& /*settled*/) override {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    std::lock_guard lock(write_mu_);
    if (!in_) return Fail(Error("write to MCP server: connection closed"));
    std::string_view rest = line;
    int cancel_fd = -2;  // fetched only when the pipe is full
    while (!rest.empty()) {
      // May take only part of the line; the loop goes on with what is left.
      ssize_t n = platform::os::WriteNoSigpipe(in_.get(), rest);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(SysError("write to MCP server", errno));
      }
      // The context is looked at only when the pipe is full, so a message that fits at once goes
      // out even if the context has ended.
      if (auto err = ctx.Err()) return Fail(*err);
      if (cancel_fd == -2) cancel_fd = ctx.CancelFd();
      // With a cancel descriptor the wait has no time limit, as cancelling wakes it; without one,
      // it wakes every 50 ms to check the context again.
      pollfd fds[2] = {{in_.get(), POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      ::poll(fds, cancel_fd >= 0 ? 2 : 1, cancel_fd >= 0 ? -1 : 50);
    }
    return {};
  }

  Status Close() override {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    char byte = 1;
    (void)!::write(stop_w_.get(), &byte, 1);
    // Joined before Stop, since Abort on the reader thread still uses pid_, which Stop resets.
    if (reader_.joinable()) reader_.join();
    {
      // A Send in progress holds this lock, so the descriptor is not closed under its write.
      std::lock_guard lock(write_mu_);
      in_.Reset();  // end of input: a well-behaved server leaves now
    }
    Stop();
    return {};
  }

 private:
  // Waits for the child to leave; SIGTERM to its group after the grace,
  // SIGKILL after a second one. Reaps it.
  void Stop() {
    // waitpid with 0 or -1 would reap other children of this process.
    if (pid_ <= 0) return;
    int status = 0;
    auto wait_until = [&](std::chrono::steady_clock::time_point limit) {
      while (true) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR counts as gone too: there is no child left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    const auto now = std::chrono::steady_clock::now();
    if (!wait_until(now + std::chrono::milliseconds(200))) {
      ::kill(-pid_, SIGTERM);
      // A child that ignores both end of input and SIGTERM gets about 2.2 seconds in all, 200 ms
      // and then kStopGrace, before SIGKILL.
      if (!wait_until(std::chrono::steady_clock::now() + kStopGrace)) {
        ::kill(-pid_, SIGKILL);
        wait_until(std::chrono::steady_clock::time_point::max());
      }
    }
    ::kill(-pid_, SIGKILL);  // anything the server left behind in its group
    pid_ = -1;
  }

  // Runs on the reader thread, which must return right after it; reaping is left to Stop.
  void Abort(const Error& why) {
    ::kill(-pid_, SIGKILL);  // a server that misbehaves is ended at once
    sink_.on_close(why);
  }

  // Each way out calls on_close exactly once, and nothing is delivered after it.
  void ReadLoop() {
    std::string buf;
    std::size_t scan_from = 0;
    char chunk[65536];
    while (true) {
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Abort(SysError("poll", errno));
        return;
      }
      // Checked before the output, so Close wins even when the server has more to say.
      if (fds[1].revents != 0) {
        sink_.on_close(Error("connection closed"));
        return;
      }
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Abort(SysError("read from MCP server", errno));
        return;
      }
      if (n == 0) {
        sink_.on_close(Error("MCP server closed its output"));
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
      std::size_t start = 0;
      while (true) {
        std::size_t nl = buf.find('\n', scan_from);
        if (nl == std::string::npos) break;
        std::string_view line(buf.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > max_message_) {
          Abort(base::Errorf("message from MCP server exceeds {} bytes", max_message_));
          return;
        }
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
          // `line` points into buf and is valid only during this call.
          if (Status st = sink_.on_message(line); !st) {
            Abort(st.error());
            return;
          }
        }
        start = nl + 1;
        scan_from = start;
      }
      // Drops the finished lines in one go. After "{}\n{a", start is 3, "{a" stays, and scan_from
      // becomes 2, so the next search covers only new bytes.
      buf.erase(0, start);
      scan_from = buf.size();
      // Caps an unfinished line too, so buf never outgrows max_message_ by more than one chunk.
      if (buf.size() > max_message_) {
        Abort(base::Errorf("message from MCP server exceeds {} bytes", max_message_));
        return;
      }
    }
  }

  pid_t pid_;
  std::mutex write_mu_;  // guards in_
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd stop_r_, stop_w_;
  MessageSink sink_;
  std::size_t max_message_;
  std::mutex close_mu_;  // guards closed_; serialises Close
  bool closed_ = false;
  // Declared last, so it is destroyed before the members its thread uses.
  std::jthread reader_;
};

class CommandTransport final : public Transport {
 public:
  CommandTransport(CommandSpec spec, std::size_t max_message)
      : spec_(std::move(spec)), max_message_(max_message) {}
  std::string_view Kind() const override { return "stdio"; }

  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx,
                                                    MessageSink sink) override {
    if (auto err = ctx.Err()) return Fail(*err);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
    UniqueFd stop_r(stop[0]), stop_w(stop[1]);
    // Started after the stop pipe exists, so a failing pipe2 leaves no child behind. spec_ is
    // kept, and each Connect starts a fresh process.
    auto child = SpawnChild(spec_);
    if (!child) return Fail(child.error());
    return std::unique_ptr<Connection>(new CommandConnection(
        std::move(*child), std::move(stop_r), std::move(stop_w), std::move(sink), max_message_));
  }

 private:
  CommandSpec spec_;
  std::size_t max_message_;
};

}  // namespace

std::shared_ptr<Transport> NewCommandTransport(CommandSpec spec, std::size_t max_message) {
  return std::make_shared<CommandTransport>(std::move(spec), max_message);
}

}  // namespace zedod::platform::mcp
