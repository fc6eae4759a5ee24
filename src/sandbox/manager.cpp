/*
 * Wraps shell commands so that they run inside a sandbox, and clears away what each one leaves
 * behind. Initialize checks the configuration and launcher and starts the filtering proxies; Wrap
 * then turns a command into one to launch plus a mark, and the caller hands that mark to
 * CleanupAfterCommand once the command has ended. The configuration and the proxies are guarded by
 * mu_, held shared while wrapping or cleaning up and exclusively while they are replaced. The
 * count of running commands, the placeholders, pins and pending entries belong to cleanup_mu_, and
 * what proxy threads need belongs to refusal_mu_. Locks are taken in that order.
 */
#include "sandbox/manager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/path.h"
#include "sandbox/exec_helper.h"
#include "sandbox/linux_guard.h"
#include "sandbox/name_guard.h"
#include "sandbox/protected_paths.h"
#include "sandbox/seatbelt.h"

extern char** environ;

namespace zedod::sandbox {

namespace {

namespace fs = std::filesystem;

// The exec helper beside this program's physical path, read once: found
// from the executable itself, not from a link to it that the sandbox might
// not show.
const std::string& HelperBesideSelf() {
  // A failed read of the link is kept as an empty path, which Initialize then reports as a helper
  // that was not found, since access() on it fails.
  static const std::string path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (p.parent_path() / kExecHelperName).string();
  }();
  return path;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Makes an unset list and an empty one look alike to the filter. Whether the network is limited at
// all must therefore be decided before, by LimitsNetwork on the configuration itself.
std::vector<std::string> OrEmpty(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

// Uses lstat, so a symbolic link to a regular file does not count as one; IsDir treats links to
// folders the same way.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

// A destructor cannot report an error, so the status of Reset is dropped. The thread that removes
// placeholders is a jthread, which is asked to stop and joined when the member is destroyed.
Manager::~Manager() { (void)Reset(); }

// Builds into a local value and leaves net_ alone, so a caller can start the new proxies before
// giving up the old ones. The refusal observer holds a plain pointer to this manager, which must
// outlive the proxies.
base::Result<Manager::Plumbing> Manager::BuildPlumbing(
    const Config& config, const std::optional<ResolvedParentProxy>& parent, AskCallback ask) {
  Plumbing p;
  // No filter at all stands for an unlimited network; NeedsRebuildLocked relies on this.
  if (!LimitsNetwork(config)) return p;
  p.filter = std::make_shared<DomainFilter>();
  p.filter->Update(OrEmpty(config.network.allowed_domains), OrEmpty(config.network.denied_domains),
                   std::move(ask));
  std::vector<ProxyOption> opts = {
      WithParentProxy(parent),
      WithRefusalObserver([this](const std::string& listener, const std::string& host,
                                 int64_t port) { OnRefused(listener, host, port); })};
  opts.insert(opts.end(), options_.proxy_options.begin(), options_.proxy_options.end());
  // Port 0 asks for a proxy of our own. Any other port names one that already listens, so nothing
  // is started for it and PortsLocked hands out the configured number.
  if (config.network.http_proxy_port == 0) {
    auto http = HTTPProxy::Start(p.filter, opts);
    if (!http) return base::Fail(http.error());
    p.http = std::move(*http);
  }
  if (config.network.socks_proxy_port == 0) {
    auto socks = SOCKSProxy::Start(p.filter, opts);
    if (!socks) {
      if (p.http) (void)p.http->Close();
      return base::Fail(socks.error());
    }
    p.socks = std::move(*socks);
  }
  return p;
}

// Everything up to the lock can fail without touching a sandbox that is already set up. After
// CloseLocked the manager is disabled, and it stays so when a later step fails, because enabled_
// is set last.
base::Status Manager::Initialize(const base::Context& ctx, const Config& config, std::string cwd,
                                 AskCallback ask) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto st = Validate(config); !st) return st;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = fs::current_path(ec).string();
  }
  const bool linux_wrap = options_.host.platform == Platform::kLinux;
  std::string path_env;
  if (options_.path_env) {
    path_env = *options_.path_env;
  } else if (const char* p = std::getenv("PATH")) {
    path_env = p;
  }
  LinuxLauncher launcher;
  if (linux_wrap) {
    const DependencyCheck check = options_.check_dependencies ? options_.check_dependencies(cwd)
                                                              : CheckDependencies(path_env, cwd);
    if (!check.errors.empty()) {
      return base::Fail(MakeDependencyError(
          DependencyError{.tool = "bwrap", .errors = check.errors, .warnings = check.warnings}));
    }
    launcher.bwrap = FindBwrap(path_env, cwd);
    // Reached when the check reports no error yet the search finds nothing, as can happen with a
    // check supplied through the options. The bare name is then left for the launch to resolve.
    if (launcher.bwrap.empty()) launcher.bwrap = "bwrap";
    launcher.helper = options_.helper;
    if (launcher.helper.empty()) launcher.helper = {HelperBesideSelf()};
    if (::access(launcher.helper.front().c_str(), X_OK) != 0) {
      return base::Fail(MakeDependencyError(DependencyError{
          .tool = std::string(kExecHelperName),
          .errors = {std::string(kExecHelperName) + " not found beside zedod: " +
                     launcher.helper.front()}}));
    }
  }
  auto parent = ResolveParentProxy(config.network.parent_proxy, std::nullopt);

