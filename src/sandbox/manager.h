// The running command sandbox of one process: the configuration in force,
// the working folder, the filtering HTTP and SOCKS5 proxies with their domain
// filter and parent proxy, and the store of refusals. It wraps each command
// of the Bash tool into the program line that confines it (bwrap on Linux,
// the system sandbox tool when the platform value says "darwin"), gives each
// wrapped command a pair of proxy sockets of its own so that a refused
// destination is recorded against that command, counts the running commands
// and, after the last of them, deals with a bare repository they left in the
// working folder. The placeholders commands mount where protected paths do
// not exist outlive their command for a short grace: a command that starts
// meanwhile uses them as they are, and a thread of the manager removes them
// once no command has run for that long (at the latest at Reset).
//
// Owned by the sandbox service (cli/sandboxio), which calls Initialize,
// UpdateConfig and Reset under its own write lock and Wrap, the clean-up and
// the annotation from the Bash tool's command threads.
// THREAD-SAFETY: every method may be called from any thread. Lock order: mu_,
// then cleanup_mu_; refusal_mu_ is taken alone (the proxies' connection
// threads take it, and they are joined while mu_ is held). The placeholder
// thread takes only cleanup_mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/config.h"
#include "sandbox/domain_filter.h"
#include "sandbox/http_proxy.h"
#include "sandbox/linux_wrap.h"
#include "sandbox/name_guard.h"
#include "sandbox/parent_proxy.h"
#include "sandbox/paths.h"
#include "sandbox/socks_proxy.h"
#include "sandbox/validate.h"
#include "sandbox/violations.h"

namespace zedod::sandbox {

struct LogMonitorStatus {
  bool requested = false;
  bool running = false;
  std::string last_error;
  std::string reason;
  friend bool operator==(const LogMonitorStatus&, const LogMonitorStatus&) = default;
};

// Why no violation log is followed here.
inline constexpr std::string_view kNoViolationLogReason =
    "no system violation log on linux (network refusals are reported by the sandbox's proxies)";

// What the manager takes from the process, replaceable in tests.
struct ManagerOptions {
  // Paths and the platform value the wrap step dispatches on.
  HostPaths host = HostPaths::Current();
  // The executable search path for bwrap; nullopt: $PATH.
  std::optional<std::string> path_env;
  // The exec helper program; empty: "zedod-sandbox-exec" in the folder of
  // this program's physical path (/proc/self/exe, resolved once).
  std::vector<std::string> helper;
  // Whether commands can be confined here; empty: CheckDependencies with
  // `path_env`. Given the working folder.
  std::function<DependencyCheck(const std::string& cwd)> check_dependencies;
  // Further options of both proxies (tests: a dialer).
  std::vector<ProxyOption> proxy_options;
  // How long the placeholders commands leave stay after the last command
  // ended, for the next command to use: commands in a row then neither make
  // nor remove them, and no command waits for their removal.
  std::chrono::milliseconds placeholder_grace{250};
};

// One wrapped command: what to run, whether it is confined, and the run it
// is registered as (cleaned up and annotated by it).
struct ManagedCommand {
  WrappedCommand command;
  bool sandboxed = false;
  RunMark mark;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  // Reset.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Validates `config`, checks that commands can be confined, then replaces
  // whatever runs with a new filter (with `ask` for hosts on neither list),
  // proxies when the configuration limits the network, and a new store.
  base::Status Initialize(const base::Context& ctx, const Config& config, std::string cwd,
                          AskCallback ask);
  // Disabled: "bash -c <command>" with the process environment. Enabled: the
  // confined command line, registered as a running command.
  base::Result<ManagedCommand> Wrap(const base::Context& ctx, const std::string& command);
  // Applies a changed configuration, rebuilding the proxies only when the
  // network limits or the proxy ports call for it.
  base::Status UpdateConfig(const Config& config);
  // Stops the proxies and disables the manager; pending clean-up happens now.
  base::Status Reset();
  // Once after each sandboxed command ends. What the command made under a
  // protected name below the folders it could write is removed, and the
  // result is then an error that says what. After the last running one, a
  // bare repository its commands made of the working folder is moved aside;
  // the returned text says where (empty when nothing moved).
  base::Result<std::string> CleanupAfterCommand(const base::Context& ctx, const RunMark& mark);

  // What this session's commands may read in the program's data folder,
  // which is hidden from them otherwise (its background tasks' output).
  void SetSessionReadable(std::vector<std::string> paths);

