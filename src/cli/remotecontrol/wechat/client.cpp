/*
 * Carries out the calls to WeChat's bot service. A public call puts its own deadline on the
 * caller's context, then goes through DoPost or DoGet, which add the headers, and on to Send,
 * which reads a bounded answer and turns transport errors and any status but 200 into failures.
 * The text that comes back is decoded, except for a sent message. The two long polls treat an
 * ended context as a normal empty result, while the other calls report it as an error.
 */
#include "cli/remotecontrol/wechat/client.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "platform/http/read_up_to.h"
#include "platform/http/urlform.h"

#ifndef ZEDOD_WECHAT_BASE_URL
#define ZEDOD_WECHAT_BASE_URL "https://ilinkai.weixin.qq.com/"
#endif

namespace zedod::cli::remotecontrol::wechat {
namespace {

namespace http = platform::http;

// Answers of the bot service are small JSON records; a long poll carrying
// many messages stays far below this.
constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;

std::string WithSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

http::Headers BuildHeaders(std::string_view token) {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("AuthorizationType", "ilink_bot_token");
  h.Set("Authorization", std::string("Bearer ") + std::string(token));
  h.Set("X-WECHAT-UIN", RandomUin());
  return h;
}

// The base URL and `path` joined as URL paths: one "/" between them, the
// base's query kept.
base::Result<std::string> JoinPath(std::string_view base, std::string_view path) {
  auto parts = http::ParseURL(base);
  if (!parts) return base::Fail(base::Errorf("parse \"{}\": invalid URL", base));
  std::string joined = parts->scheme + "://" + parts->hostport;
  // Slashes are stripped from both sides so that exactly one joins them: "/bot/v1/" and
  // "ilink/bot/getupdates" give "/bot/v1/ilink/bot/getupdates", and a path of "/" shrinks to
  // nothing first.
  std::string p = parts->path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  joined += p + "/" + std::string(rel);
  if (!parts->query.empty()) joined += "?" + parts->query;
  return joined;
}

// Whether a failed call ended because its own deadline passed or the
// caller's context ended: for the long-polling calls, the poll simply ended.
bool PollEnded(const base::Context& call_ctx) { return call_ctx.Done(); }

}  // namespace

std::string DefaultBaseURL() {
  // The name is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise. A variable set to "" counts as not set.
  if (const char* env = std::getenv(std::string(kBaseURLEnv).c_str()); env != nullptr && *env != 0) {
    return WithSlash(env);
  }
  return WithSlash(ZEDOD_WECHAT_BASE_URL);
}

// The bytes 00 00 01 02 give 258, sent as "MjU4". If no random bytes can be had, the number stays
// 0 and the header is "MA=="; the call still goes out.
std::string RandomUin() {
  auto bytes = base::RandomBytes(4);
  uint32_t n = 0;
  if (bytes && bytes->size() == 4) {
    // Without the cast, a byte such as 0xFF could be a negative char, and its sign bits would
    // overwrite the bytes already shifted in.
    for (char c : *bytes) n = (n << 8) | static_cast<unsigned char>(c);
  }
  return base::Base64Encode(std::to_string(n));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // GetQRCode and PollQRStatus append their paths directly to this URL, so they depend on the
  // final slash.
  options_.base_url = WithSlash(std::move(options_.base_url));
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
  if (!options_.http) options_.http = std::make_shared<const http::Client>();
}

base::Result<std::string> Client::Send(const base::Context& ctx, http::Request request,
                                       std::string_view what) const {
  auto resp = options_.http->Do(ctx, request);
  if (!resp) return base::Fail(resp.error());
  // Asks for one byte more than allowed, which tells an answer of exactly 16 MiB (accepted) from a
  // longer one (refused).
  auto read = http::ReadUpTo(*resp->body, kMaxAnswer + 1);
  // Closed before the checks, so each return below leaves the body closed.
  resp->body->Close();
  if (read.err) return base::Fail(*read.err);
  // Tested before the status, because the status error quotes the whole body and so stays bounded
  // too.
  if (read.bytes.size() > kMaxAnswer) {
    return base::Fail(base::Errorf("{}: answer larger than {} bytes", what, kMaxAnswer));
  }
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("{} {}: {}", what, resp->status_code, read.bytes)
                          .WithStatus(resp->status_code));
  }
  return std::move(read.bytes);
}

