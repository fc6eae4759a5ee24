// Server-sent events: the decoder that turns a streamed response body into
// events, and the reader that waits for each event under the idle limit.
//
// The OpenAI Responses and Gemini clients read their streams through
// SseStream on their stream task; SseDecoder is the framing alone. Neither is
// shared between threads: one stream task owns each.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/http.h"

namespace zedod::platform::http {

// One event: its name ("" without an "event" field) and its "data" values
// joined by line feeds.
struct SseEvent {
  std::string event;
  std::string data;
};

// Reads events from a body through a 64 KiB buffer. Lines may be of any
// length; LF and CRLF ends are read alike; comments and fields other than
// "data" and "event" are skipped.
class SseDecoder {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  explicit SseDecoder(platform::http::Body& body);

  // Fills `out` (reusing its storage) with the next event: true for an
  // event, false at the end of the stream, or the body's read error. An event
  // gathered before the body ended or failed is delivered first; the end or
  // the failure comes with the next call. A read that stopped waiting (its
  // deadline passed or its context ended) fails at once, dropping any
  // half-read event.
  base::Result<bool> Next(SseEvent& out);

 private:
  enum class LineStatus { kLine, kLastLine, kEnd };
  // The next line without its line end, valid until the next call.
  LineStatus ReadLine(std::string_view& line);
  // Applies one line to `out`; true when it ends a gathered event.
  static bool Apply(std::string_view line, SseEvent& out);

  platform::http::Body& body_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string long_line_;           // a line longer than the buffer, gathered so far
  bool ended_ = false;              // the body has ended or failed
  std::optional<base::Error> err_;  // the body's failure, once ended
};

// The longest wait for the next event of a model stream.
inline constexpr std::chrono::seconds kStreamIdleLimit{600};

// Matches the idle-limit failure of any length.
extern const base::Error kErrStreamIdleTimeout;

// "stream idle timeout: no SSE event received for <limit>", the limit printed
// as a Go duration (10m0s); matches kErrStreamIdleTimeout.
base::Error StreamIdleTimeoutError(std::chrono::nanoseconds limit);

// A response body read as events, each waited for at most the idle limit.
// The limit counts from each call to Next, so the time a client spends
// handling an event does not count; comments and blank lines do not restart
// it.
class SseStream {
 public:
  explicit SseStream(std::unique_ptr<platform::http::Body> body,
                     std::chrono::nanoseconds idle_limit = kStreamIdleLimit);
  ~SseStream();
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // True for an event, false at the end of the stream; otherwise the
  // failure: the idle-limit error (kErrStreamIdleTimeout), the call context's
  // error when it ended (base::kCanceled, base::kDeadlineExceeded), or the
  // body's read error.
  base::Result<bool> Next(SseEvent& out);

  // Releases the response; Next then reports the end. Idempotent.
  void Close();

 private:
  std::unique_ptr<platform::http::Body> body_;
  SseDecoder decoder_;
  std::chrono::nanoseconds idle_limit_;
};

}  // namespace zedod::platform::http