  std::unique_lock lock(mu_);
  (void)CloseLocked();
  // Set only after CloseLocked, whose cleanup still has to look in the previous working folder.
  cwd_ = std::move(cwd);
  // The callback is passed as a copy, because it is also kept in ask_ for UpdateConfig to build
  // new proxies with.
  auto net = BuildPlumbing(config, parent, ask);
  if (!net) return base::Fail(net.error());
  std::string sockets_root;
  // Only proxies of our own listen on Unix sockets. With configured ports alone the folder name
  // stays empty, and OpenRunSocketsLocked then opens nothing.
  if (linux_wrap && (net->http || net->socks)) {
    const std::string base = options_.host.tmpdir.empty() ? "/tmp" : options_.host.tmpdir;
    std::string tmpl = base::path::Join(base, "zedod-proxy-XXXXXX");
    // mkdtemp fills in the XXXXXX within the string itself and makes a folder only this user can
    // enter. The proxies already run at this point, so a failure has to close them, and errno is
    // saved first because closing may change it.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      const int err = errno;
      if (net->http) (void)net->http->Close();
      if (net->socks) (void)net->socks->Close();
      return base::Fail(
          base::Errorf("sandbox: create proxy socket folder in {}: {}", base, std::strerror(err)));
    }
    sockets_root = tmpl;
  }
  net_ = std::move(*net);
  sockets_root_ = std::move(sockets_root);
  cfg_ = config;
  ask_ = std::move(ask);
  parent_ = std::move(parent);
  launcher_ = std::move(launcher);
  store_ = std::make_shared<ViolationStore>(100);
  {
    // A second pointer to the same store, under the lock that OnRefused may take; store_ itself is
    // guarded by mu_, which proxy threads must not wait for.
    std::lock_guard refusals(refusal_mu_);
    refusal_store_ = store_;
  }
  enabled_ = true;
  return base::Ok();
}

// A configured port wins over that of our own proxy. With http_proxy_port 3128 and our own SOCKS
// proxy on 40000 the result is 3128 and 40000; when both stay 0 there is no value, which
// NetworkIsolated reads as not isolated.
std::optional<ProxyPorts> Manager::PortsLocked() const {
  ProxyPorts p;
  if (cfg_.network.http_proxy_port > 0) {
    p.http = static_cast<int>(cfg_.network.http_proxy_port);
  } else if (net_.http) {
    p.http = net_.http->Port();
  }
  if (cfg_.network.socks_proxy_port > 0) {
    p.socks = static_cast<int>(cfg_.network.socks_proxy_port);
  } else if (net_.socks) {
    p.socks = net_.socks->Port();
  }
  if (p.http == 0 && p.socks == 0) return std::nullopt;
  return p;
}

