// Choosing the account workspace at start: at once when the session names
// one in advance (or the account has exactly one), else in the workspace
// panel. The loaders run on toolkit worker threads and post their results
// as messages; the model consumes them on the UI thread (see Model).
//
// WorkspaceHost is what the choice needs of the session: the token and the
// account API (both read from worker threads), the panel to show, and what
// follows a choice. The session implements it; tests implement it over the
// loopback account API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/auth/account_api.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::panel {
class Panel;
}  // namespace zedod::cli::tui::panel

namespace zedod::cli::tui::core {

// The workspace list, the last used one first; or why it could not load.
struct WorkspacesLoadedMsg {
  std::vector<auth::Workspace> workspaces;
  std::optional<base::Error> err;
};

// The outcome of looking up the workspace named in advance.
struct PreselectedWorkspaceMsg {
  std::optional<auth::Workspace> ws;  // set when found
  std::vector<auth::Workspace> workspaces;
  bool not_found = false;
  std::optional<base::Error> err;
};

// Posted after the choice when the session asked for the resume picker, or
// when it resumes a conversation that already holds messages.
struct ShowResumePickerMsg {};
struct ResumeStartMsg {};

// The panel the user picks a workspace in.
class WorkspaceChooser {
 public:
  virtual ~WorkspaceChooser() = default;
  virtual void SetWorkspaces(std::vector<auth::Workspace> workspaces) = 0;
  // Shown in place of the list, with Enter to retry.
  virtual void SetError(std::string text) = 0;
};

class WorkspaceHost {
 public:
  using SelectFunc = std::function<platform::termui::Cmd(const auth::Workspace&)>;
  using RetryFunc = std::function<platform::termui::Cmd()>;

  virtual ~WorkspaceHost() = default;
  // 0: none named in advance.
  virtual int64_t PreselectedWorkspaceID() const = 0;
  // Any thread.
  virtual base::Result<std::string> Token() const = 0;
  virtual const auth::AccountAPI& Account() const = 0;
  // UI thread. Stores the workspace and starts the services bound to it.
  virtual platform::termui::Cmd SetWorkspace(const auth::Workspace& ws) = 0;
  // "manual", "auto_single" or "preselected".
  virtual void TrackWorkspaceSelected(std::string_view source) = 0;
  virtual bool WantsResumePicker() const { return false; }
  virtual bool HasStoredConversation() const { return false; }
  // A new workspace panel calling `select` with the chosen workspace and
  // `retry` when the user asks to load the list again.
  struct PanelParts {
    std::shared_ptr<::zedod::cli::tui::panel::Panel> panel;
    WorkspaceChooser* chooser = nullptr;  // the same object, owned by panel
  };
  virtual PanelParts NewWorkspacePanel(SelectFunc select, RetryFunc retry) = 0;
};

// Posts WorkspacesLoadedMsg. `host` must outlive the program.
platform::termui::Cmd LoadWorkspacesCmd(const WorkspaceHost& host);
// Posts PreselectedWorkspaceMsg for the workspace `id`.
platform::termui::Cmd AutoSelectWorkspaceCmd(const WorkspaceHost& host, int64_t id);

}  // namespace zedod::cli::tui::core