base::Result<std::string> Client::DoPost(const base::Context& ctx, std::string_view path,
                                         std::string body) const {
  auto url = JoinPath(options_.base_url, path);
  if (!url) return base::Fail(base::Wrap(url.error(), "url"));
  http::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = BuildHeaders(options_.token);
  // Must come before the body is moved into the request, after which its size is no longer known.
  req.headers.Set("Content-Length", std::to_string(body.size()));
  req.body = std::move(body);
  req.same_origin_redirects_only = true;  // the bot token stays with its service
  return Send(ctx, std::move(req), path);
}

// Unlike DoPost, takes a complete URL and does not join it to the base; the caller escapes the
// query values.
base::Result<std::string> Client::DoGet(const base::Context& ctx, std::string url) const {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = BuildHeaders(options_.token);
  req.same_origin_redirects_only = true;
  // A copy, since the request that owns the URL is moved away in the call below.
  const std::string what = "GET " + req.url;
  return Send(ctx, std::move(req), what);
}

base::Result<UpdatesResponse> Client::GetUpdates(const base::Context& ctx,
                                                 std::string_view cursor) const {
  auto [call, cancel] = base::WithTimeout(ctx, options_.poll_deadline);
  auto body = DoPost(call, "ilink/bot/getupdates", EncodeGetUpdates(cursor));
  // Must be read before cancel(), which itself ends the context; the other way round, each failed
  // call would look like a poll that ran out.
  const bool ended = PollEnded(call);
  cancel();
  if (!body) {
    // Handing the cursor back lets the caller store the answer like any other and poll again from
    // the same place.
    if (ended) return UpdatesResponse{.get_updates_buf = std::string(cursor)};
    return base::Fail(body.error());
  }
  auto decoded = DecodeUpdates(*body);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode getupdates"));
  return decoded;
}

base::Status Client::SendMessage(const base::Context& ctx, std::string_view to_user,
                                 std::string_view text, std::string_view context_token) const {
  // Four random bytes give 8 hex digits, so two messages sent in the same millisecond still get
  // different ids. Without random bytes nothing is sent.
  auto suffix = base::RandomHex(4);
  if (!suffix) return base::Fail(suffix.error());
  const std::string client_id =
      fmt::format("zedod-weixin-{}-{}", base::UnixMilli(options_.clock->Now()), *suffix);
  auto [call, cancel] = base::WithTimeout(ctx, options_.call_deadline);
  auto body = DoPost(call, "ilink/bot/sendmessage",
                     EncodeSendMessage(to_user, client_id, text, context_token));
  cancel();
  if (!body) return base::Fail(body.error());
  return base::Ok();
}

base::Result<QRCodeResponse> Client::GetQRCode(const base::Context& ctx) const {
  auto [call, cancel] = base::WithTimeout(ctx, options_.call_deadline);
  auto body = DoGet(call, options_.base_url + "ilink/bot/get_bot_qrcode?bot_type=3");
  cancel();
  if (!body) return base::Fail(body.error());
  auto decoded = DecodeQRCode(*body);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode qrcode"));
  return decoded;
}

base::Result<QRStatusResponse> Client::PollQRStatus(const base::Context& ctx,
                                                    std::string_view qrcode) const {
  auto [call, cancel] = base::WithTimeout(ctx, options_.poll_deadline);
  auto body = DoGet(
      call, options_.base_url + "ilink/bot/get_qrcode_status?qrcode=" + http::QueryEscape(qrcode));
  // Read before cancel() for the same reason as in GetUpdates.
  const bool ended = PollEnded(call);
  cancel();
  if (!body) {
    if (ended) return QRStatusResponse{.status = "wait"};
    return base::Fail(body.error());
  }
  auto decoded = DecodeQRStatus(*body);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode qr status"));
  return decoded;
}

}  // namespace zedod::cli::remotecontrol::wechat