// Gives a run its own socket on each of our proxies, so that a refusal can be traced to the
// command by the socket it came in on. Run 7 gets "7.http.sock" and "7.socks.sock" in the shared
// folder.
base::Result<Manager::RunSockets> Manager::OpenRunSocketsLocked(uint64_t run,
                                                                const std::string& command) {
  RunSockets s;
  if (sockets_root_.empty()) return s;
  // Named by the run in the one folder of them all, which commands see
  // read-only: a folder of each run's own would cost making and removing it
  // with every command.
  const std::string prefix = base::path::Join(sockets_root_, std::to_string(run));
  // The fields of s are filled only after a socket is open, so this closes exactly those opened so
  // far.
  auto fail = [&](base::Error err) -> base::Result<RunSockets> {
    CloseRunSockets(s);
    return base::Fail(std::move(err));
  };
  if (net_.http) {
    const std::string path = prefix + ".http.sock";
    if (auto st = net_.http->ListenUnix(path); !st) return fail(st.error());
    s.http = path;
  }
  if (net_.socks) {
    const std::string path = prefix + ".socks.sock";
    if (auto st = net_.socks->ListenUnix(path); !st) return fail(st.error());
    s.socks = path;
  }
  std::lock_guard refusals(refusal_mu_);
  for (const std::string* path : {&s.http, &s.socks}) {
    if (!path->empty()) listener_runs_[*path] = ListenerRun{run, command};
  }
  return s;
}

// Needs mu_ held, shared is enough, since it reads net_. Empty paths are skipped, and erasing them
// from the map does nothing because they are never registered.
void Manager::CloseRunSockets(const RunSockets& s) {
  if (net_.http && !s.http.empty()) net_.http->CloseUnix(s.http);
  if (net_.socks && !s.socks.empty()) net_.socks->CloseUnix(s.socks);
  std::lock_guard refusals(refusal_mu_);
  listener_runs_.erase(s.http);
  listener_runs_.erase(s.socks);
}

// Applies from the next Wrap on, which copies the list into its own configuration. Initialize and
// Reset leave the list as it is.
void Manager::SetSessionReadable(std::vector<std::string> paths) {
  std::unique_lock lock(mu_);
  session_readable_ = std::move(paths);
}

