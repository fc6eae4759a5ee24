// The interactive session of the process entry: the worktree, the
// folder-trust question, the UI log, the session object and the UI program
// over it, and on the way out the keyboard reset, the worktree's removal or
// the hint how to resume, and the session's stop steps in their order.
//
// Called by the entry (entry.cpp) on the main thread once the account is
// established and tracing started; it returns the process's exit status. The
// entry's own stop steps (tracing shutdown, the interrupt watcher and the
// process context) run after it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/auth/auth.h"
#include "cli/flagset/flagset.h"

namespace zedod::cli {

struct InteractiveOptions {
  std::string exec_name;  // how the program was invoked, for the resume hints
  std::string version;
  std::string install_method;
  OptionalStringFlag resume;
  bool continue_latest = false;
  int64_t context_window = 0;
  bool skip_permissions = false;
  std::string permission_mode;  // checked by the entry; empty: the settings' mode
  std::string anthropic_api_key;
  std::optional<auth::AuthResult> auth;
  // The user signed in through the browser during this start.
  bool signed_in_now = false;
  std::vector<std::string> plugin_dirs;
  int64_t workspace_id = 0;  // --workspace-id; 0: none
  OptionalStringFlag worktree;
  // Tracing's flush step and endpoint, handed to the session.
  std::function<void()> flush_traces;
  std::string otel_endpoint;
};

int RunInteractive(const base::Context& ctx, InteractiveOptions options);

// The workspace preselection: `flag` when not 0, else ZEDOD_WORKSPACE_ID read
// as a base-10 64-bit integer (empty or unparsable: 0).
int64_t WorkspacePreselection(int64_t flag, const char* env_value);

// The id of the latest session of the project that `cwd` belongs to (a
// linked worktree counts as its main repository), under `home`; empty when
// there is none or it cannot be read.
std::string LatestSessionID(const std::string& home, const std::string& cwd);

// The text on standard error before the UI starts about MCP servers left
// out at start; plugin servers ("plugin:" names) are not counted. Empty when
// none.
struct StartupSkip {
  std::string name;
  std::string error;
  std::string hint;
};
std::string MCPStartupNotice(const std::vector<StartupSkip>& skips);

// The hint printed after the session, in the catalogue's texts: without a
// worktree how to resume (nothing without a session id); with one kept, how
// to come back to it.
std::string ResumeHint(const std::string& exec_name, const std::string& session_id,
                       const std::string& worktree_path);

}  // namespace zedod::cli
