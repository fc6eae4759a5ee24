// What a headless run takes from packages that are still being built, behind
// one narrow function each, so the run's steps stay as they will be:
// - the merged settings (LoadSettings): defaults until the settings loader
//   lands;
// - the model router (NewModelRouter): the Anthropic client for every
//   vendor until the router of every model client lands;
// - the workspace lookup (ResolveWorkspace): the account API is not built,
//   so the gateway path says so and the run ends;
// - the command sandbox (SandboxUnavailableReason): not built, so settings
//   that enable it get the unavailable warning.
// Called on Run's thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/auth/auth.h"
#include "permission/types.h"
#include "provider/router.h"

namespace zedod::cli::headless {

// The part of the merged settings a headless run reads.
struct SettingsView {
  permission::ToolPermissionContext permission_context;
  permission::SourceRoots permission_roots;
  bool bypass_mode_disabled = false;
  std::vector<std::string> search_ignore_patterns;
  bool sandbox_enabled = false;
  bool sandbox_fail_if_unavailable = false;
};

SettingsView LoadSettings(const std::string& cwd, const std::string& home);

std::shared_ptr<provider::Router> NewModelRouter(const std::string& gateway_base_url,
                                                 auth::TokenSource token_source,
                                                 const std::string& anthropic_api_key);

// The chosen workspace id; prints its notice to `stderr_fd`.
base::Result<int64_t> ResolveWorkspace(const std::string& selector,
                                       const auth::TokenSource& token_source, int stderr_fd);

// Why the command sandbox cannot run here.
inline constexpr std::string_view kSandboxUnavailableReason =
    "the command sandbox is not available in this build";

}  // namespace zedod::cli::headless
