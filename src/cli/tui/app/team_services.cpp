// The team panel's view of the session: the presence client, the repository
// and the user, and the intent extractor as the panel's TeamIntent.
#include <memory>

#include "cli/presence/intent.h"
#include "cli/tui/app/account.h"
#include "cli/tui/app/app.h"

namespace zedod::cli::tui::app {

namespace {

// The session's intent extractor for the team panel. The extractor lives
// as long as the session's account state, past any panel.
class TeamIntentOfExtractor final : public core::TeamIntent {
 public:
  explicit TeamIntentOfExtractor(presence::IntentExtractor& extractor) : extractor_(extractor) {}
  std::string CurrentTaskID() const override { return extractor_.CurrentTaskID(); }
  void ClearCurrentTask(std::string_view id) override { extractor_.ClearCurrentTask(id); }
  void SetIntent(const base::Context& ctx, std::string description) override {
    extractor_.SetIntent(ctx, std::move(description));
  }
  void CompleteTask(const base::Context& ctx) override { extractor_.CompleteTask(ctx); }

 private:
  presence::IntentExtractor& extractor_;
};

}  // namespace

core::TeamPanelDeps App::TeamServices() const {
  core::TeamPanelDeps deps;
  deps.ctx = ctx_;
  deps.my_email = account_->UserEmail();
  deps.repo_url = repo_url_;
  deps.client = account_->PresenceClient();
  if (presence::IntentExtractor* extractor = account_->Extractor()) {
    deps.intent = std::make_shared<TeamIntentOfExtractor>(*extractor);
  }
  return deps;
}

}  // namespace zedod::cli::tui::app
