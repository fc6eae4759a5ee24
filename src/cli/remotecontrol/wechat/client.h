// The client of WeChat's bot service: the four calls the channel makes
// (long-poll for updates, send a text, fetch a login QR code, poll its
// status), each a request of its own with a deadline of its own and headers
// built anew (the bot token as a Bearer, a fresh random X-WECHAT-UIN).
//
// Built by the QR login (no token, the default base URL) and, from the saved
// credentials, by the session that connects the channel; used by the poller
// and the reply tool.
// THREAD-SAFETY: immutable after construction; the poller's thread and the
// agent's tool thread call one Client at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/remotecontrol/wechat/records.h"
#include "platform/http/http.h"

namespace zedod::cli::remotecontrol::wechat {

// The environment variable that points the login at another bot service
// (a test double, a proxy of the organisation's).
inline constexpr std::string_view kBaseURLEnv = "ZEDOD_WECHAT_BASE_URL";

// The bot service the login talks to: the environment's when set, else the
// build's setting; ending with "/".
std::string DefaultBaseURL();

struct ClientOptions {
  std::string base_url;  // "/" is appended when missing
  std::string token;     // empty during login
  // The deadlines of the calls (tests shorten them).
  std::chrono::milliseconds poll_deadline = std::chrono::seconds(35);  // GetUpdates, PollQRStatus
  std::chrono::milliseconds call_deadline = std::chrono::seconds(15);  // SendMessage, GetQRCode
  // The time in a message's client id.
  const base::Clock* clock = &base::SystemClock();
  // Shared HTTP client; null: one of the Client's own (no overall time-out).
  std::shared_ptr<const platform::http::Client> http;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  const std::string& BaseURL() const { return options_.base_url; }

  // POST ilink/bot/getupdates. A long poll that ends at its deadline (or
  // because `ctx` ended) is no error: an empty answer carrying `cursor`.
  base::Result<UpdatesResponse> GetUpdates(const base::Context& ctx, std::string_view cursor) const;
  // POST ilink/bot/sendmessage with one text item.
  base::Status SendMessage(const base::Context& ctx, std::string_view to_user,
                           std::string_view text, std::string_view context_token) const;
  // GET ilink/bot/get_bot_qrcode?bot_type=3.
  base::Result<QRCodeResponse> GetQRCode(const base::Context& ctx) const;
  // GET ilink/bot/get_qrcode_status?qrcode=<code>; a poll that ends at its
  // deadline answers status "wait".
  base::Result<QRStatusResponse> PollQRStatus(const base::Context& ctx,
                                              std::string_view qrcode) const;

 private:
  base::Result<std::string> DoPost(const base::Context& ctx, std::string_view path,
                                   std::string body) const;
  base::Result<std::string> DoGet(const base::Context& ctx, std::string url) const;
  base::Result<std::string> Send(const base::Context& ctx, platform::http::Request request,
                                 std::string_view what) const;

  ClientOptions options_;
};

// The value of one X-WECHAT-UIN header: four random bytes read as a
// big-endian unsigned number, in decimal, base64-encoded.
std::string RandomUin();

}  // namespace zedod::cli::remotecontrol::wechat
