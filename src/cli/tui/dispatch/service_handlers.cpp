// Timer and background-service messages: the git branch poll, the version
// check and the update, the credit balance, tips and the team panel's
// tasks. Side runs are in side_runs.cpp, plugin and channel results in
// plugin_msgs.cpp.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/localenv/process.h"
#include "cli/tui/commands/cmd_info.h"
#include "cli/tui/model/model.h"
#include "cli/tui/pluginmgr/team_panel.h"
#include "cli/update/updater.h"
#include "platform/os/safe_git.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Strips all leading v's, so "vv2.3.4" compares equal to "2.3.4"; a text of only v's becomes
// empty. The result still points into the argument's characters, so callers copy it before those
// go away.
std::string_view WithoutLeadingV(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

constexpr std::chrono::seconds kDefaultTipDelay{5};

// ZEDOD_TIPS_DELAY as a duration text; 5 s when missing, unparsable or
// below one nanosecond.
std::chrono::nanoseconds TipDelayFromEnv() {
  const char* v = std::getenv("ZEDOD_TIPS_DELAY");
  if (v == nullptr) return kDefaultTipDelay;
  auto d = base::ParseDuration(v);
  if (!d || d->count() < 1) return kDefaultTipDelay;
  return *d;
}

}  // namespace

// The buffer append comes first because the text is moved into the block afterwards.
void Model::ShowInfo(std::string text) {
  command_output_buf += text;
  content.AddMessage(std::make_shared<conversation::SystemMessage>(std::move(text)));
}

// Arming bumps the composer's generation and the tick carries the new one back in TipCheckMsg, so
// a timer armed earlier no longer matches and does nothing.
termui::Cmd Model::ArmTipTimer() {
  if (services == nullptr || services->TipsManager() == nullptr) return nullptr;
  const uint64_t gen = composer.BumpTipShowGen();
  // The environment is read once, at the first arming, and the value is kept for the process.
  static const std::chrono::nanoseconds env_delay = TipDelayFromEnv();
  // A positive tip_delay wins over the environment; zero means it was not set.
  const auto delay = tip_delay.count() > 0 ? tip_delay : env_delay;
  return termui::Tick(delay, [gen](auto) { return termui::Msg(TipCheckMsg{gen}); });
}

// An engaged result holding a null command means the message was handled with nothing to run; an
// empty result lets the next handler try.
std::optional<termui::Cmd> Model::HandleServiceMsg(const termui::Msg& msg) {
  if (const auto* m = msg.As<GitBranchTickMsg>()) {
    // An empty branch means the look failed, so the last known one stays.
    if (!m->branch.empty() && services != nullptr) services->SetGitBranch(m->branch);
    // Each look is armed by the one before it, so this return is what keeps the poll going after a
    // failure too.
    return services != nullptr ? services->RefreshGitBranchCmd() : nullptr;
  }
  if (const auto* m = msg.As<VersionCheckMsg>()) {
    const std::string latest(WithoutLeadingV(m->latest));
    const std::string current(WithoutLeadingV(app_.Version()));
    termui::Cmd cmd;
    // Any difference counts, not just a newer version: with 2.3.4 running, a latest of 2.3.3 is
    // fetched as well.
    if (!latest.empty() && latest != current) {
      if (app_.InstallMethod() != update::kInstallNPM) {
        new_version_hint = i18n::T("update.downloading", latest);
        if (services != nullptr) cmd = services->UpdateCmd(latest);
        if (!cmd) return nullptr;
        return cmd;
      }
      new_version_hint =
          latest + " available, run: npm update -g " + std::string(update::kNPMPackage);
    }
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<UpdateResultMsg>()) {
    // The error text reaches the terminal, so its control characters are made visible first:
    // "\x1b[2J" is shown as "^[[2J".
    new_version_hint = m->err ? i18n::T("update.failed", termui::Sanitize(m->err->What()))
                              : i18n::T("update.success", m->version);
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<CreditsInitMsg>()) {
    if (m->balance && services != nullptr) services->InitCredits(*m->balance);
    return nullptr;
  }
  if (const auto* m = msg.As<CreditsUpdateMsg>()) {
    if (services == nullptr) return nullptr;
    // Read before the update, so the notice appears on the change to exhausted and not again for
    // each later event that finds the credits still exhausted.
    const bool was_exhausted = services->CreditsExhausted();
    services->UpdateCredits(m->credits);
    if (!was_exhausted && services->CreditsExhausted()) {
      content.AddMessage(std::make_shared<conversation::SystemMessage>(
          i18n::T("credits.exhausted_realtime", services->CreditsPurchaseURL())));
    }
    // One wait delivers one event; without a new one here, later balance changes would not arrive.
    return services->WaitForCredits();
  }
  if (const auto* m = msg.As<TipCheckMsg>()) {
    termui::Cmd cmd;
    tips::Manager* mgr = services != nullptr ? services->TipsManager() : nullptr;
    if (m->gen == composer.TipShowGen() && running && !composer.HasTip() && mgr != nullptr) {
      // The pick runs inside the command rather than in this handler, and the generation goes
      // along so that TipShowMsg can be checked again on arrival. The manager is captured as a
      // plain pointer and must outlive the command.
      const uint64_t gen = m->gen;
      cmd = [mgr, gen] {
        return termui::Msg(TipShowMsg{gen, mgr->TryPick(base::Context::Background())});
      };
    }
    return Close(msg, std::move(cmd));
  }
  if (const auto* m = msg.As<TipShowMsg>()) {
    const auto& tl = content.TaskList();
    const bool list_empty = !tl || tl->tasks.empty();
    // The order matters: the composer is asked only while a run without tasks is on, and a tip is
    // marked shown only once the composer took it.
    if (running && list_empty && composer.AcceptTipShowMsg(m->gen, m->tip) && services != nullptr &&
        services->TipsManager() != nullptr) {
      services->TipsManager()->MarkShown(m->tip);
    }
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<PresenceTeamMsg>()) {
    // The result of a panel closed in the meantime is dropped.
    if (auto team = std::dynamic_pointer_cast<TeamPanel>(active_panel)) {
      if (m->err) {
        team->SetError(termui::Sanitize(m->err->What()));
      } else {
        team->SetTasks(m->tasks);
      }
    }
    return Close(msg, nullptr);
  }
  if (auto info_msg = HandleInfoMsg(*this, msg)) return info_msg;
  if (auto side = HandleSideRunMsg(msg)) return side;
  return HandlePluginMsg(msg);
}

}  // namespace zedod::cli::tui::core

