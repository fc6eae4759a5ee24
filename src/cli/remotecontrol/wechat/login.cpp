/*
 * Runs the two halves of a QR login. LoginQR fetches a code whose token the caller hands to
 * LoginPoll, which asks for its status on a fixed tick until it is confirmed, expired, timed out
 * or cancelled. Both use a client without a token. On confirmation the credentials are saved first
 * and the owner is allowlisted after that.
 */
#include "cli/remotecontrol/wechat/login.h"

#include <algorithm>

#include "base/time.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

// Keeps the caller's other client settings, such as the deadlines, but replaces the address and
// clears the token, which the login has yet to obtain.
Client LoginClient(const LoginOptions& options) {
  ClientOptions c = options.client;
  c.base_url = options.base_url;
  c.token.clear();
  return Client(std::move(c));
}

}  // namespace

base::Result<LoginCode> LoginQR(const base::Context& ctx, const LoginOptions& options) {
  auto qr = LoginClient(options).GetQRCode(ctx);
  if (!qr) return base::Fail(base::Wrap(qr.error(), "get QR code"));
  if (qr->qrcode.empty()) return base::Fail(base::Error("empty QR code token in response"));
  return LoginCode{.qrcode = std::move(qr->qrcode),
                   .image_content = std::move(qr->qrcode_img_content)};
}

base::Result<Credentials> LoginPoll(const base::Context& ctx, std::string_view qrcode,
                                    std::string_view state_dir,
                                    const std::function<void(std::string_view)>& on_status,
                                    const LoginOptions& options) {
  const Client client = LoginClient(options);
  const base::Clock& clock = *options.timing.clock;
  // At least 1 ms, because the tick is a divisor below and zero would break the division.
  const auto tick =
      std::max<std::chrono::steady_clock::duration>(options.tick, std::chrono::milliseconds(1));
  const auto start = clock.SteadyNow();
  const auto deadline = start + options.limit;
  // Ticks fall every `tick` from the start. One that falls due while a poll
  // runs is taken at once afterwards; the others are skipped.
  auto next_tick = start + tick;

  while (true) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    const auto now = clock.SteadyNow();
    if (now >= deadline) return base::Fail(base::Error("login timeout (5 minutes)"));
    // Sleeping no further than the deadline keeps the timeout punctual. The result of the sleep
    // can be ignored, as the loop tests context and time again.
    if (now < next_tick) {
      (void)options.timing.Sleep(ctx, std::min(next_tick, deadline) - now);
      continue;
    }
    // With a tick of 3 s, a poll begun at 3 s sets 6 s. If it ends at 38 s, the next starts at
    // once and sets 3 * (12 + 1) = 39 s.
    next_tick = start + tick * ((now - start) / tick + 1);

    auto status = client.PollQRStatus(ctx, qrcode);
    if (!status) {
      // Cancellation ends the login with the context's error; another failed poll is just tried
      // again at the next tick.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      continue;
    }
    if (on_status) on_status(status->status);
    if (status->status == "expired") return base::Fail(base::Error("QR code expired"));
    if (status->status != "confirmed") continue;

    Credentials credentials{
        .token = status->bot_token,
        .base_url = status->baseurl.empty() ? options.base_url : status->baseurl,
        .user_id = status->ilink_user_id,
        .account_id = status->ilink_bot_id,
    };
    // A failed save fails the login before the allowlist is touched, while a failed allowlist
    // update below is ignored.
    if (auto st = SaveCredentials(state_dir, credentials); !st) {
      return base::Fail(base::Wrap(st.error(), "save credentials"));
    }
    if (!credentials.user_id.empty()) {
      (void)AddToAllowlist(state_dir, credentials.user_id, base::UnixMilli(clock.Now()));
    }
    return credentials;
  }
}

}  // namespace zedod::cli::remotecontrol::wechat