// After a sandboxed result the caller must pass the mark to CleanupAfterCommand even if the launch
// fails: the run counts as active until then, and while any run does, placeholders and pins stay
// on disk. When Wrap itself fails, it takes the count back and closes the sockets.
base::Result<ManagedCommand> Manager::Wrap(const base::Context& ctx, const std::string& command) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::shared_lock lock(mu_);
  ManagedCommand out;
  // With the sandbox off the command is a plain bash call in the environment of this process. No
  // run is registered, so there is nothing to clean up after it.
  if (!enabled_) {
    out.command.program = "bash";
    out.command.args = {"-c", command};
    out.command.env = ProcessEnvironment();
    return out;
  }
  const std::optional<ProxyPorts> ports = PortsLocked();
  const uint64_t run = ++next_run_;
  // Read before the command can start, so that the mark tells events already in the store from
  // those that come later.
  const uint64_t after = store_->LastSeq();
  const bool linux_wrap = options_.host.platform == Platform::kLinux;
  // Counted as running before anything is planned: what commands leave is
  // removed only while none runs, so no removal meets a placeholder or pin
  // this command's mounts rely on. The placeholders left so far are planned
  // as absent while untouched, and so used again; so are those a running
  // command made, as they are now: seen as the project's, a ".git" would
  // be writable inside.
  LeftPlaceholders left;
  {
    std::lock_guard cleanup(cleanup_mu_);
    ++active_;
    if (linux_wrap) PinCommondirsLocked();
    for (const auto& [path, mark] : placeholders_) {
      // A set mark describes the placeholder as the last command left it. An unset one belongs to
      // a command still running, so its present state is read; if nothing is there, the path is
      // left out.
      if (mark) {
        left.emplace(path, *mark);
      } else if (auto now = MarkOf(path)) {
        left.emplace(path, *now);
      }
    }
  }
  // Wakes the removal thread out of its grace period, since a command now counts as running.
  placeholders_cv_.notify_all();
  // Takes back the count for a command that will not run. If it was the only one, the idle time
  // starts anew and the leftovers are scrubbed; the note from that is dropped, as the caller gets
  // the error instead.
  const auto unregister = [this] {
    std::lock_guard cleanup(cleanup_mu_);
    if (--active_ > 0) return;
    active_ = 0;
    idle_since_ = std::chrono::steady_clock::now();
    (void)ScrubPendingLocked(false);
    placeholders_cv_.notify_all();
  };
  base::Result<WrappedCommand> wrapped = base::Fail(base::Error("sandbox: not wrapped"));
  RunSockets sockets;
  Config cfg = cfg_;
  cfg.filesystem.session_readable = session_readable_;
  if (!linux_wrap) {
    wrapped = WrapCommandDarwin(ctx, command, cwd_, ports, cfg, options_.host);
  } else {
    auto opened = OpenRunSocketsLocked(run, command);
    if (!opened) {
      unregister();
      return base::Fail(opened.error());
    }
    sockets = std::move(*opened);
    wrapped = WrapCommandLinux(
        ctx, command, cwd_, ports, ProxySockets{.http = sockets.http, .socks = sockets.socks}, cfg,
        options_.host, launcher_, tree_index_.get(), &left, secrets_index_.get());
    if (!wrapped) CloseRunSockets(sockets);
  }
  if (!wrapped) {
    unregister();
    return base::Fail(wrapped.error());
  }
  // The protected names below the folders the command may write, as they
  // are before it starts: what it adds is removed after it.
  NameSnapshot names;
  // Comes after the plan, which supplies the folders to look below, and before the caller gets the
  // command, so that whatever appears later can be put down to it.
  if (linux_wrap && !wrapped->name_roots.empty()) {
    auto snap = SnapshotProtectedNames(*name_index_, wrapped->name_roots);
    if (!snap) {
      CloseRunSockets(sockets);
      unregister();
      return base::Fail(snap.error());
    }
    names = std::move(*snap);
  }

  // The Linux plan looked at the working folder's bare-repository entries
  // already.
  const std::vector<std::string> bare_missing =
      linux_wrap ? std::move(wrapped->bare_missing)
                 : BareGitProtection(cwd_, options_.host).missing;
  {
    // Registered only once nothing can fail any more, so the error returns above have no entries
    // to take back.
    std::lock_guard cleanup(cleanup_mu_);
    for (const std::string& p : bare_missing) pending_.insert(p);
    // Only what this manager made is its to remove: an entry already there
    // (an empty ".git", another process's placeholder) stays as it is.
    std::vector<std::string> made;
    for (const std::string& p : wrapped->placeholders) {
      struct stat st;
      // An existing entry is accepted only if it is one of our placeholders. If run 5 made one and
      // run 6 starts meanwhile, both runs list it; a file of the user's at that path is listed by
      // neither.
      if (!placeholders_.contains(p) && ::lstat(p.c_str(), &st) == 0) continue;
      // Leaves the mark of a known placeholder as it is; a new one starts without a mark until
      // EndRun records it.
      placeholders_.try_emplace(p);
      made.push_back(p);
    }
    runs_[run] = Run{.sockets = std::move(sockets),
                     .placeholders = std::move(made),
                     .names = std::move(names)};
  }
  out.command = std::move(*wrapped);
  out.sandboxed = true;
  out.mark = RunMark{.run = run, .after_seq = after};
  return out;
}

// Proxies are replaced only when a different set of them is needed; changed domains or another
// parent proxy are applied to the running ones. While disabled there is nothing to rebuild.
bool Manager::NeedsRebuildLocked(const Config& next) const {
  if (!enabled_) return false;
  const bool was = LimitsNetwork(cfg_);
  const bool will = LimitsNetwork(next);
  if (was != will) return true;
  if (will) {
    if (!net_.filter) return true;
    // Compares "should run our own" with "does run our own". Going from port 0 to 3128 gives false
    // against true, hence a rebuild; staying at 0 gives true against true.
    if ((next.network.http_proxy_port == 0) != (net_.http != nullptr)) return true;
    if ((next.network.socks_proxy_port == 0) != (net_.socks != nullptr)) return true;
    return false;
  }
  if (net_.http || net_.socks) return true;
  return net_.filter != nullptr;
}

