// The App's MCP operations behind /mcp: the server list, reconnecting one
// server (remote ones after the browser authorisation), cancelling that,
// switching a server off and on in its settings scope, and installing the
// tools a reconnection found.
#include "base/path.h"
#include "cli/mcpio/build.h"
#include "cli/mcpio/oauth_flow.h"
#include "cli/mcpio/token_file.h"
#include "cli/pluginio/settings_edit.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "mcp/manager.h"
#include "mcp/serverconfig/serverconfig.h"

namespace zedod::cli::tui::app {

std::vector<core::McpServerRow> App::McpServers() const {
  std::vector<core::McpServerRow> rows;
  if (!mcp_manager_) return rows;
  for (const mcp::ServerInfo& s : mcp_manager_->ServerTools()) {
    core::McpServerRow row{s.name, s.status, s.tools, {}};
    for (const mcp::RenamedTool& r : s.renamed) row.renamed.emplace_back(r.tool, r.name);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string App::ReconnectMcp(const std::string& name) {
  if (!mcp_manager_ || !svc_->mcp_config || !svc_->mcp_config->servers) return "no MCP manager";
  const auto& servers = *svc_->mcp_config->servers;
  const auto found = servers.find(name);
  if (found == servers.end()) return "server not found in config";

  auto [ctx, cancel] = base::WithCancel(ctx_);
  uint64_t run = 0;
  {
    std::lock_guard lock(mcp_auth_mu_);
    mcp_auth_cancel_ = cancel;
    run = ++mcp_auth_run_;
  }
  // The slot is emptied only while it still holds this run's cancel: a
  // newer reconnection started meanwhile stays cancellable.
  struct ClearCancel {
    App* app;
    base::CancelFunc cancel;
    uint64_t run;
    ~ClearCancel() {
      {
        std::lock_guard lock(app->mcp_auth_mu_);
        if (app->mcp_auth_run_ == run) app->mcp_auth_cancel_ = nullptr;
      }
      cancel();  // releases the context's resources; the call is over
    }
  } clear{this, cancel, run};

  const mcp::serverconfig::MCPServerEntry entry = mcpio::ExpandEntryEnv(found->second).first;
  const bool project = entry.scope.empty() && entry.plugin_source.empty() && !entry.origin.empty();
  const std::string token_path = base::path::Join(home_, ".zedod/mcp-auth.json");
  const mcpio::TokenFile token_file(token_path);
  mcp::ServerConfig cfg;
  if (mcp::serverconfig::IsHTTP(entry) || mcp::serverconfig::IsSSE(entry)) {
    // The user is asked in the browser every time, a stored token or not.
    base::Result<mcpio::OAuthResult> auth = mcpio::RunOAuthFlowForEntry(ctx, entry.url, entry);
    if (!auth) return "OAuth failed: " + auth.error().What();
    // A token that cannot be stored still serves this connection.
    const mcpio::TokenEntry stored =
        mcpio::TokenEntryFromOAuth(entry.url, auth->token, auth->auth_req);
    (void)token_file.Save(name, stored);
    // Refreshed before it expires, like a login loaded at start.
    auto source = mcpio::BuildTokenSource(name, stored, token_file);
    cfg = mcpio::BuildAuthHTTPConfig(
        name, [source] { return source->Token(); }, entry);
  } else {
    mcpio::MCPConfig one;
    one.servers.emplace();
    (*one.servers)[name] = found->second;
    mcpio::BuildResult built =
        mcpio::BuildServerConfigs(one, cwd_, {.tokens = svc_->mcp_tokens.get()});
    if (!built.configs.empty()) cfg = std::move(built.configs.front());
  }
  if (cfg.name.empty()) return "failed to build config";
  cfg.project = project;

  mcp_manager_->Reconnect(ctx, cfg);
  const std::map<std::string, std::string> status = mcp_manager_->Status();
  const auto st = status.find(name);
  const std::string state = st == status.end() ? std::string() : st->second;
  if (state == mcp::kStatusConnected) return {};
  // The next attempt starts without the token that did not serve.
  (void)token_file.Remove(name);
  return "connect failed (status: " + state + ", error: " + mcp_manager_->ServerError(name) + ")";
}

void App::CancelMcpAuth() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mcp_auth_mu_);
    cancel = mcp_auth_cancel_;
  }
  if (cancel) cancel();
}

namespace {

std::string SetMcpServerDisabledText(const config::Env& env, const std::string& name, bool disabled,
                                     const std::string& cwd) {
  if (name.empty()) return "empty server name";
  const std::string scope = pluginio::FindMCPServerScope(env, name, cwd);
  // The panel shows this text: a write that failed is not a change made.
  if (base::Status st = pluginio::SetMCPServerDisabled(env, name, disabled, scope, cwd); !st) {
    return st.error().What();
  }
  return {};
}

}  // namespace

std::string App::DisableMcpServer(const std::string& name) {
  return SetMcpServerDisabledText(SettingsEnv(), name, true, cwd_);
}

std::string App::EnableMcpServer(const std::string& name) {
  return SetMcpServerDisabledText(SettingsEnv(), name, false, cwd_);
}

void App::InstallMcpTools() {
  if (!mcp_manager_ || !agent_) return;
  for (std::shared_ptr<tool::Tool>& t : mcp_manager_->Tools()) agent_->RegisterTool(std::move(t));
}

}  // namespace zedod::cli::tui::app
