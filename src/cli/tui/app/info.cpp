// The App as the information and account commands see it: the status facts,
// the sub-agent list, the login inside the UI and the release check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/subagent_runner.h"
#include "cli/auth/oauth_login.h"
#include "cli/localenv/project.h"
#include "cli/sandboxio/service.h"
#include "cli/tracing/tracing.h"
#include "cli/tui/app/account.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/update/updater.h"

namespace zedod::cli::tui::app {

namespace termui = platform::termui;

core::StatusFacts App::CurrentStatus() const {
  core::StatusFacts f;
  f.version = version_;
  f.session_id = SessionID();
  f.session_title = session_title_;
  f.cwd = cwd_;
  f.user_display = UserDisplay();
  f.workspace_name = WorkspaceName();
  f.model_name = model_name_;
  f.permission_mode = PermissionContext().mode;
  if (agent_) f.messages = static_cast<int>(agent_->SharedMessages().vec().size());
  f.skills = static_cast<int>(svc_->skills.size());
  f.agents = svc_->sub_agents ? static_cast<int>(svc_->sub_agents->definitions.size()) : 0;
  if (svc_->sandbox) {
    const sandboxio::Status st = svc_->sandbox->GetStatus();
    f.sandbox =
        core::StatusFacts::Sandbox{st.enabled, st.active, st.unavailable_reason, st.platform};
  }
  if (const presence::IntentExtractor* x = account_->Extractor(); x != nullptr) {
    f.has_intent_extractor = true;
    f.task_id = x->CurrentTaskID();
  }
  f.otel_endpoint = otel_endpoint_;
  const char* capture = std::getenv("ZEDOD_OTEL_CAPTURE_CONTENT");
  f.otel_capture = capture == nullptr || std::string_view(capture) != "false";
  f.credits_text = account_->CreditsText();
  f.credits_consumed = account_->SessionCreditsUsed();
  f.context_window = context_window_;
  if (context_window_ > 0) f.context_tokens = EstimateContextTokens();
  return f;
}

std::vector<core::AgentSummaryRow> App::AgentDefinitions() const {
  std::vector<core::AgentSummaryRow> rows;
  if (!svc_->sub_agents) return rows;
  for (const subagent::AgentDefinition& d : svc_->sub_agents->definitions) {
    rows.push_back({d.name, d.description, d.model, d.allowed_tools});
  }
  return rows;
}

bool App::HasTeamPresence() const {
  return account_->PresenceClient() != nullptr && !repo_url_.empty();
}

bool App::InGitRepo() const { return !cwd_.empty() && !localenv::FindGitRoot(cwd_).empty(); }

termui::Cmd App::LoginCmd() {
  // The login's own token store, over the session's: a new token replaces
  // the stored one only once the login succeeded, so a login that fails or
  // is abandoned leaves the user signed in as before. The address goes to
  // the screen too: without a browser (or with one that did not come up)
  // it is the only way to finish the login.
  auto opener = std::make_shared<browser::Opener>();
  auto login = std::make_shared<auth::OAuthLogin>(auth::OAuthLoginOptions{
      .tokens = svc_->tokens->options(), .open_url = [this, opener](std::string_view url) {
        SendAsync(core::LoginURLMsg{std::string(url)});
        return opener->Open(url);
      }});
  // Ends when the program stops: a login still waiting for the browser
  // must not hold the way out.
  base::Context ctx = svc_->side_ctx;
  return [login, ctx]() -> termui::Msg {
    core::LoginResultMsg out;
    // What the login prints is not for the screen the UI draws.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    base::Status signed_in = login->SignIn(ctx, quiet);
    if (quiet >= 0) ::close(quiet);
    if (!signed_in) {
      out.err = signed_in.error();
      return termui::Msg(std::move(out));
    }
    base::Result<std::string> token = login->GetToken();
    if (!token) {
      out.err = token.error();
      return termui::Msg(std::move(out));
    }
    base::Result<auth::UserInfo> user = login->GetUserInfo(ctx, *token);
    if (!user) {
      out.err = user.error();
      return termui::Msg(std::move(out));
    }
    out.info = core::UserInfo{user->id, user->name, user->email, user->created_at};
    return termui::Msg(std::move(out));
  };
}

termui::Cmd App::CheckVersionCmd() {
  // Development builds never ask.
  if (!tracing::IsReleaseBuild(version_)) return nullptr;
  update::Settings settings = update::BuildSettings();
  if (!install_method_.empty()) settings.install_method = install_method_;
  auto updater = std::make_shared<const update::Updater>(std::move(settings));
  base::Context ctx = ctx_;
  const bool npm = install_method_ == update::kInstallNPM;
  return [updater, ctx, npm] {
    base::Result<std::string> latest =
        npm ? updater->CheckLatestNPMVersion(ctx) : updater->CheckLatestVersion(ctx);
    return termui::Msg(core::VersionCheckMsg{latest ? *latest : std::string()});
  };
}

termui::Cmd App::UpdateCmd(std::string version) {
  if (!tracing::IsReleaseBuild(version_)) return nullptr;
  update::Settings settings = update::BuildSettings();
  if (!install_method_.empty()) settings.install_method = install_method_;
  return core::UpdateCommand(std::make_shared<const update::Updater>(std::move(settings)),
                             std::move(version));
}

}  // namespace zedod::cli::tui::app
