// /remote-control: opens the remote-control panel over the session's WeChat
// channel. The login runs in the session (InfoHost::StartRemoteLogin); its
// messages reach the panel through the UI model (plugin_msgs.cpp).
#include <memory>
#include <utility>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/commands/cmd_info.h"
#include "cli/tui/model/model.h"
#include "cli/tui/pluginmgr/remote_control_panel.h"

namespace zedod::cli::tui::core {

termui::Cmd ShowRemoteControl(Model& m) {
  if (m.info == nullptr) {
    m.ShowInfo(i18n::T("cmd.not_available", "/remote-control"));
    return nullptr;
  }
  RemoteControlPanel::Callbacks cb;
  cb.on_connect = [&m](const std::string&) {
    if (m.info != nullptr) (void)m.info->StartRemoteLogin();
  };
  cb.on_disconnect = [&m](const std::string&) {
    return m.info != nullptr ? m.info->DisconnectRemote() : base::Ok();
  };
  cb.dismiss = [&m] { m.active_panel = nullptr; };
  std::vector<RemoteChannel> channels{{.name = "WeChat", .connected = m.info->RemoteConnected()}};
  m.active_panel = std::make_shared<RemoteControlPanel>(std::move(channels), std::move(cb));
  return nullptr;
}

}  // namespace zedod::cli::tui::core