  bool IsEnabled() const;
  // Enabled and commands are pointed at proxy ports.
  bool NetworkIsolated() const;
  // The ports commands are pointed at now; nullopt when none.
  std::optional<ProxyPorts> Ports() const;
  std::shared_ptr<ViolationStore> GetViolationStore() const;
  LogMonitorStatus GetLogMonitorStatus() const;
  // `stderr_text` with the refusals recorded for the run appended.
  std::string AnnotateStderrWithSandboxFailures(const std::string& command,
                                                const std::string& stderr_text,
                                                const RunMark& mark) const;
  // Running sandboxed commands (for tests and the status).
  int ActiveCommands() const;

 private:
  struct Plumbing {
    std::shared_ptr<DomainFilter> filter;
    std::unique_ptr<HTTPProxy> http;
    std::unique_ptr<SOCKSProxy> socks;
  };
  // A wrapped command's own proxy sockets.
  struct RunSockets {
    std::string http;
    std::string socks;
  };
  // What a running command holds until its clean-up.
  struct Run {
    RunSockets sockets;
    std::vector<std::string> placeholders;  // the placeholders its mounts use
    NameSnapshot names;                     // protected names before it started
  };

  base::Result<Plumbing> BuildPlumbing(const Config& config,
                                       const std::optional<ResolvedParentProxy>& parent,
                                       AskCallback ask);
  std::optional<ProxyPorts> PortsLocked() const;
  bool NeedsRebuildLocked(const Config& next) const;
  base::Status CloseLocked();
  base::Result<RunSockets> OpenRunSocketsLocked(uint64_t run, const std::string& command);
  void CloseRunSockets(const RunSockets& sockets);
  void OnRefused(const std::string& listener, const std::string& host, int64_t port);
  // The run's end: its sockets closed, its placeholders marked, the count
  // of running commands lowered. Takes cleanup_mu_.
  base::Result<std::string> EndRun(const RunMark& mark);
  // Under cleanup_mu_. `all`: every placeholder goes now, else they are
  // left to the placeholder thread.
  base::Result<std::string> ScrubPendingLocked(bool all);
  void PinCommondirsLocked();
  // Writes the pinned file when nothing is there.
  void PinLocked(const PinnedFile& pin);
  void RemoveLeftoversLocked(bool all);
  void RemovePlaceholderLocked(const std::string& path);
  // The placeholder thread's loop.
  void RemovePlaceholdersWhenIdle(std::stop_token stop);

  const ManagerOptions options_;

  mutable std::shared_mutex mu_;  // guards every field down to store_
  Config cfg_;
  std::string cwd_;
  std::vector<std::string> session_readable_;
  Plumbing net_;
  AskCallback ask_;
  std::optional<ResolvedParentProxy> parent_;
  LinuxLauncher launcher_;
  std::string sockets_root_;  // the folder of the runs' proxy sockets; empty without proxies
  std::shared_ptr<ViolationStore> store_ = std::make_shared<ViolationStore>();
  bool enabled_ = false;

  // guards active_, idle_since_, pending_, placeholders_, pinned_, runs_
  mutable std::mutex cleanup_mu_;
  int active_ = 0;
  std::chrono::steady_clock::time_point idle_since_;  // when the last command ended
  std::set<std::string> pending_;  // bare-repository entries missing at wrap time
  // The mount points made for absent protected paths, each with its mark
  // once a command using it ended (none yet: removed when still empty).
  std::map<std::string, std::optional<PlaceholderMark>> placeholders_;
  // Git files written before commands, with what was written.
  std::map<std::string, std::string_view> pinned_;
  std::map<uint64_t, Run> runs_;
  std::condition_variable_any placeholders_cv_;  // a command started or ended

  mutable std::mutex refusal_mu_;  // guards listener_runs_, refusal_store_
  struct ListenerRun {
    uint64_t run = 0;
    std::string command;
  };
  std::map<std::string, ListenerRun> listener_runs_;  // socket path → its run
  std::shared_ptr<ViolationStore> refusal_store_;

  std::atomic<uint64_t> next_run_{0};
  // The working folder's protected entries between commands; locks itself.
  const std::unique_ptr<TreeIndex> tree_index_ = std::make_unique<TreeIndex>();
  // The secrets in the program's own folder in the home, the same way.
  const std::unique_ptr<TreeIndex> secrets_index_ = std::make_unique<TreeIndex>();
  // The protected names below the writable folders, the same way.
  const std::unique_ptr<TreeIndex> name_index_ = std::make_unique<TreeIndex>();
  // Removes the placeholders when idle; started with the first of them
  // (under cleanup_mu_). Last, so that it stops before what it uses goes.
  std::jthread placeholder_thread_;
};

}  // namespace zedod::sandbox