// The new proxies start before the old ones close, so a failure to start them leaves the old
// configuration and proxies in use. When the set of proxies stays the same, they are adjusted in
// place and the sockets of running commands stay open.
base::Status Manager::UpdateConfig(const Config& config) {
  if (auto st = Validate(config); !st) return st;
  auto parent = ResolveParentProxy(config.network.parent_proxy, std::nullopt);
  std::unique_lock lock(mu_);
  if (NeedsRebuildLocked(config)) {
    auto next = BuildPlumbing(config, parent, ask_);
    if (!next) return base::Fail(next.error());
    // An existing folder is used again: socket names carry the run number, which keeps counting up
    // across rebuilds.
    std::string sockets_root = sockets_root_;
    if (options_.host.platform == Platform::kLinux && (next->http || next->socks) &&
        sockets_root.empty()) {
      const std::string base = options_.host.tmpdir.empty() ? "/tmp" : options_.host.tmpdir;
      std::string tmpl = base::path::Join(base, "zedod-proxy-XXXXXX");
      if (::mkdtemp(tmpl.data()) == nullptr) {
        const int err = errno;
        if (next->http) (void)next->http->Close();
        if (next->socks) (void)next->socks->Close();
        return base::Fail(base::Errorf("sandbox: create proxy socket folder in {}: {}", base,
                                       std::strerror(err)));
      }
      sockets_root = tmpl;
    }
    base::Status closed = base::Ok();
    if (net_.http) closed = net_.http->Close();
    // Both proxies are closed even if the first reports an error, and the first error is the one
    // returned.
    if (net_.socks) {
      auto st = net_.socks->Close();
      if (closed && !st) closed = st;
    }
    if (!closed) {
      if (next->http) (void)next->http->Close();
      if (next->socks) (void)next->socks->Close();
      return closed;
    }
    net_ = std::move(*next);
    sockets_root_ = std::move(sockets_root);
  } else {
    if (net_.http) net_.http->SetParentProxy(parent);
    if (net_.socks) net_.socks->SetParentProxy(parent);
    if (net_.filter) {
      net_.filter->UpdatePreserveAsk(OrEmpty(config.network.allowed_domains),
                                     OrEmpty(config.network.denied_domains));
    }
  }
  cfg_ = config;
  parent_ = std::move(parent);
  return base::Ok();
}

// Needs mu_ held exclusively. Carries on past errors and returns the first, so the manager always
// ends up disabled. Forgetting the runs makes a later CleanupAfterCommand with an old mark return
// an empty note instead of touching the next setup.
base::Status Manager::CloseLocked() {
  base::Status first = base::Ok();
  if (net_.http) first = net_.http->Close();
  if (net_.socks) {
    auto st = net_.socks->Close();
    if (first && !st) first = st;
  }
  // Destroying the proxies ends their connections and joins their threads;
  // those threads take only refusal_mu_.
  net_ = Plumbing{};
  ask_ = nullptr;
  parent_.reset();
  enabled_ = false;
  {
    std::lock_guard refusals(refusal_mu_);
    listener_runs_.clear();
  }
  if (!sockets_root_.empty()) {
    std::error_code ec;
    fs::remove_all(sockets_root_, ec);
    sockets_root_.clear();
  }
  std::lock_guard cleanup(cleanup_mu_);
  auto scrub = ScrubPendingLocked(true);
  if (first && !scrub) first = base::Fail(scrub.error());
  active_ = 0;
  runs_.clear();
  return first;
}

base::Status Manager::Reset() {
  std::unique_lock lock(mu_);
  return CloseLocked();
}

