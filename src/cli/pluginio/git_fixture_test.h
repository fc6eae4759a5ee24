// Test helpers of the fetching, marketplace and install tests: tiny git
// repositories made with the real git, and a loopback smart-HTTP git server
// (git http-backend behind the loopback test server, over TLS with its
// test certificate) that can also stall in the middle of a clone.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "cli/localenv/process.h"
#include "config/test_tree.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::pluginio::testing {

// Git run by the tests and by the code under test reads no configuration of
// the machine or the user, and commits under a fixed name.
inline void IsolateGit() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "t", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "t", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
}

// Runs a bash script; the test fails when it does not exit with 0.
inline void Sh(const std::string& script) {
  const std::string command = "bash -ec '" + script + "' >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << script;
}

// Writes `files` (path to text; a text beginning "-> " makes a symbolic link
// to the rest) under `dir`.
inline void WriteFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) {
    const std::string full = dir + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::error_code ec;
    std::filesystem::remove(full, ec);
    if (text.starts_with("-> ")) {
      std::filesystem::create_symlink(text.substr(3), full);
    } else {
      config::testing::TempTree::Write(full, text);
    }
  }
}

// A bare repository <dir>/<name>.git (branch "main", partial clones
// allowed) with a work tree <dir>/<name>.work to commit from.
class Repo {
 public:
  Repo(std::string dir, std::string name, const std::map<std::string, std::string>& files)
      : bare_(dir + "/" + name + ".git"), work_(dir + "/" + name + ".work") {
    WriteFiles(work_, files);
    Sh("cd " + work_ + " && git init -q -b main && git add -A && git commit -qm one && " +
       "git init -q --bare -b main " + bare_ + " && git -C " + bare_ +
       " config uploadpack.allowFilter true && git push -q " + bare_ + " main");
  }
  // Commits `files` (written over the work tree) and pushes them.
  void Commit(const std::map<std::string, std::string>& files) const {
    WriteFiles(work_, files);
    Sh("cd " + work_ + " && git add -A && git commit -qm more && git push -q " + bare_ + " main");
  }
  std::string Head() const {
    std::string out;
    FILE* p = ::popen(("git -C " + bare_ + " rev-parse main").c_str(), "r");
    char buf[128];
    while (p != nullptr && ::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  const std::string& Bare() const { return bare_; }
  std::string FileUrl() const { return "file://" + bare_; }

 private:
  std::string bare_;
  std::string work_;
};

// git http-backend over HTTPS on loopback, serving the bare repositories
// under `root` ("/owner/repo.git"). Git is told to trust the server's
// certificate through GIT_SSL_CAINFO while the server lives.
class GitHttpServer {
 public:
  explicit GitHttpServer(std::string root)
      : root_(std::move(root)), gw_(fakegateway::GatewayOptions{.tls = true}) {
    // Writes to a client that was killed must fail, not end the test
    // program (TLS writes raise SIGPIPE).
    ::signal(SIGPIPE, SIG_IGN);
    ca_file_ = root_ + "/ca.pem";
    config::testing::TempTree::Write(ca_file_, gw_.CertificatePem());
    ::setenv("GIT_SSL_CAINFO", ca_file_.c_str(), 1);
    gw_.SetHandler([this](const fakegateway::RecordedRequest& r) { return Answer(r); });
  }
  ~GitHttpServer() {
    gw_.Stop();
    ::unsetenv("GIT_SSL_CAINFO");
  }

  // "127.0.0.1:<port>": the host part of the addresses git is given.
  std::string Host() const { return "127.0.0.1:" + std::to_string(gw_.Port()); }
  // From now on a request for the pack is answered with its first bytes and
  // then nothing, the connection held open.
  void StallPacks() { stall_ = true; }
  // Waits until a pack request has stalled; false after 60 s.
  bool WaitStalled() {
    std::unique_lock lock(mu_);
    return stalled_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stalled_; });
  }
  size_t Requests() const { return gw_.Requests().size(); }

