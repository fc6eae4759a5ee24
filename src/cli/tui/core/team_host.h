// What the team panel of "/team-tasks" needs of the session: the session's
// own task (TeamIntent, kept by its intent extractor) and the services the
// panel is opened with (TeamPanelDeps). The interactive session builds them
// (InfoHost::TeamServices); the panel itself is in pluginmgr/team_panel.h.
//
// THREAD-SAFETY: as marked per method; the deps are plain values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zedod::cli::presence {
class Client;
}

namespace zedod::cli::tui::core {

// The session's own task, kept by its intent extractor.
class TeamIntent {
 public:
  virtual ~TeamIntent() = default;
  // The current task's id; "" when there is none. UI thread.
  virtual std::string CurrentTaskID() const = 0;
  // Forgets the current task when its id is `id`, without any request.
  virtual void ClearCurrentTask(std::string_view id) = 0;
  // Completes the current task and starts one for `description`. Worker.
  virtual void SetIntent(const base::Context& ctx, std::string description) = 0;
  // Completes the current task. Worker.
  virtual void CompleteTask(const base::Context& ctx) = 0;
};

struct TeamPanelDeps {
  base::Context ctx = base::Context::Background();
  std::string my_email;
  std::string repo_url;
  std::shared_ptr<const presence::Client> client;  // none: nothing is sent
  std::shared_ptr<TeamIntent> intent;              // none: no session task
  std::function<void()> dismiss;
};

}  // namespace zedod::cli::tui::core