// Call it once the command has ended. A cancelled context returns before anything is done, and the
// run then stays registered until another call or a Reset. The text returned is a note for the
// user, empty when nothing was moved.
base::Result<std::string> Manager::CleanupAfterCommand(const base::Context& ctx,
                                                       const RunMark& mark) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::shared_lock lock(mu_);
  // What the command made under protected names goes first, before the run
  // counts as ended (no lock held over the look: other commands go on).
  NameSnapshot names;
  {
    std::lock_guard cleanup(cleanup_mu_);
    auto it = runs_.find(mark.run);
    if (it == runs_.end()) return std::string();  // reset since, or never registered
    // Only the snapshot is taken out; the entry stays in runs_ because EndRun still needs its
    // sockets and placeholders.
    names = std::move(it->second.names);
  }
  const base::Status undone = UndoProtectedNames(*name_index_, names);
  // Runs even if the undo failed, since the run must stop counting as active either way. Both
  // messages are then joined in one error.
  auto note = EndRun(mark);
  if (!undone) {
    if (note && !note->empty()) return base::Fail(base::Errorf("{}\n{}", undone.error(), *note));
    return base::Fail(undone.error());
  }
  return note;
}

// Ends the bookkeeping of one run. Only the last active run scrubs the leftovers and can return a
// note; earlier ones return an empty text. The caller holds mu_, which CloseRunSockets relies on.
base::Result<std::string> Manager::EndRun(const RunMark& mark) {
  std::lock_guard cleanup(cleanup_mu_);
  auto it = runs_.find(mark.run);
  if (it == runs_.end()) return std::string();  // reset since
  CloseRunSockets(it->second.sockets);
  // Each placeholder as the command leaves it: the one it made, or the one
  // it used. Made again (another inode) when someone removed the earlier.
  for (const std::string& p : it->second.placeholders) {
    auto ph = placeholders_.find(p);
    if (ph == placeholders_.end()) continue;
    const std::optional<PlaceholderMark> now = MarkOf(p);
    // An entry with the same device and inode keeps its earlier mark. Whatever else in the mark
    // has changed since then shows as a difference in RemovePlaceholderLocked, which leaves the
    // entry in place.
    if (!ph->second || (now && (now->dev != ph->second->dev || now->ino != ph->second->ino))) {
      ph->second = now;
    }
  }
  runs_.erase(it);
  if (active_ <= 0) {
    active_ = 0;
    return std::string();
  }
  if (--active_ > 0) return std::string();
  idle_since_ = std::chrono::steady_clock::now();
  // Started on first need and then kept, so later runs only have to wake it.
  if (!placeholders_.empty() && !placeholder_thread_.joinable()) {
    placeholder_thread_ =
        std::jthread([this](std::stop_token stop) { RemovePlaceholdersWhenIdle(stop); });
  }
  placeholders_cv_.notify_all();
  return ScrubPendingLocked(false);
}

