/*
 * Decides for each shell command whether it runs inside the sandbox, runs plainly or is refused,
 * and builds the program and arguments to start. New and UpdateSettings apply the settings and
 * start, reconfigure or reset the sandbox manager under the exclusive lock. They leave the outcome
 * in settings_, active_ and unavailable_reason_, which planning, wrapping and status calls read
 * under the shared lock. A wrapped command carries a mark and a cleanup function that belong to
 * that one run; the mark is also what AnnotateStderr takes. Methods ending in Locked expect the
 * caller to hold mu_ already.
 */
#include "cli/sandboxio/service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "platform/os/confined_read.h"
#include "sandbox/config.h"
#include "sandbox/hidden_paths.h"
#include "sandbox/validate.h"

namespace zedod::cli::sandboxio {

namespace {

bool Enabled(const std::optional<config::SandboxSettings>& s) {
  return s && s->enabled.value_or(false);
}

bool PlatformAllowed(const config::SandboxSettings& s) {
  // A missing or empty list allows every platform; otherwise names are compared ignoring ASCII
  // case.
  if (!s.enabled_platforms || s.enabled_platforms->empty()) return true;
  for (const std::string& p : *s.enabled_platforms) {
    if (base::EqualFoldASCII(p, kPlatform)) return true;
  }
  return false;
}

std::string PlatformReason() { return fmt::format("sandbox disabled for platform: {}", kPlatform); }

// Whether the settings name domains commands may reach: then a host on
// neither list is refused unless a person allows it.
bool NamesAllowedDomains(const std::optional<config::SandboxSettings>& s) {
  return s && s->network && s->network->allowed_domains && !s->network->allowed_domains->empty();
}

// An invalid configuration is fatal whatever the settings say. Other start failures are fatal only
// with fail_if_unavailable; without it, commands fall back to running plainly.
bool FailsFatally(const std::optional<config::SandboxSettings>& s, const base::Error& err) {
  return base::Is(err, sandbox::kErrInvalidConfig) || (s && s->fail_if_unavailable.value_or(false));
}

}  // namespace

// The whole text is one argument after "-c", so bash does the parsing and no quoting is needed
// here.
Command PlainCommand(std::string_view command) {
  Command c;
  c.program = "bash";
  c.args = {"-c", std::string(command)};
  return c;
}

ServiceOption WithNetworkPermissionChecker(std::shared_ptr<permission::Checker> checker) {
  return [checker = std::move(checker)](ServiceOptions& o) { o.network_checker = checker; };
}

ServiceOption WithManagerOptions(sandbox::ManagerOptions options) {
  return [options = std::move(options)](ServiceOptions& o) { o.manager = options; };
}

// The request goes out under the WebFetch tool name with the host as "domain"; the
// "sandbox_network" flag is what tells it apart from a real fetch.
permission::Request NetworkRequest(uint64_t n, const std::string& host, int64_t port) {
  permission::Request r;
  r.id = fmt::format("sandbox-network-{}", n);
  r.tool_name = "WebFetch";
  r.description = fmt::format("Sandbox network access to {}:{}", host, port);
  r.prompt_reason =
      "A sandboxed command attempted to access a domain that is not in "
      "sandbox.network.allowedDomains. Allowing it will update the current sandbox policy "
      "according to the option you choose.";
  r.params["domain"] = base::json::Json(host);
  r.params["port"] = base::json::Json(port);
  r.params["sandbox_network"] = base::json::Json(true);
  return r;
}

Service::Service(ServiceOptions options)
    : checker_(std::move(options.network_checker)), manager_options_(std::move(options.manager)) {}

Service::~Service() {
  std::unique_lock lock(mu_);
  if (manager_) (void)manager_->Reset();
}

base::Result<std::shared_ptr<Service>> Service::New(
    const base::Context& ctx, const std::optional<config::SandboxSettings>& settings,
    std::string cwd, const std::vector<ServiceOption>& options) {
  ServiceOptions opts;
  // Options run in order, so a later one replaces what an earlier one set.
  for (const ServiceOption& o : options) o(opts);
  std::shared_ptr<Service> s(new Service(std::move(opts)));
  // Declared after `s`, so on a failed return the lock is released before `s` is destroyed. The
  // destructor takes mu_ again and would otherwise lock it twice.
  std::unique_lock lock(s->mu_);
  // Must come before SetSettingsLocked, which builds the hidden paths from cwd_.
  s->cwd_ = std::move(cwd);
  s->SetSettingsLocked(settings);
  // Created even when the sandbox is disabled, so a later UpdateSettings has a manager to start.
  s->manager_ = std::make_unique<sandbox::Manager>(s->manager_options_);
  if (!Enabled(s->settings_)) return s;
  if (!PlatformAllowed(*s->settings_)) {
    s->unavailable_reason_ = PlatformReason();
    return s;
  }
  if (auto st = s->StartLocked(ctx); !st) {
    // Nothing runs after a fatal error; the manager holds nothing more.
    return base::Fail(st.error());
  }
  return s;
}

// Without a checker there is no callback. The lambda captures the checker, the counter and the
// flag instead of `this`, so answering a question takes no mu_. The flag is reached through a
// pointer, so a settings change also affects callbacks handed out earlier.
sandbox::AskCallback Service::AskCallback() const {
  if (!checker_) return nullptr;
  return [checker = checker_, seq = request_seq_, binds = allow_list_binds_](
             const base::Context& ctx, const std::string& host, int64_t port) {
    if (ctx.Err()) return false;
    const uint64_t n = seq->fetch_add(1) + 1;
    const permission::Request request = NetworkRequest(n, host, port);
    // A named allow list binds in every mode: only a person may add to it.
    auto allowed =
        binds->load() ? checker->CheckByPerson(ctx, request) : checker->Check(ctx, request);
    // An error from the checker counts as a refusal.
    return allowed.has_value() && *allowed;
  };
}

// Needs mu_ held exclusively. Ok does not mean the sandbox runs: a non-fatal failure also returns
// Ok, with active_ false and the reason recorded. A fatal failure returns before touching either
// field.
base::Status Service::StartLocked(const base::Context& ctx) {
  auto st = manager_->Initialize(ctx, sandbox::ConfigFromSettings(*settings_), cwd_, AskCallback());
  if (st) {
    active_ = true;
    unavailable_reason_.clear();
    return base::Ok();
  }
  if (FailsFatally(settings_, st.error())) return st;
  active_ = false;
  unavailable_reason_ = st.error().What();
  return base::Ok();
}

// Needs mu_ held exclusively. settings_ is assigned first because the allow-list flag and the
// hidden paths are derived from it, and the three must change together. Rolling back therefore
// means calling this again with the old settings.
void Service::SetSettingsLocked(const std::optional<config::SandboxSettings>& settings) {
  settings_ = settings;
  allow_list_binds_->store(NamesAllowedDomains(settings_));
  // No file shown to the model through a link (an instruction file, a
  // definition) may be one the sandbox hides from commands.
  auto hidden = std::make_shared<const sandbox::HiddenPaths>(
      settings_ ? sandbox::ConfigFromSettings(*settings_) : sandbox::Config{}, cwd_,
      manager_options_.host);
  // The check owns its own constant snapshot of the hidden paths, so it can run without mu_ and
  // without this object.
  platform::os::SetLinkTargetCheck([hidden](std::string_view real) { return hidden->Hides(real); });
}

std::string Service::StartupNotice() const {
  std::shared_lock lock(mu_);
  if (!Enabled(settings_) || active_ || unavailable_reason_.empty()) return {};
  if (settings_->fail_if_unavailable.value_or(false)) {
    return fmt::format("Warning: sandbox unavailable; commands will be refused: {}\n",
                       unavailable_reason_);
  }
  return fmt::format("Warning: sandbox unavailable; running commands without sandbox: {}\n",
                     unavailable_reason_);
}

tool::SandboxExecutionPlan Service::PlanCommand(const CommandRequest& request) const {
  std::shared_lock lock(mu_);
  return PlanLocked(request);
}

// The order of the checks sets the precedence: sandbox disabled, bypass asked for by the request,
// excluded command, active sandbox, then the unavailable case. A bypass is only recorded here;
// WrapCommand decides whether the settings permit it.
tool::SandboxExecutionPlan Service::PlanLocked(const CommandRequest& request) const {
  tool::SandboxExecutionPlan p;
  p.allow_unsandboxed_commands =
      settings_ ? settings_->allow_unsandboxed_commands.value_or(true) : true;
  p.auto_allow_bash_if_sandboxed =
      settings_ ? settings_->auto_allow_bash_if_sandboxed.value_or(true) : true;
  p.active = active_;
  if (!Enabled(settings_)) {
    p.will_run_unsandboxed = true;
    return p;
  }
  p.enabled = true;
  if (request.disable_sandbox) {
    p.will_run_unsandboxed = true;
    p.bypass_reason = std::string(kBypassDisabled);
    return p;
  }
  if (IsExcludedCommand(settings_, request.command)) {
    p.will_run_unsandboxed = true;
    p.bypass_reason = std::string(kBypassExcluded);
    return p;
  }
  if (active_ && manager_) {
    p.will_sandbox = true;
    p.network_isolated = manager_->NetworkIsolated();
    return p;
  }
  p.unavailable_reason = unavailable_reason_;
  // Leaves both will_sandbox and will_run_unsandboxed false, which means the command will be
  // refused.
  if (settings_->fail_if_unavailable.value_or(false)) return p;
  p.will_run_unsandboxed = true;
  p.bypass_reason = std::string(kBypassFallback);
  return p;
}

base::Result<Command> Service::WrapCommand(const base::Context& ctx,
                                           const CommandRequest& request) {
  std::shared_lock lock(mu_);
  // PlanLocked rather than PlanCommand, because locking mu_ a second time on the same thread is
  // not allowed. Holding one lock also keeps the settings from changing between planning and
  // wrapping.
  const tool::SandboxExecutionPlan plan = PlanLocked(request);
  if (!plan.enabled) return PlainCommand(request.command);
  // allow_unsandboxed_commands governs only these two bypasses. The fallback for an unavailable
  // sandbox is governed by fail_if_unavailable further down.
  if (plan.bypass_reason == kBypassExcluded || plan.bypass_reason == kBypassDisabled) {
    if (!plan.allow_unsandboxed_commands) {
      return base::Fail(
          base::Error("sandbox bypass requested but allowUnsandboxedCommands is false"));
    }
    return PlainCommand(request.command);
  }
  if (plan.will_sandbox) {
    auto wrapped = manager_->Wrap(ctx, request.command);
    // A failed wrap fails the command; it does not drop back to a plain run.
    if (!wrapped) return base::Fail(wrapped.error());
    Command c;
    c.program = std::move(wrapped->command.program);
    c.args = std::move(wrapped->command.args);
    c.env = std::move(wrapped->command.env);
    c.sandboxed = wrapped->sandboxed;
    c.mark = wrapped->mark;
    if (wrapped->sandboxed) {
      // The manager outlives every command: Close resets it but keeps it.
      sandbox::Manager* manager = manager_.get();
      c.cleanup = [manager, mark = c.mark](const base::Context& cctx) {
        return manager->CleanupAfterCommand(cctx, mark);
      };
    }
    return c;
  }
  // Reached when the sandbox is enabled but not active and no bypass applied.
  if (settings_->fail_if_unavailable.value_or(false)) {
    if (unavailable_reason_.empty()) return base::Fail(base::Error("sandbox unavailable"));
    return base::Fail(base::Errorf("sandbox unavailable: {}", unavailable_reason_));
  }
  return PlainCommand(request.command);
}

std::string Service::AnnotateStderr(const std::string& command, const std::string& stderr_text,
                                    const sandbox::RunMark& mark) const {
  std::shared_lock lock(mu_);
  if (!manager_ || !active_) return stderr_text;
  return manager_->AnnotateStderrWithSandboxFailures(command, stderr_text, mark);
}

base::Status Service::UpdateSettings(const base::Context& ctx,
                                     const std::optional<config::SandboxSettings>& settings) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::unique_lock lock(mu_);
  // Equal settings do nothing, so repeating them does not retry a sandbox that failed to start.
  if (settings == settings_) return base::Ok();
  if (!Enabled(settings)) {
    SetSettingsLocked(settings);
    unavailable_reason_.clear();
    active_ = false;
    // The new settings are already in force here, so an error reports only that the reset failed.
    if (manager_) return manager_->Reset();
    return base::Ok();
  }
  if (!PlatformAllowed(*settings)) {
    SetSettingsLocked(settings);
    unavailable_reason_ = PlatformReason();
    active_ = false;
    if (manager_) (void)manager_->Reset();
    return base::Ok();
  }
  // Kept for the two failure paths below, which restore the settings together with the flag and
  // link check derived from them.
  std::optional<config::SandboxSettings> old = settings_;
  SetSettingsLocked(settings);
  if (!manager_) {
    manager_ = std::make_unique<sandbox::Manager>(manager_options_);
    // A new manager knows nothing of paths set earlier, so the saved list is handed over before it
    // starts.
    manager_->SetSessionReadable(session_readable_);
  }
  if (active_) {
    // A running sandbox is reconfigured in place. If that fails, active_ stays true and the old
    // settings return.
    if (auto st = manager_->UpdateConfig(sandbox::ConfigFromSettings(*settings_)); !st) {
      SetSettingsLocked(old);
      return st;
    }
    unavailable_reason_.clear();
    return base::Ok();
  }
  // Only a fatal failure brings the old settings back. After a non-fatal one the new settings
  // stay, with the reason recorded.
  if (auto st = StartLocked(ctx); !st) {
    SetSettingsLocked(old);
    return st;
  }
  return base::Ok();
}

void Service::SetSessionReadable(std::vector<std::string> paths) {
  std::unique_lock lock(mu_);
  // A copy is kept before the move so that UpdateSettings can pass it to a manager created later.
  session_readable_ = paths;
  if (manager_) manager_->SetSessionReadable(std::move(paths));
}

Status Service::GetStatus() const {
  std::shared_lock lock(mu_);
  Status s;
  s.enabled = Enabled(settings_);
  s.active = active_;
  s.unavailable_reason = unavailable_reason_;
  if (manager_) s.log_monitor = manager_->GetLogMonitorStatus();
  return s;
}

std::optional<config::SandboxSettings> Service::EffectiveConfig() const {
  std::shared_lock lock(mu_);
  return settings_;
}

sandbox::DependencyCheck Service::CheckDependencies(const std::string& cwd) {
  const char* path = std::getenv("PATH");
  // An unset PATH is checked as an empty one, since a null pointer could not become a string.
  return sandbox::CheckDependencies(path ? path : "", cwd);
}

base::Status Service::Close(const base::Context& ctx) {
  // A context that has already ended returns its error before anything is reset.
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::unique_lock lock(mu_);
  if (!manager_) return base::Ok();
  return manager_->Reset();
}

}  // namespace zedod::cli::sandboxio
