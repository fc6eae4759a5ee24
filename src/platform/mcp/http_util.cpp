/*
 * Implements what HTTP transports need around a request: sending it, describing a failed status,
 * tying its lifetime to the connection and limiting the size of what comes back. The size error
 * carries kErrTooLarge as its cause, so callers can tell it from an ordinary read failure.
 */
#include "platform/mcp/http_util.h"

#include <algorithm>

#include "base/text.h"
#include "platform/termui/text.h"

namespace zedod::platform::mcp {

RoundTripper DefaultRoundTripper() {
  // Built once, on first use, and shared; each returned function also holds a reference that keeps
  // the client alive.
  static const std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  return
      [c = client](const base::Context& ctx, const http::Request& req) { return c->Do(ctx, req); };
}

base::Error HTTPStatusError(std::string_view method, std::string_view url,
                            const http::Response& response, std::string_view body) {
  std::string text = fmt::format("{} {}: {}", method, url, response.status);
  std::string_view snippet = base::TrimSpace(base::TruncateUTF8(body, 512));
  if (!snippet.empty()) {
    text += ": ";
    // The text comes from the server, so it is sanitized before it can reach a terminal.
    text += termui::Sanitize(snippet);
  }
  return base::Error(std::move(text)).WithStatus(response.status_code);
}

LinkedContext::LinkedContext(std::pair<base::Context, base::CancelFunc> made,
                             const base::Context& life)
    : ctx_(std::move(made.first)), cancel_(std::move(made.second)), reg_(life.OnCancel(cancel_)) {}

LinkedContext::~LinkedContext() {
  // Unhooks from life first, then cancels, which releases the child context even when the call
  // ended normally.
  reg_.Stop();
  cancel_();
}

const base::Error kErrTooLarge = base::Error::Sentinel("message too large");

base::Error TooLarge(std::size_t limit) {
  return base::Errorf("message from MCP server exceeds {} bytes", limit)
      .WithCause(kErrTooLarge, false);
}

base::Result<std::size_t> BoundedBody::Read(std::span<char> buf) {
  if (used_ < limit_) {
    // With a limit of 10 and 8 bytes used, a larger buffer is cut to 2. Once the limit is used up,
    // the next read fails without touching inner_.
    std::size_t room = std::min(buf.size(), limit_ - used_);
    auto n = inner_.Read(buf.first(room));
    if (n) used_ += *n;
    return n;
  }
  exceeded_ = true;
  return base::Fail(TooLarge(limit_));
}

bool IsMediaType(std::string_view content_type, std::string_view mime) {
  // Without a ";" find gives npos and the whole value is compared.
  std::string_view head = content_type.substr(0, content_type.find(';'));
  return base::EqualFoldASCII(base::TrimSpace(head), mime);
}

}  // namespace zedod::platform::mcp
