// The sandbox service: the one object per process through which the rest of
// the program uses the command sandbox. It keeps its own copy of the
// `sandbox` settings section, turns it into the runtime configuration, owns
// the sandbox manager, and answers for each shell command of the Bash tool:
// will it run sandboxed and if not why (PlanCommand), what actually runs
// (WrapCommand), and what to append to its error output (AnnotateStderr).
// Hosts on neither domain list become permission questions to the checker it
// was given; settings changes apply at run time (UpdateSettings).
//
// Created by the headless run (and the interactive application) at start-up;
// read by the sandbox shell (shell.h) from the Bash tool's command threads.
// THREAD-SAFETY: every method may be called from any thread. Planning,
// wrapping, annotation and the status share the lock; UpdateSettings and
// Close hold it alone for their whole run. The network question runs on the
// proxies' connection threads and takes no lock of the service, so it may
// wait for an answer while settings change.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/sandbox.h"
#include "permission/permission.h"
#include "sandbox/manager.h"
#include "tool/permission_request.h"

namespace zedod::cli::sandboxio {

// The platform this build confines commands on.
inline constexpr std::string_view kPlatform = "linux";

inline constexpr std::string_view kBypassDisabled = "dangerouslyDisableSandbox";
inline constexpr std::string_view kBypassExcluded = "excludedCommand";
inline constexpr std::string_view kBypassFallback = "sandboxUnavailableFallback";

// The usage label of the Bash tool's commands.
inline constexpr std::string_view kSourceBashTool = "bash_tool";

struct CommandRequest {
  std::string command;
  bool disable_sandbox = false;  // the caller asks to run outside the sandbox
  std::string source;            // who asks; no decision depends on it
};

// What runs for one command.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // nullopt: the process environment
  bool sandboxed = false;
  // Run once after the command ended; its text is a note for the command's
  // error output.
  std::function<base::Result<std::string>(const base::Context&)> cleanup;
  sandbox::RunMark mark;  // the run to annotate
};

// The plain command: "bash -c <command>".
Command PlainCommand(std::string_view command);

struct Status {
  bool enabled = false;
  bool active = false;
  std::string platform = std::string(kPlatform);
  std::string unavailable_reason;
  sandbox::LogMonitorStatus log_monitor;
};

struct ServiceOptions {
  std::shared_ptr<permission::Checker> network_checker;
  sandbox::ManagerOptions manager;
};
using ServiceOption = std::function<void(ServiceOptions&)>;
// Who is asked about destinations on neither domain list.
ServiceOption WithNetworkPermissionChecker(std::shared_ptr<permission::Checker> checker);
// The manager's view of the process (tests).
ServiceOption WithManagerOptions(sandbox::ManagerOptions options);

// The permission request of the `n`th network question, about host:port.
permission::Request NetworkRequest(uint64_t n, const std::string& host, int64_t port);

class Service {
 public:
  // A service for `settings` (copied) and `cwd`. Fatal errors (an invalid
  // configuration, or any start failure while failIfUnavailable is set) are
  // returned as the manager gave them; others become the unavailable reason.
  static base::Result<std::shared_ptr<Service>> New(
      const base::Context& ctx, const std::optional<config::SandboxSettings>& settings,
      std::string cwd, const std::vector<ServiceOption>& options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  tool::SandboxExecutionPlan PlanCommand(const CommandRequest& request) const;
  base::Result<Command> WrapCommand(const base::Context& ctx, const CommandRequest& request);
  std::string AnnotateStderr(const std::string& command, const std::string& stderr_text,
                             const sandbox::RunMark& mark) const;
  base::Status UpdateSettings(const base::Context& ctx,
                              const std::optional<config::SandboxSettings>& settings);
  // What this session's commands may read in the program's data folder,
  // hidden from them otherwise: its background tasks' output folder.
  void SetSessionReadable(std::vector<std::string> paths);
  Status GetStatus() const;
  // The warning for an enabled sandbox that is not in force, saying what
  // happens to commands (they run unconfined, or are refused when
  // failIfUnavailable is set); empty when there is nothing to warn about.
  std::string StartupNotice() const;
  // A copy of the settings in force.
  std::optional<config::SandboxSettings> EffectiveConfig() const;
  // Whether commands can be confined here, whatever the state.
  static sandbox::DependencyCheck CheckDependencies(const std::string& cwd);
  // Stops the manager; the last call on a service.
  base::Status Close(const base::Context& ctx);

 private:
  explicit Service(ServiceOptions options);
  tool::SandboxExecutionPlan PlanLocked(const CommandRequest& request) const;
  sandbox::AskCallback AskCallback() const;
  // Initialises the manager for the settings in force; an error only when
  // fatal (the reason is set otherwise).
  base::Status StartLocked(const base::Context& ctx);
  // Replaces the settings in force and what the network question reads of
  // them.
  void SetSettingsLocked(const std::optional<config::SandboxSettings>& settings);

  const std::shared_ptr<permission::Checker> checker_;
  const std::shared_ptr<std::atomic<uint64_t>> request_seq_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  const sandbox::ManagerOptions manager_options_;
  // Whether the settings in force name allowed domains; read by the network
  // question without the lock.
  const std::shared_ptr<std::atomic<bool>> allow_list_binds_ =
      std::make_shared<std::atomic<bool>>(false);

  mutable std::shared_mutex mu_;  // guards every field below
  std::optional<config::SandboxSettings> settings_;
  std::string cwd_;
  std::vector<std::string> session_readable_;
  std::unique_ptr<sandbox::Manager> manager_;
  bool active_ = false;
  std::string unavailable_reason_;
};

// Whether `command` runs outside the sandbox by the `excludedCommands`
// patterns: every part a match or a harmless builtin, and one part a match.
bool IsExcludedCommand(const std::optional<config::SandboxSettings>& settings,
                       std::string_view command);
// A shell-style glob over the whole text ("*" and "?" never match "/"); a
// malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace zedod::cli::sandboxio
