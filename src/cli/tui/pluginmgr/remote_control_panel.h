// RemoteControlPanel: the panel of "/remote-control". It lists the remote
// channels (WeChat only) with their state, shows the QR code of a login the
// session runs in the background, and disconnects a connected channel.
//
// The panel runs nothing itself: Enter on a disconnected channel (or in the
// error view) asks the opener to start a login, whose progress comes back
// through the UI model as SetQRCode, SetQRStatus, SetConnected and SetError;
// Disconnect asks the opener to stop the channel and forget its saved
// credentials, and a failure to forget them is shown in the error view.
//
// Opened by the /remote-control handler (cmd_remote.cpp); the UI model
// feeds it the login's messages while it is the open panel (plugin_msgs.cpp).
// THREAD-SAFETY: UI thread only; the callbacks run there too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

// One channel of the list.
struct RemoteChannel {
  std::string name;  // shown as it is
  bool connected = false;
};

class RemoteControlPanel final : public panel::Panel {
 public:
  enum class Phase { kList = 0, kQR = 1, kConnected = 2, kError = 3 };

  struct Callbacks {
    std::function<void(const std::string&)> on_connect;
    // Stops the channel and deletes its saved credentials; the deletion's
    // failure, if any.
    std::function<base::Status(const std::string&)> on_disconnect;
    std::function<void()> dismiss;
  };

  RemoteControlPanel(std::vector<RemoteChannel> channels, Callbacks callbacks);

  // The login's progress. Texts reach the panel sanitised.
  void SetQRCode(std::string ascii, std::string url);
  void SetQRStatus(std::string status);
  void SetConnected();
  void SetError(std::string text);

  termui::Cmd Update(const termui::Msg& msg) override;
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  Phase phase() const { return phase_; }
  const std::vector<RemoteChannel>& channels() const { return channels_; }
  int choice() const { return choice_; }
  int detail_choice() const { return detail_choice_; }
  const std::string& qr_status() const { return qr_status_; }
  const std::string& qr_url() const { return qr_url_; }
  const std::string& err_msg() const { return err_msg_; }

 private:
  bool ChoiceValid() const { return choice_ >= 0 && choice_ < static_cast<int>(channels_.size()); }
  void Connect();
  void Disconnect();

  Phase phase_ = Phase::kList;
  std::vector<RemoteChannel> channels_;
  int choice_ = 0;
  std::string qr_ascii_;
  std::string qr_status_;
  std::string qr_url_;
  std::string err_msg_;
  int detail_choice_ = 0;  // 0 Disconnect, 1 Back
  Callbacks callbacks_;
};

}  // namespace zedod::cli::tui::core