// Body of the removal thread. It holds cleanup_mu_ except while waiting: first until nothing runs
// and placeholders exist, then until the grace period has passed undisturbed.
void Manager::RemovePlaceholdersWhenIdle(std::stop_token stop) {
  std::unique_lock lock(cleanup_mu_);
  while (!stop.stop_requested()) {
    if (active_ > 0 || placeholders_.empty()) {
      placeholders_cv_.wait(lock, stop, [this] { return active_ == 0 && !placeholders_.empty(); });
      continue;
    }
    const auto since = idle_since_;
    // False means the deadline passed with no command in between. With a grace of 10 s, idle from
    // 0 and a command running from 4 to 6, the changed idle_since_ ends this wait and the next
    // deadline is 16, not 10.
    if (placeholders_cv_.wait_until(lock, stop, since + options_.placeholder_grace,
                                    [&] { return active_ > 0 || idle_since_ != since; })) {
      continue;  // a command started, or ran meanwhile
    }
    if (stop.stop_requested()) break;
    // One at a time, the deepest first, so that a command starting
    // meanwhile waits for one removal at most.
    auto deepest = std::max_element(
        placeholders_.begin(), placeholders_.end(),
        [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    // Path length stands in for depth: an entry's path is longer than that of the folder holding
    // it, so it goes first and the folder can then be empty for rmdir.
    RemovePlaceholderLocked(deepest->first);
  }
}

// Collects the folders commands may write to and pins git files in each. The working folder is
// added whenever a writable entry contains it: "/w" with the working folder "/w/proj" gives both.
// Patterns are skipped, as they name no single folder.
void Manager::PinCommondirsLocked() {
  const std::string cwd = NormalizePath(cwd_, cwd_, true, options_.host);
  std::set<std::string> roots;
  const bool absolute_cwd = cwd_.starts_with('/');
  const std::string clean_cwd = base::path::Clean(cwd_);
  for (const std::string& e : cfg_.filesystem.allow_write) {
    if (IsGlobPattern(e)) continue;
    // An entry naming the working folder itself ("."), relative to it,
    // resolves as the working folder did.
    const bool names_cwd = absolute_cwd && !e.empty() && e[0] != '/' && e[0] != '~' &&
                           base::path::Clean(base::path::Join(cwd_, e)) == clean_cwd;
    const std::string w = names_cwd ? cwd : NormalizePath(e, cwd_, true, options_.host);
    if (w.empty()) continue;
    roots.insert(w);
    // The root is compared as it stands, because adding a slash to "/" would give "//", which no
    // path starts with.
    if (cwd == w || cwd.starts_with(w == "/" ? w : w + "/")) roots.insert(cwd);
  }
  for (const std::string& root : roots) {
    for (const PinnedFile& pin : GitFilesToPin(root)) PinLocked(pin);
  }
}

// O_EXCL makes this create a file or do nothing: an existing file or link stays untouched and is
// not recorded, so it is never removed later. A file written only in part is deleted again.
void Manager::PinLocked(const PinnedFile& pin) {
  const int fd =
      ::open(pin.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, pin.content.data(), pin.content.size()) ==
                       static_cast<ssize_t>(pin.content.size());
  ::close(fd);
  if (written) {
    pinned_.emplace(pin.path, pin.content);
  } else {
    ::unlink(pin.path.c_str());
  }
}

// A placeholder goes when it is still the one its last command left (or,
// before any command using it ended, an empty file or folder); anything
// someone changed or made there stays.
void Manager::RemovePlaceholderLocked(const std::string& path) {
  auto it = placeholders_.find(path);
  if (it == placeholders_.end()) return;
  const std::optional<PlaceholderMark> now = MarkOf(path);
  if (now && (!it->second || *now == *it->second)) {
    if (now->folder) {
      ::rmdir(path.c_str());  // fails, as it should, when not empty
    } else {
      ::unlink(path.c_str());
    }
  }
  // Must stay the last use of the path: RemovePlaceholdersWhenIdle passes the key of this very
  // entry, which the erase destroys.
  placeholders_.erase(it);
}

// What commands left behind of the pins, and with `all` of the
// placeholders: a pin goes when it still holds what was written.
void Manager::RemoveLeftoversLocked(bool all) {
  if (all) {
    // The paths are copied first, since each removal erases from the map that would otherwise be
    // iterated.
    std::vector<std::string> placeholders;
    for (const auto& [path, mark] : placeholders_) placeholders.push_back(path);
    std::sort(placeholders.begin(), placeholders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& p : placeholders) RemovePlaceholderLocked(p);
  }
  for (const auto& [p, content] : pinned_) {
    // Comparing this much is enough only while a pin's content is shorter than the buffer; text
    // added to the file then makes the read longer and the file is kept.
    char buf[8];
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == content) ::unlink(p.c_str());
  }
  pinned_.clear();
}

// A bare repository's top-level entries that were missing when a command
// started are dealt with only when they now make the working folder one git
// would open (HEAD with objects and refs): then they are moved into a folder
// beside them, never deleted, since a project may well own a "config" or
// "hooks" folder of its own.
base::Result<std::string> Manager::ScrubPendingLocked(bool all) {
  RemoveLeftoversLocked(all);
  // The set is emptied whatever happens next, so each missing entry is judged once, at the first
  // scrub after it was noted.
  std::set<std::string> pending = std::move(pending_);
  pending_.clear();
  if (pending.empty() || cwd_.empty()) return std::string();
  const std::string root = NormalizePath(cwd_, cwd_, true, options_.host);
  const bool opens = IsRegularFile(base::path::Join(root, "HEAD")) &&
                     IsDir(base::path::Join(root, "objects")) &&
                     IsDir(base::path::Join(root, "refs"));
  if (!opens) return std::string();
  std::vector<std::string> present;
  for (const std::string& p : pending) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) present.push_back(p);
  }
  if (present.empty()) return std::string();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string aside = base::path::Join(root, ".zedod-sandbox-bare-repo-" + std::to_string(ms));
  // mkdir itself is the test for a free name. On a clash the suffixes "-1" to "-100" are tried in
  // turn; any other error, or a clash on the last, ends the attempt.
  for (int i = 1; ::mkdir(aside.c_str(), 0700) != 0; ++i) {
    if (errno != EEXIST || i > 100) {
      return base::Fail(base::Errorf("sandbox: create {}: {}", aside, std::strerror(errno)));
    }
    aside = base::path::Join(
        root, ".zedod-sandbox-bare-repo-" + std::to_string(ms) + "-" + std::to_string(i));
  }
  std::vector<std::string> moved;
  base::Status first = base::Ok();
  for (const std::string& p : present) {
    const std::string name = base::path::Base(p);
    // The target folder lies in the working folder itself, so entries there can be moved by a
    // plain rename. One that fails does not stop the rest, but the error then replaces the note.
    if (::rename(p.c_str(), base::path::Join(aside, name).c_str()) == 0) {
      moved.push_back(name);
    } else if (first) {
      first = base::Fail(base::Errorf("sandbox: move {} aside: {}", p, std::strerror(errno)));
    }
  }
  if (!first) return base::Fail(first.error());
  std::string names;
  for (const std::string& n : moved) names += (names.empty() ? "" : ", ") + n;
  return "sandbox: the command left a bare git repository in the working folder; moved " + names +
         " to " + aside + "\n";
}

