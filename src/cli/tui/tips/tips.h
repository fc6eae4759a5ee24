// Tips: short questions with answer choices that the UI offers while the
// agent works. The Manager picks at most one tip at a time among its
// providers, under a global cooldown (after any tip is shown) and a
// per-provider one; TeamTaskProvider offers to confirm or complete a stale
// team task of the user in this repository.
//
// The UI asks TryPick on a toolkit worker thread when its tip timer fires,
// shows a returned tip in the composer and then calls MarkShown on the UI
// thread; a choice's Action runs on whichever thread the UI runs it.
//
// THREAD-SAFETY: a Manager may be used from any thread; `mu_` guards every
// field and is never held while a provider works. A TeamTaskProvider keeps no
// mutable state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cli/presence/intent.h"
#include "cli/presence/task.h"

namespace zedod::cli::tui::tips {

struct TipChoice {
  std::string label;
  std::function<void()> action;  // run when the user picks the choice
};

struct Tip {
  std::string id;  // unique per tip content ("teamtask:<task id>")
  std::string provider_id;
  std::string question;  // as built; the UI sanitises what it shows
  std::vector<TipChoice> choices;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string ID() const = 0;
  virtual std::optional<Tip> Pick(const base::Context& ctx) = 0;
};

using Clock = std::function<base::TimePoint()>;
// An index in 0 … n-1.
using Rng = std::function<size_t(size_t n)>;

// A uniform choice from the process's random source.
Rng DefaultRng();

class Manager {
 public:
  static constexpr std::chrono::minutes kGlobalCooldown{5};
  static constexpr std::chrono::minutes kPerProviderCooldown{10};

  explicit Manager(std::vector<std::shared_ptr<Provider>> providers);

  void SetRNG(Rng rng);
  void SetNow(Clock now);
  // A tip of a provider outside its cooldowns, or none. Records nothing.
  std::optional<Tip> TryPick(const base::Context& ctx);
  // Starts the cooldowns for a tip that was shown; none does nothing.
  void MarkShown(const std::optional<Tip>& tip);

 private:
  const std::vector<std::shared_ptr<Provider>> providers_;
  mutable std::mutex mu_;  // guards rng_, now_, last_shown_, per_prov_
  Rng rng_;
  Clock now_;
  std::optional<base::TimePoint> last_shown_;
  std::map<std::string, base::TimePoint> per_prov_;
};

using TaskLister = std::function<base::Result<std::vector<presence::Task>>(
    const base::Context&, const presence::GetTasksFilter&)>;
using TaskUpdater = std::function<base::Status(const base::Context&, std::string_view id,
                                               presence::UpdateTaskRequest)>;

// Offers to confirm ("yes": a heartbeat) or complete a team task of the user
// in this repository whose last heartbeat is older than `stale_after`.
class TeamTaskProvider final : public Provider {
 public:
  static constexpr std::chrono::hours kStaleAfter{7 * 24};

  struct Options {
    TaskLister list;
    TaskUpdater update;
    presence::SessionTaskRef* session = nullptr;  // must outlive the provider's tips
    std::string repo_url;
    std::string user_email;
    std::chrono::system_clock::duration stale_after = kStaleAfter;
    Clock now;  // none: the system clock
    Rng rng;    // none: DefaultRng
    // The context a choice's request runs under; none (or a null result):
    // a fresh background context.
    std::function<std::optional<base::Context>()> call_ctx;
  };

  explicit TeamTaskProvider(Options opts);

  std::string ID() const override { return "teamtask"; }
  std::optional<Tip> Pick(const base::Context& ctx) override;

 private:
  const Options opts_;
};

}  // namespace zedod::cli::tui::tips
