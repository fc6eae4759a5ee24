#include "cli/presence/session.h"

#include <utility>

namespace zedod::cli::presence {

Presence StartPresence(const base::Context& ctx, provider::Router& router,
                       WorkspaceSelection selection, std::span<const message::Message> history) {
  if (!selection.account_login || selection.repo_url.empty()) return {};
  auto client = std::make_shared<const Client>(
      selection.api_base_url, std::move(selection.token_source), selection.workspace_id);
  auto extractor = std::make_unique<IntentExtractor>(
      router, std::move(selection.models), client,
      SessionInfo{.repo_url = std::move(selection.repo_url),
                  .branch = std::move(selection.branch),
                  .user_name = std::move(selection.user_name),
                  .user_email = std::move(selection.user_email),
                  .workspace_id = selection.workspace_id,
                  .session_id = std::move(selection.session_id),
                  .client_version = std::move(selection.client_version)});
  extractor->LoadHistory(history);
  extractor->StartInit(ctx);
  return Presence{.client = std::move(client), .extractor = std::move(extractor)};
}

}  // namespace zedod::cli::presence
