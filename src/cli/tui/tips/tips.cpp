/*
 * Chooses which short question to offer the user and builds the one about a stale team task.
 * TryPick filters the providers by cooldown under the lock, asks the remaining ones without it,
 * and lets the random source choose among their tips. It starts no cooldown itself, so the caller
 * must hand a tip it displayed to MarkShown. A team-task pick lists the user's tasks in progress,
 * keeps those with an old heartbeat, and puts one into closures that send the update when the user
 * answers.
 */
#include "cli/tui/tips/tips.h"

#include <cstdlib>
#include <random>

#include "base/thread_random.h"
#include "cli/i18n/i18n.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::tips {

Rng DefaultRng() {
  return [](size_t n) -> size_t {
    // The distribution's bounds are inclusive, hence n - 1 below; with n = 0 that would wrap to
    // the largest size_t.
    if (n <= 1) return 0;
    return std::uniform_int_distribution<size_t>(0, n - 1)(base::ThreadRandom());
  };
}

namespace {
base::TimePoint SystemNow() { return std::chrono::system_clock::now(); }
}  // namespace

Manager::Manager(std::vector<std::shared_ptr<Provider>> providers)
    : providers_(std::move(providers)), rng_(DefaultRng()), now_(SystemNow) {}

void Manager::SetRNG(Rng rng) {
  std::lock_guard lock(mu_);
  rng_ = std::move(rng);
}

void Manager::SetNow(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::optional<Tip> Manager::TryPick(const base::Context& ctx) {
  std::vector<std::shared_ptr<Provider>> kept;
  Rng rng;
  {
    std::lock_guard lock(mu_);
    const base::TimePoint now = now_();
    // The comparison is strict, so a tip shown at 12:00:00 blocks picks until 12:04:59 and no
    // longer at 12:05:00.
    if (last_shown_ && now - *last_shown_ < kGlobalCooldown) return std::nullopt;
    for (const auto& p : providers_) {
      auto it = per_prov_.find(p->ID());
      if (it == per_prov_.end() || now - it->second >= kPerProviderCooldown) kept.push_back(p);
    }
    // Copied under the lock because the draw below happens without it, while SetRNG may replace
    // the member.
    rng = rng_;
  }
  // Providers may call the network: they are asked with the lock released.
  std::vector<Tip> tips;
  for (const auto& p : kept) {
    if (ctx.Done()) return std::nullopt;
    std::optional<Tip> tip = p->Pick(ctx);
    if (!tip || tip->choices.empty()) continue;
    // MarkShown keys the per-provider cooldown by this id and TryPick looks it up by ID(), so a
    // provider that fills it in itself must use the same value.
    if (tip->provider_id.empty()) tip->provider_id = p->ID();
    tips.push_back(std::move(*tip));
  }
  if (tips.empty()) return std::nullopt;
  const size_t i = rng(tips.size());
  return std::move(tips[i < tips.size() ? i : 0]);
}

void Manager::MarkShown(const std::optional<Tip>& tip) {
  if (!tip) return;
  std::lock_guard lock(mu_);
  const base::TimePoint now = now_();
  last_shown_ = now;
  if (!tip->provider_id.empty()) per_prov_[tip->provider_id] = now;
}

TeamTaskProvider::TeamTaskProvider(Options opts) : opts_(std::move(opts)) {}

namespace {

// Read at every pick, so a test or a user can switch it on for a running session.
bool ForceStale() {
  const char* v = std::getenv("ZEDOD_TIPS_FORCE_STALE");
  // The null test must come first: a string_view may not be built from a null pointer.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

std::optional<Tip> TeamTaskProvider::Pick(const base::Context& ctx) {
  if (!opts_.list || opts_.repo_url.empty() || opts_.user_email.empty()) return std::nullopt;
  auto tasks =
      opts_.list(ctx, presence::GetTasksFilter{.repo_url = opts_.repo_url,
                                               .user_email = opts_.user_email,
                                               .status = std::string(presence::kStatusInProgress)});
  if (!tasks) return std::nullopt;
  const base::TimePoint now = opts_.now ? opts_.now() : SystemNow();
  const base::TimePoint stale_line = now - opts_.stale_after;
  const std::string current = opts_.session ? opts_.session->CurrentTaskID() : std::string();
  const bool force = ForceStale();

  std::vector<const presence::Task*> candidates;
  for (const presence::Task& t : *tasks) {
    // Tested before the force switch, so forcing never offers the task this session is working on.
    if (!current.empty() && t.id == current) continue;
    if (!force) {
      auto beat = base::ParseRFC3339(t.last_heartbeat);
      if (!beat || !(*beat < stale_line)) continue;
    }
    // The pointers lead into `tasks`, which must stay unchanged until the tip is built.
    candidates.push_back(&t);
  }
  if (candidates.empty()) return std::nullopt;
  const Rng rng = opts_.rng ? opts_.rng : DefaultRng();
  size_t i = rng(candidates.size());
  if (i >= candidates.size()) i = 0;
  const presence::Task& task = *candidates[i];

  Tip tip;
  tip.id = "teamtask:" + task.id;
  tip.provider_id = "teamtask";
  const std::string desc =
      task.description.empty() ? i18n::T("team.no_description") : task.description;
  // The description is another person's text: one line, control
  // characters in caret form.
  std::string flat;
  // Each CR and each LF becomes its own space, so a CR LF pair gives two.
  for (char c : desc) flat += (c == '\n' || c == '\r') ? ' ' : c;
  tip.question = i18n::T("tips.teamtask.question", {platform::termui::Sanitize(flat)});

  // The choices run later, on the UI's side; they copy what they need.
  auto call_ctx = opts_.call_ctx;
  // Asks for the context when a choice runs, since the one passed to this pick may have ended by
  // then.
  auto run_ctx = [call_ctx]() -> base::Context {
    if (call_ctx) {
      if (auto c = call_ctx()) return *c;
    }
    return base::Context::Background();
  };
  // A copy, because `task` refers into the local list, which is gone when a choice runs.
  const std::string id = task.id;
  auto update = opts_.update;
  presence::SessionTaskRef* session = opts_.session;
  tip.choices.push_back({i18n::T("tips.teamtask.choice_yes"), [run_ctx, update, id] {
                           if (update) (void)update(run_ctx(), id, presence::UpdateTaskRequest{});
                         }});
  tip.choices.push_back({i18n::T("tips.teamtask.choice_completed"), [run_ctx, update, id, session] {
                           if (update) {
                             presence::UpdateTaskRequest req;
                             req.status = std::string(presence::kStatusCompleted);
                             (void)update(run_ctx(), id, std::move(req));
                           }
                           if (session) session->ClearCurrentTask(id);
                         }});
  return tip;
}

}  // namespace zedod::cli::tui::tips
