// Where an interactive session starts team presence: when a workspace is
// chosen, the application hands over what it knows and gets the team-task
// client (for the team panel and the stale-task tip) and the intent
// extractor (for the inputs and the status line), or nothing at all when
// presence does not apply: a sign-in with an API key rather than an
// account, or a working folder without an origin remote. The headless front
// end never calls it.
//
// Called on the UI thread; returns at once (the open tasks load on a thread
// the extractor owns). A later workspace selection calls it again and drops
// the previous extractor, which leaves its task as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/presence/client.h"
#include "cli/presence/intent.h"
#include "message/message.h"
#include "provider/router.h"

namespace zedod::cli::presence {

// What the application knows when a workspace is chosen.
struct WorkspaceSelection {
  bool account_login = false;  // signed in with an account, not an API key
  std::string api_base_url;    // the backend's API base URL
  TokenSource token_source;
  int64_t workspace_id = 0;
  std::string repo_url;  // RepoURL of the working folder, read once at start
  std::string branch;
  std::string user_name;
  std::string user_email;
  std::string session_id;
  std::string client_version;
  // The "presence" side-model chain, resolved for the session's model.
  std::vector<std::string> models;
};

struct Presence {
  std::shared_ptr<const Client> client;        // null when presence does not apply
  std::unique_ptr<IntentExtractor> extractor;  // null likewise
};

// Builds the client and the extractor, loads the conversation so far as the
// recent inputs and starts loading the user's open tasks under `ctx`.
// `router` must outlive the extractor.
Presence StartPresence(const base::Context& ctx, provider::Router& router,
                       WorkspaceSelection selection, std::span<const message::Message> history);

}  // namespace zedod::cli::presence
