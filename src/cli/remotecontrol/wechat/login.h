// The QR login that gives the channel a bot token: LoginQR asks the bot
// service for a QR code (the remote-control panel draws it), LoginPoll polls
// its status every 3 seconds for at most 5 minutes until the user has
// scanned and confirmed it on the phone, then saves the credentials and
// allowlists the owner.
//
// Called by the remote-control panel, LoginPoll on a worker thread (it
// blocks); `on_status` is called on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/remotecontrol/wechat/client.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/remotecontrol/wechat/timing.h"

namespace zedod::cli::remotecontrol::wechat {

struct LoginOptions {
  std::string base_url = DefaultBaseURL();
  std::chrono::milliseconds tick = std::chrono::seconds(3);
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  Timing timing;
  // The deadlines of the calls; base_url and token are the login's own.
  ClientOptions client;
};

struct LoginCode {
  std::string qrcode;         // the code's token, for LoginPoll
  std::string image_content;  // what to draw as the QR image
};

base::Result<LoginCode> LoginQR(const base::Context& ctx, const LoginOptions& options = {});

// Waits for the login to be confirmed. Statuses: "wait", "scaned",
// "expired" (fails "QR code expired"), "confirmed" (saves and returns the
// credentials); others wait for the next tick.
base::Result<Credentials> LoginPoll(const base::Context& ctx, std::string_view qrcode,
                                    std::string_view state_dir,
                                    const std::function<void(std::string_view)>& on_status,
                                    const LoginOptions& options = {});

}  // namespace zedod::cli::remotecontrol::wechat
