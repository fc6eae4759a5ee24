/*
 * Carries one SOCKS5 conversation from greeting to relay. Serve calls Negotiate and ReadRequest in
 * wire order; both take exact byte counts through ReadFull, so payload sent early stays in the
 * stream for Pump. The request then passes the resolve, allow and dial hooks, and a refusal on
 * that path sends one reply and returns. After the success reply two Pump loops, one on the
 * caller's thread and one on a second thread, share the two streams until both directions end.
 */
#include "platform/socks5/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

namespace zedod::platform::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;
// A relay moves up to this many bytes per read.
constexpr size_t kRelayChunk = 64 * 1024;

// Exactly `n` bytes, or false at the end of the stream or on a failure.
bool ReadFull(Stream& s, char* out, size_t n) {
  // Read may deliver less than asked, so the loop advances until the count is met. With n == 0 it
  // returns true without touching the stream, which a greeting with zero methods relies on.
  while (n > 0) {
    auto got = s.Read(std::span<char>(out, n));
    if (!got || *got == 0) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

std::string IpText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, buf, sizeof buf);
  return buf;
}

// The reply: version, code, reserved, then the bound address.
void SendReply(Stream& client, ReplyCode code, const std::optional<Address>& bound) {
  // The braces build a three-byte string, so the reserved zero is kept as a real NUL byte.
  std::string out = {static_cast<char>(kVersion), static_cast<char>(code), 0};
  std::array<unsigned char, 16> bytes{};
  uint16_t port = 0;
  if (bound && !bound->ip.empty() && ::inet_pton(AF_INET6, bound->ip.c_str(), bytes.data()) == 1) {
    out.push_back(static_cast<char>(kAtypIPv6));
    out.append(reinterpret_cast<const char*>(bytes.data()), 16);
    port = bound->port;
  } else {
    if (bound && !bound->ip.empty() &&
        ::inet_pton(AF_INET, bound->ip.c_str(), bytes.data()) == 1) {
      port = bound->port;
    } else {
      // With no usable address the port stays 0 too, so such a reply is ten bytes ending in six
      // zeros.
      bytes.fill(0);
    }
    out.push_back(static_cast<char>(kAtypIPv4));
    out.append(reinterpret_cast<const char*>(bytes.data()), 4);
  }
  // Network byte order: port 4242 is 0x1092 and goes out as 0x10, 0x92.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  (void)client.Write(out);
}

// Reads the greeting and accepts "no authentication required".
bool Negotiate(Stream& client) {
  char head[2];
  if (!ReadFull(client, head, 2) || static_cast<uint8_t>(head[0]) != kVersion) return false;
  // The unsigned cast keeps the count within 0 to 255, which is exactly what the array holds.
  const size_t count = static_cast<uint8_t>(head[1]);
  std::array<char, 255> methods{};
  // The whole list is read before choosing, or leftover method bytes would be parsed as the
  // request.
  if (!ReadFull(client, methods.data(), count)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<uint8_t>(methods[i]) == kNoAuth) {
      return client.Write(std::string{static_cast<char>(kVersion), static_cast<char>(kNoAuth)})
          .has_value();
    }
  }
  (void)client.Write(std::string{static_cast<char>(kVersion), static_cast<char>(kNoAcceptableMethod)});
  return false;
}

// The request after the greeting; nullopt ends the connection (a reply, when
// the protocol has one, has been sent).
std::optional<Request> ReadRequest(Stream& client) {
  char head[4];
  if (!ReadFull(client, head, 4) || static_cast<uint8_t>(head[0]) != kVersion) return std::nullopt;
  Request req;
  // An unknown command is stored as it came; Serve refuses it only after the address and port have
  // been consumed.
  req.command = static_cast<Command>(static_cast<uint8_t>(head[1]));
  switch (static_cast<uint8_t>(head[3])) {
    case kAtypIPv4: {
      unsigned char b[4];
      if (!ReadFull(client, reinterpret_cast<char*>(b), 4)) return std::nullopt;
      req.dest.ip = IpText(AF_INET, b);
      break;
    }
    case kAtypIPv6: {
      unsigned char b[16];
      if (!ReadFull(client, reinterpret_cast<char*>(b), 16)) return std::nullopt;
      req.dest.ip = IpText(AF_INET6, b);
      break;
    }
    case kAtypDomain: {
      char len;
      if (!ReadFull(client, &len, 1)) return std::nullopt;
      // Without the unsigned cast a length of 200 could turn negative and become a huge size.
      req.dest.fqdn.resize(static_cast<uint8_t>(len));
      if (!ReadFull(client, req.dest.fqdn.data(), req.dest.fqdn.size())) return std::nullopt;
      break;
    }
    default:
      // The length of an unknown address type is unknown, so the rest of the request cannot be
      // read.
      SendReply(client, ReplyCode::kAddressNotSupported, std::nullopt);
      return std::nullopt;
  }
  unsigned char port[2];
  if (!ReadFull(client, reinterpret_cast<char*>(port), 2)) return std::nullopt;
  req.dest.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return req;
}