bool Manager::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

bool Manager::NetworkIsolated() const {
  std::shared_lock lock(mu_);
  return enabled_ && PortsLocked().has_value();
}

std::optional<ProxyPorts> Manager::Ports() const {
  std::shared_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  return PortsLocked();
}

std::shared_ptr<ViolationStore> Manager::GetViolationStore() const {
  std::shared_lock lock(mu_);
  return store_;
}

LogMonitorStatus Manager::GetLogMonitorStatus() const {
  std::shared_lock lock(mu_);
  if (!enabled_) return {};
  return LogMonitorStatus{.requested = false,
                          .running = false,
                          .last_error = {},
                          .reason = std::string(kNoViolationLogReason)};
}

std::string Manager::AnnotateStderrWithSandboxFailures(const std::string& command,
                                                       const std::string& stderr_text,
                                                       const RunMark& mark) const {
  // The pointer is copied so that the search runs without mu_. The store outlives a Reset, so
  // output can still be annotated afterwards; the next Initialize replaces it.
  std::shared_ptr<ViolationStore> store;
  {
    std::shared_lock lock(mu_);
    store = store_;
  }
  // No log monitor is ever requested here, so there is never a note about
  // one being unavailable.
  return AppendViolations(stderr_text, store->GetForRun(command, mark));
}

// Counts commands from Wrap until their cleanup, whether or not their process still runs.
int Manager::ActiveCommands() const {
  std::lock_guard cleanup(cleanup_mu_);
  return active_;
}

// Called on proxy threads. It must not take mu_: CloseLocked joins those threads while holding it,
// and each would wait for the other. A refusal on a listener that belongs to no run is dropped.
void Manager::OnRefused(const std::string& listener, const std::string& host, int64_t port) {
  std::shared_ptr<ViolationStore> store;
  ViolationEvent event;
  {
    std::lock_guard refusals(refusal_mu_);
    auto it = listener_runs_.find(listener);
    if (it == listener_runs_.end() || !refusal_store_) return;
    store = refusal_store_;
    event = NetworkRefusal(it->second.command, it->second.run, host, port);
  }
  // Added after the lock is released; the copied pointer keeps the store alive even if Initialize
  // replaces it meanwhile.
  store->Add(std::move(event));
}

}  // namespace zedod::sandbox
