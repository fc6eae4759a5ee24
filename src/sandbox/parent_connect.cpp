// The CONNECT tunnel through the parent proxy.
#include <algorithm>
#include <cctype>

#include "base/strconv.h"
#include "sandbox/parent_proxy.h"

namespace zedod::sandbox {

namespace {

// An answer head larger than this is refused instead of buffered without end.
constexpr size_t kMaxAnswerHead = 1 << 20;

// The end of the head (just past its empty line), or npos while incomplete.
size_t HeadEnd(std::string_view buf) {
  // The empty line may end in LF or CRLF. In "A\r\n\r\nB" the first line feed is at 2, CRLF
  // matches at 3 and 4, and 5 is returned, the index of B. The size checks make a half-arrived
  // empty line count as incomplete.
  for (size_t p = buf.find('\n'); p != std::string_view::npos; p = buf.find('\n', p + 1)) {
    if (p + 1 < buf.size() && buf[p + 1] == '\n') return p + 2;
    if (p + 2 < buf.size() && buf[p + 1] == '\r' && buf[p + 2] == '\n') return p + 3;
  }
  return std::string_view::npos;
}

struct AnswerHead {
  int code = 0;
  std::string status;  // "407 Proxy Authentication Required"
};

// The status line and header block of an answer to CONNECT.
base::Result<AnswerHead> ParseAnswerHead(std::string_view head) {
  auto next_line = [&head]() {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view line = next_line();
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    return base::Fail(base::Errorf("malformed HTTP response {}", base::Quote(line)));
  }
  const std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  const bool proto_ok = proto.size() == 8 && proto.starts_with("HTTP/") &&
                        std::isdigit(static_cast<unsigned char>(proto[5])) && proto[6] == '.' &&
                        std::isdigit(static_cast<unsigned char>(proto[7]));
  if (!proto_ok) return base::Fail(base::Errorf("malformed HTTP version {}", base::Quote(proto)));
  const std::string_view code = status.substr(0, 3);
  // The code is exactly three digits, alone or followed by a space: "200" and "200 OK" pass, "2000
  // OK" fails because its fourth character is no space.
  if (code.size() < 3 || (status.size() > 3 && status[3] != ' ') ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(base::Errorf("malformed HTTP status code {}", base::Quote(code)));
  }
  while (!head.empty()) {
    const std::string_view h = next_line();
    if (h.empty()) break;
    const size_t colon = h.find(':');
    // The headers are checked but not kept. A folded line, which starts with a blank, fails here
    // too: it has either no colon or a blank before it.
    if (colon == 0 || colon == std::string_view::npos ||
        h.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return base::Fail(base::Errorf("malformed MIME header line: {}", h));
    }
  }
  return AnswerHead{.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'),
                    .status = std::string(status)};
}

}  // namespace

base::Result<std::unique_ptr<Conn>> ConnectViaParentProxy(const base::Context& ctx,
                                                          ContextDialer* dialer,
                                                          const ProxyURL& url,
                                                          std::string_view host, int64_t port,
                                                          std::string_view ca_file) {
  // Brackets come off so that an IPv6 literal is checked bare and gets them back exactly once in
  // target: "[2001:db8::1]" with port 8443 ends as "[2001:db8::1]:8443".
  std::string_view h = host;
  if (h.ends_with(']')) h.remove_suffix(1);
  if (h.starts_with('[')) h.remove_prefix(1);
  // The host is copied into two lines of the request, where a line break in it would add headers,
  // so it is checked before anything is dialled.
  if (!IsValidHost(h)) {
    return base::Fail(base::Errorf("invalid destination host for CONNECT: {}", base::Quote(host)));
  }
  if (port < 1 || port > 65535) {
    return base::Fail(base::Errorf("invalid destination port for CONNECT: {}", port));
  }
  if (dialer == nullptr) dialer = &DefaultDialer();
  auto dialed = dialer->DialContext(ctx, "tcp", CanonicalProxyAddress(url));
  if (!dialed) return base::Fail(dialed.error());
  std::unique_ptr<Conn> conn = std::move(*dialed);
  // This TLS session is with the proxy itself and must be up before the request is written, as
  // that may carry the proxy's credentials.
  if (url.scheme == "https") {
    auto tls = TlsClient(ctx, std::move(conn), url.host, ca_file);
    if (!tls) return base::Fail(tls.error());
    conn = std::move(*tls);
  }
  auto fail = [&conn](base::Error err) {
    conn->Close();
    return base::Fail(std::move(err));
  };
  // One deadline covers the write and every read of the answer together, so a proxy that trickles
  // bytes cannot extend it.
  conn->SetDeadline(
      ctx.Deadline().value_or(Conn::TimePoint::clock::now() + std::chrono::seconds(30)));
  // Cancelling the context closes the connection, which ends a blocked read.
  Conn* raw = conn.get();
  auto on_cancel = ctx.OnCancel([raw] { raw->Close(); });

  const std::string target = h.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", h, port)
                                                                   : fmt::format("{}:{}", h, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (const std::string auth = ProxyAuthHeader(url); !auth.empty()) {
    request += "Proxy-Authorization: " + auth + "\r\n";
  }
  request += "\r\n";
  if (auto st = conn->Write(request); !st) return fail(st.error());

  std::string buf;
  size_t end = std::string::npos;
  char chunk[4096];
  while (end == std::string::npos) {
    auto n = conn->Read(chunk);
    // After a cancel the read fails because the connection was closed; the caller gets the
    // context's error as the cause.
    if (!n) return fail(ctx.Done() ? *ctx.Err() : n.error());
    if (*n == 0) return fail(base::Error("unexpected EOF"));
    // The empty line may be split between reads, so the last two old bytes are scanned again. With
    // 40 bytes ending in "\n\r" and then "\n", the scan starts at 38, HeadEnd gives 3 and end
    // becomes 41.
    const size_t scan_from = buf.size() >= 2 ? buf.size() - 2 : 0;
    buf.append(chunk, *n);
    end = HeadEnd(std::string_view(buf).substr(scan_from));
    if (end != std::string::npos) end += scan_from;
    if (end == std::string::npos && buf.size() > kMaxAnswerHead) {
      return fail(
          base::Errorf("parent proxy CONNECT answer: head larger than {} bytes", kMaxAnswerHead));
    }
  }
  auto head = ParseAnswerHead(std::string_view(buf).substr(0, end));
  if (!head) return fail(head.error());
  if (head->code < 200 || head->code > 299) {
    return fail(base::Errorf("parent proxy CONNECT failed: {}", head->status));
  }
  // Both must go before the hand-over: a later cancel would close the tunnel through raw, and the
  // deadline would cut it off while in use.
  on_cancel.Stop();
  conn->SetDeadline(std::nullopt);
  // Bytes read past the head already belong to the tunnel, so the wrapper gets them to deliver
  // before new data.
  return std::unique_ptr<Conn>(std::make_unique<BufferedConn>(std::move(conn), buf.substr(end)));
}

}  // namespace zedod::sandbox