// Copies `from` into `to` until either ends or fails; true for a clean end
// of `from` with everything written.
bool Pump(Stream& from, Stream& to) {
  std::vector<char> buf(kRelayChunk);
  while (true) {
    auto n = from.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    // The next read waits for this write, so a slow receiver holds its sender back with at most
    // one chunk buffered here.
    if (!to.Write(std::string_view(buf.data(), *n))) return false;
  }
}

}  // namespace

std::string Address::HostPort() const {
  // The name wins even after Serve has filled in `ip`; a dial hook finds the resolved address in
  // the request it also receives.
  const std::string& host = fqdn.empty() ? ip : fqdn;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

ReplyCode ReplyForDialError(const base::Error& err) {
  const std::string text = err.What();
  if (text.find("refused") != std::string::npos) return ReplyCode::kConnectionRefused;
  if (text.find("network is unreachable") != std::string::npos) {
    return ReplyCode::kNetworkUnreachable;
  }
  return ReplyCode::kHostUnreachable;
}

void Serve(const base::Context& ctx, Stream& client, const Hooks& hooks) {
  // Closes the client on every return path below, early refusals included.
  struct CloseOnReturn {
    Stream& s;
    ~CloseOnReturn() { s.Close(); }
  } close_client{client};

  // One fixed point in time covers greeting and request together, so sending byte by byte does not
  // extend it.
  client.SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  if (!Negotiate(client)) return;
  std::optional<Request> req = ReadRequest(client);
  if (!req) return;
  // Lifted before the hooks, which may block for long, and before the relay, which may sit idle.
  client.SetDeadline(std::nullopt);

  if (!req->dest.fqdn.empty() && hooks.resolve) {
    auto resolved = hooks.resolve(ctx, req->dest.fqdn);
    if (!resolved) {
      SendReply(client, ReplyCode::kHostUnreachable, std::nullopt);
      return;
    }
    req->dest.ip = *resolved;
  }
  const bool known = req->command == Command::kConnect || req->command == Command::kBind ||
                     req->command == Command::kUdpAssociate;
  if (!known) {
    SendReply(client, ReplyCode::kCommandNotSupported, std::nullopt);
    return;
  }
  // BIND and UDP ASSOCIATE pass the rule too: denied they get kNotAllowed, allowed they get
  // kCommandNotSupported below.
  if (hooks.allow && !hooks.allow(ctx, *req)) {
    SendReply(client, ReplyCode::kNotAllowed, std::nullopt);
    return;
  }
  if (req->command != Command::kConnect || !hooks.dial) {
    SendReply(client, ReplyCode::kCommandNotSupported, std::nullopt);
    return;
  }
  auto dialed = hooks.dial(ctx, "tcp", req->dest.HostPort(), *req);
  if (!dialed) {
    SendReply(client, ReplyForDialError(dialed.error()), std::nullopt);
    return;
  }
  std::unique_ptr<Stream> upstream = std::move(*dialed);
  // Must precede the relay thread, or upstream bytes could reach the client ahead of the reply.
  SendReply(client, ReplyCode::kSucceeded, upstream->LocalAddress());

  // A clean end travels on as a half-close; a failure (or a stream that
  // cannot half-close) closes both, which ends the other direction too.
  std::once_flag once;
  // Both directions may fail at the same moment; the flag lets one of them do the closing.
  auto close_both = [&] {
    std::call_once(once, [&] {
      client.Close();
      upstream->Close();
    });
  };
  {
    // The enclosing block ends by joining this thread, so `upstream` and the lambdas outlive its
    // use of them.
    std::jthread back([&] {
      if (!Pump(*upstream, client) || !client.CloseWrite()) close_both();
    });
    if (!Pump(client, *upstream) || !upstream->CloseWrite()) close_both();
  }
  // After two clean ends only the sending halves are closed; this closes the rest.
  close_both();
}

}  // namespace zedod::platform::socks5
