// Remote control from the panel's side: the QR login (one at a time: a new
// login cancels the one before and only the newest one's messages are
// heard), the channel's state and the disconnect.
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "cli/remotecontrol/wechat/login.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/core/services.h"

namespace zedod::cli::tui::app {

bool App::RemoteConnected() const {
  App::Services& s = *svc_;
  std::lock_guard lock(s.wechat_mu);
  return s.wechat_client != nullptr;
}

uint64_t App::StartRemoteLogin() {
  App::Services& s = *svc_;
  std::lock_guard lock(s.login_mu);
  if (s.login_closed) return s.login_seq;
  // The login before this one ends; whatever it still posts is dropped.
  if (s.login_cancel) s.login_cancel();
  const uint64_t login = ++s.login_seq;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  s.login_cancel = cancel;
  s.login_threads.emplace_back([this, ctx = ctx, login] { RunRemoteLogin(ctx, login); });
  return login;
}

uint64_t App::CurrentRemoteLogin() const {
  App::Services& s = *svc_;
  std::lock_guard lock(s.login_mu);
  return s.login_seq;
}

void App::RunRemoteLogin(const base::Context& ctx, uint64_t login) {
  namespace wechat = remotecontrol::wechat;
  const std::string state_dir = svc_->wechat_state_dir;
  auto fail = [&](base::Error err) { SendAsync(core::WeixinLoginErrorMsg{std::move(err), login}); };
  // A cancelled login connects nothing: the newer one decides.
  auto connect = [&](const wechat::Credentials& creds) {
    if (ctx.Done()) return;
    if (auto st = StartWechat(creds); !st) return fail(st.error());
    SendAsync(core::WeixinLoginSuccessMsg{login});
  };

  if (auto saved = wechat::LoadCredentials(state_dir)) return connect(*saved);
  auto code = wechat::LoginQR(ctx);
  if (!code) return fail(code.error());
  SendAsync(
      core::WeixinQRReadyMsg{core::FormatQRCode(code->image_content), code->image_content, login});
  auto creds = wechat::LoginPoll(ctx, code->qrcode, state_dir, [&](std::string_view status) {
    SendAsync(core::WeixinQRStatusMsg{std::string(status), login});
  });
  if (!creds) return fail(creds.error());
  connect(*creds);
}

base::Status App::DisconnectRemote() {
  App::Services& s = *svc_;
  StopWechat();
  const std::string path = base::path::Join(s.wechat_state_dir, "credentials.json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();  // nothing saved
  return remotecontrol::wechat::RemoveCredentials(s.wechat_state_dir);
}

}  // namespace zedod::cli::tui::app