 private:
  fakegateway::Response Answer(const fakegateway::RecordedRequest& r) {
    if (stall_ && r.method == "POST" && r.body.find("want ") != std::string::npos) {
      {
        std::lock_guard lock(mu_);
        stalled_ = true;
      }
      stalled_cv_.notify_all();
      fakegateway::Response resp;
      resp.headers = {{"Content-Type", "application/x-git-upload-pack-result"}};
      resp.chunks = {{"0008NAK\n", {}}};
      resp.ending = fakegateway::Ending::kHang;
      return resp;
    }
    return RunBackend(r);
  }

  // One CGI run of git http-backend.
  fakegateway::Response RunBackend(const fakegateway::RecordedRequest& r) {
    const std::string body_file = root_ + "/body-" + std::to_string(++bodies_);
    config::testing::TempTree::Write(body_file, r.body);
    const size_t q = r.target.find('?');
    std::vector<std::string> env = localenv::CurrentEnvironment();
    env.push_back("GIT_PROJECT_ROOT=" + root_);
    env.push_back("GIT_HTTP_EXPORT_ALL=1");
    env.push_back("REQUEST_METHOD=" + r.method);
    env.push_back("PATH_INFO=" + r.path);
    env.push_back("QUERY_STRING=" + (q == std::string::npos ? "" : r.target.substr(q + 1)));
    env.push_back("CONTENT_TYPE=" + r.Header("Content-Type"));
    env.push_back("CONTENT_LENGTH=" + std::to_string(r.body.size()));
    if (r.HasHeader("Content-Encoding")) {
      env.push_back("HTTP_CONTENT_ENCODING=" + r.Header("Content-Encoding"));
    }
    if (r.HasHeader("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + r.Header("Git-Protocol"));
    env.push_back("BODY_FILE=" + body_file);
    auto child = localenv::Spawn(
        {.program = "bash", .args = {"-c", "exec git http-backend < \"$BODY_FILE\""}, .env = env});
    if (!child) return fakegateway::Response::Error(500, "spawn");
    std::string out;
    std::string err;
    while (child->stdout_fd || child->stderr_fd) {
      const auto ready = localenv::WaitPipes(*child, -1, 50);
      if (!ready) break;
      if (ready->out && !localenv::ReadReady(child->stdout_fd.get(), 1 << 16, out)) {
        child->stdout_fd.Reset();
      }
      if (ready->err && !localenv::ReadReady(child->stderr_fd.get(), 1 << 16, err)) {
        child->stderr_fd.Reset();
      }
    }
    (void)localenv::Reap(child->pid);
    size_t split = out.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
      split = out.find("\n\n");
      skip = 2;
    }
    if (split == std::string::npos) return fakegateway::Response::Error(500, err);
    fakegateway::Response resp;
    std::string head = out.substr(0, split);
    size_t at = 0;
    while (at < head.size()) {
      size_t nl = head.find('\n', at);
      if (nl == std::string::npos) nl = head.size();
      std::string line = head.substr(at, nl - at);
      at = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (key == "Status") {
        resp.status = std::atoi(value.c_str());
      } else {
        resp.headers.emplace_back(key, value);
      }
    }
    resp.chunks = {{out.substr(split + skip), {}}};
    return resp;
  }

  std::string root_;
  std::string ca_file_;
  std::atomic<int> bodies_{0};
  std::atomic<bool> stall_{false};
  std::mutex mu_;  // guards stalled_
  std::condition_variable stalled_cv_;
  bool stalled_ = false;
  fakegateway::FakeGateway gw_;  // last: stopped first
};

// The bytes of a /proc file, read with plain reads: a process that ends
// while it is read fails the read (ESRCH), which a stream reports by
// throwing. "" when it cannot be read.
inline std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0 ? out : "";
}

// Whether a live (not zombie) process has `needle` in its command line.
inline bool ProcessMentions(const std::string& needle) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string dir = it->path().string();
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcFile(dir + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (ReadProcFile(dir + "/cmdline").find(needle) != std::string::npos) return true;
  }
  return false;
}

// Whether every live process with `needle` in its command line is gone
// within a few seconds. A group killed with SIGKILL ends as soon as the
// kernel runs each of its processes once more, which a loaded machine may
// take a moment to do; one that was never killed stays.
inline bool ProcessMentionsGoneSoon(const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ProcessMentions(needle)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zedod::cli::pluginio::testing