namespace zedod::cli::tui::core {

// Returns an empty text on every failure, which callers take as "no news". On a detached HEAD git
// prints "HEAD", and that is returned as it is.
std::string CurrentGitBranch(const std::string& dir) {
  // Where git could find no repository, no git starts: the poll runs every
  // few seconds for the whole session.
  if (!platform::os::RepositoryHintsOnTheWayUp(dir).Any()) return {};
  platform::os::GitCommand git = platform::os::SafeGit({"rev-parse", "--abbrev-ref", "HEAD"});
  auto child = localenv::Spawn({.program = std::move(git.program),
                               .args = std::move(git.args),
                               .env = std::move(git.env),
                               .dir = dir});
  if (!child) return {};
  std::string out;
  std::string err;
  // Both pipes are drained together, since git would block on a full stderr that nobody reads.
  bool out_open = true;
  bool err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    auto ready = localenv::WaitPipes(*child, -1, 100);
    if (!ready) break;
    if (ready->out && out_open) out_open = localenv::ReadReady(child->stdout_fd.get(), 4096, out);
    if (ready->err && err_open) err_open = localenv::ReadReady(child->stderr_fd.get(), 4096, err);
    if (out.size() > 4096) break;
  }
  // A pipe still open here means the deadline passed, the wait failed or the output grew too long.
  // Killing the group keeps Reap from waiting on a git that hangs, and a child ended by a signal
  // fails the exit check below.
  if (out_open || err_open) (void)localenv::SignalProcessGroup(child->pid, SIGKILL);
  const auto status = localenv::Reap(child->pid);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return {};
  return std::string(base::TrimSpace(out));
}

namespace {

// One look at the branch on the timer's thread: a new branch goes to the UI;
// the same one (or none) arms the next look there, so an unchanged branch
// never wakes the UI.
struct BranchPoll {
  std::string dir;
  std::chrono::nanoseconds interval;
  // The branch the UI already has; it stays the same through all looks of one chain.
  std::string known;
  termui::Msg operator()(std::chrono::steady_clock::time_point) const {
    std::string branch = CurrentGitBranch(dir);
    // The tick carries a copy of this poll, so the next look has the same directory, interval and
    // known branch.
    if (branch.empty() || branch == known) return termui::Msg(termui::TickMsg{interval, *this});
    // The chain ends here; the handler of GitBranchTickMsg starts the next one.
    return termui::Msg(GitBranchTickMsg{std::move(branch)});
  }
};

}  // namespace

// The first look comes after one interval, not at once.
termui::Cmd RefreshGitBranchCmd(std::string dir, std::chrono::nanoseconds interval,
                                std::string known) {
  return termui::Tick(interval, BranchPoll{std::move(dir), interval, std::move(known)});
}

// The command shares ownership of the updater, so a download can outlast the caller's pointer. It
// yields one UpdateResultMsg whether the download worked or not; an empty err means success.
termui::Cmd UpdateCommand(std::shared_ptr<const update::Updater> updater, std::string version) {
  return [updater = std::move(updater), version = std::move(version)] {
    UpdateResultMsg done{version, std::nullopt};
    if (!updater) {
      done.err = base::Error("no updater");
    } else if (base::Status st = updater->Download(base::Context::Background(), version); !st) {
      done.err = st.error();
    }
    return termui::Msg(std::move(done));
  };
}

}  // namespace zedod::cli::tui::core
