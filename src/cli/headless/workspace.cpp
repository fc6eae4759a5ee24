/*
 * Turns an optional selector into one workspace of the account. The resolver gets a token, loads
 * the workspace list with it, and either hands the selector to the matcher or takes the front of
 * the list once the last choice has been moved there. Only after a workspace is settled does it
 * print the notice and store the choice, so a failed run leaves both the output and the remembered
 * id alone. A choice made by selector is stored too, and so becomes the default of later runs
 * without one.
 */
#include "cli/headless/workspace.h"

#include <charconv>

#include "base/json.h"
#include "base/strconv.h"
#include "base/text.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::headless {

// Ids are tried over the whole list before any name. With one workspace of id 42 and another named
// "42", the selector "42" gives the first of these wherever the two stand in the list.
base::Result<auth::Workspace> MatchWorkspace(const std::vector<auth::Workspace>& workspaces,
                                             std::string_view selector) {
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(selector.data(), selector.data() + selector.size(), id);
  // The number counts only if it uses up the whole selector: "42x" stops at the x and is treated
  // as a name. A value too large for int64_t sets ec, and an empty selector fails to parse, so
  // both also go on to the names.
  if (ec == std::errc() && end == selector.data() + selector.size() && !selector.empty()) {
    for (const auto& w : workspaces) {
      if (w.id == id) return w;
    }
  }
  // Also reached when the selector is a number that no workspace has as its id, so a workspace
  // named "99" can still be chosen by "99".
  for (const auto& w : workspaces) {
    if (base::json::EqualFoldKey(w.name, selector)) return w;
  }
  std::string list;
  for (const auto& w : workspaces) {
    // The break goes before each entry except the first, so the finished message has no newline at
    // its end.
    if (!list.empty()) list.push_back('\n');
    list += fmt::format("  - {} (id: {})", w.name, w.id);
  }
  // The selector is quoted so that control characters in it show as escapes: a trailing newline
  // appears as \n inside the quotes and does not break up the message.
  return base::Fail(base::Errorf("workspace {} not found. Available workspaces:\n{}",
                                 base::Quote(selector), list));
}

// Each step depends on the one before it, and the first failure returns at once. Token and loading
// errors get a prefix naming the step, which tells the caller whether signing in or fetching the
// list went wrong.
base::Result<auth::Workspace> ResolveWorkspace(std::string_view selector,
                                               const auth::TokenSource& token_source,
                                               const auth::AccountAPI& account, int stderr_fd) {
  auto token = token_source();
  if (!token) return base::Fail(base::Wrap(token.error(), "get auth token"));
  auto loaded = account.LoadWorkspacesCached(*token);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "get workspaces"));
  // A reference, not a copy: the reordering below changes the list held in loaded, which must stay
  // alive until the end of the function.
  auto& workspaces = loaded->workspaces;
  // Guards the front() call below. It comes before the selector is looked at, so an account
  // without workspaces gets this error and not a "not found" message with an empty list under it.
  if (workspaces.empty()) return base::Fail(base::Error("no workspaces available"));
  auth::Workspace chosen;
  if (!selector.empty()) {
    auto matched = MatchWorkspace(workspaces, selector);
    // Passed on without a prefix, as the matcher's message already names the selector and lists
    // the alternatives.
    if (!matched) return base::Fail(matched.error());
    chosen = std::move(*matched);
  } else {
    // Moves the remembered workspace to the front, so that taking the front picks it. If no
    // remembered id applies, the front is the first workspace the account listed.
    auth::ReorderWorkspacesByLast(workspaces, loaded->last_selected_id);
    chosen = workspaces.front();
  }
  std::string line =
      fmt::format("Using workspace {} (id: {})", base::Quote(chosen.name), chosen.id);
  // The hint is for a choice the user did not make: it is left out when a selector was given, and
  // when there was only one workspace to pick.
  if (selector.empty() && workspaces.size() > 1) {
    line += " \u2014 multiple available, use --workspace to pin";
  }
  // The result of the write that follows is dropped on purpose with the cast to void: the notice
  // is only information, and failing to print it must not lose the chosen workspace.
  line.push_back('\n');
  (void)platform::os::WriteAll(stderr_fd, line, "standard error");
  // The id is compared with the one loaded alongside the list, so running again with the same
  // workspace stores nothing new.
  if (chosen.id != loaded->last_selected_id) account.SetLastWorkspaceID(*token, chosen.id);
  return chosen;
}

}  // namespace zedod::cli::headless
