// The workspace a headless run bills to: chosen by --workspace (an id or a
// name), else the one chosen last, else the first the account API lists.
// Called on Run's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/auth/account_api.h"
#include "cli/auth/auth.h"

namespace zedod::cli::headless {

// The first workspace with the selector as its id, else the first whose
// name equals it ignoring case, else an error listing every workspace.
base::Result<auth::Workspace> MatchWorkspace(const std::vector<auth::Workspace>& workspaces,
                                             std::string_view selector);

// Picks the workspace, prints "Using workspace ..." to `stderr_fd` and
// remembers the choice for the token.
base::Result<auth::Workspace> ResolveWorkspace(std::string_view selector,
                                               const auth::TokenSource& token_source,
                                               const auth::AccountAPI& account, int stderr_fd);

}  // namespace zedod::cli::headless
