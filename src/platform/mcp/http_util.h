// Pieces the two HTTP transports share: the default round-tripper, the
// status error, a context that ends with either of two, and a body that
// refuses more than one message's worth of bytes between events.
// Internal to this package.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/http/http.h"
#include "platform/mcp/transport.h"

namespace zedod::platform::mcp {

// A child of `call` that also ends when `life` ends (the connection closed).
class LinkedContext {
 public:
  LinkedContext(const base::Context& call, const base::Context& life)
      : LinkedContext(base::WithCancel(call), life) {}
  ~LinkedContext();
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  LinkedContext(std::pair<base::Context, base::CancelFunc> made, const base::Context& life);
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelRegistration reg_;
};

// Wraps a body: a read that would take the bytes since the last Reset past
// `limit` fails with "message from MCP server exceeds <limit> bytes".
class BoundedBody final : public http::Body {
 public:
  BoundedBody(http::Body& inner, std::size_t limit) : inner_(inner), limit_(limit) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
    inner_.SetReadDeadline(d);
  }
  void Close() override { inner_.Close(); }
  void Reset() { used_ = 0; }
  // Whether a read went past the limit. The event decoder still hands on
  // what it gathered before a failing read; such an event is cut short.
  bool exceeded() const { return exceeded_; }

 private:
  http::Body& inner_;
  std::size_t limit_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

// "message from MCP server exceeds <limit> bytes"; matches kErrTooLarge.
extern const base::Error kErrTooLarge;
base::Error TooLarge(std::size_t limit);

// Whether a Content-Type names `mime` (parameters and case ignored).
bool IsMediaType(std::string_view content_type, std::string_view mime);

}  // namespace zedod::platform::mcp
