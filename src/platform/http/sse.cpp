/*
 * Turns a byte stream into server-sent events and bounds the wait for each one. SseStream sets a
 * read deadline on the body and asks its decoder for an event; the decoder cuts lines out of its
 * buffer and applies them until a blank line or the end completes one. The end or failure of the
 * body is remembered, so buffered data can be delivered before it is reported.
 */
#include "platform/http/sse.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/duration.h"

namespace zedod::platform::http {

namespace {

// The reader stopped waiting (idle limit, cancellation) rather than the body
// ending or breaking.
bool SseReadInterrupted(const base::Error& err) {
  return base::Is(err, platform::http::kErrReadDeadline) || base::Is(err, base::kCanceled) ||
         base::Is(err, base::kDeadlineExceeded);
}

}  // namespace

SseDecoder::SseDecoder(platform::http::Body& body) : body_(body), buf_(kBufferSize) {}

SseDecoder::LineStatus SseDecoder::ReadLine(std::string_view& line) {
  long_line_.clear();
  for (;;) {
    if (start_ < end_) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        // Usually the line is a view straight into the buffer; only one that outgrew the buffer is
        // joined in long_line_.
        if (long_line_.empty()) {
          line = std::string_view(base + start_, pos - start_);
        } else {
          long_line_.append(base + start_, pos - start_);
          line = long_line_;
        }
        start_ = pos + 1;
        return LineStatus::kLine;
      }
    }
    if (ended_) {
      // What is left is the last line, cut off without a line feed.
      long_line_.append(buf_.data() + start_, end_ - start_);
      // Emptying the buffer makes the following call return kEnd.
      start_ = end_ = 0;
      line = long_line_;
      return long_line_.empty() ? LineStatus::kEnd : LineStatus::kLastLine;
    }
    // Make room: keep the partial line at the front, or move it aside when it
    // fills the whole buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The partial line now starts at 0 and fills all 65536 bytes; without setting it aside, the
      // read below would get an empty span.
      long_line_.append(buf_.data(), end_);
      end_ = 0;
    }
    auto n = body_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      ended_ = true;
      err_ = n.error();
      // A wait that ran out or was cancelled ends the stream there: nothing
      // half-read is delivered.
      if (SseReadInterrupted(*err_)) {
        start_ = end_ = 0;
        long_line_.clear();
        return LineStatus::kEnd;
      }
    } else if (*n == 0) {
      ended_ = true;
    } else {
      end_ += *n;
    }
  }
}

bool SseDecoder::Apply(std::string_view line, SseEvent& out) {
  // Trailing carriage returns belong to the line end.
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A blank line with nothing gathered, as after a comment, does not produce an empty event.
  if (line.empty()) return !out.data.empty() || !out.event.empty();
  if (line.front() == ':') return false;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view field = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  // Only one space is dropped: "data:  x" gives " x".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // "data: a" then "data: b" gives "a\nb".
    if (!out.data.empty()) out.data.push_back('\n');
    out.data.append(value);
  } else if (field == "event") {
    out.event.assign(value);
  }
  return false;
}

base::Result<bool> SseDecoder::Next(SseEvent& out) {
  out.event.clear();
  out.data.clear();
  for (;;) {
    std::string_view line;
    switch (ReadLine(line)) {
      case LineStatus::kLine:
        if (Apply(line, out)) return true;
        break;
      case LineStatus::kLastLine:
        if (Apply(line, out)) return true;
        [[fallthrough]];
      case LineStatus::kEnd:
        // Tested before the gathered data, so an interrupted wait never passes off half an event
        // as whole.
        if (err_ && SseReadInterrupted(*err_)) return base::Fail(*err_);
        // The next call clears `out`, finds nothing more to read and reaches the lines below.
        if (!out.data.empty() || !out.event.empty()) return true;
        if (err_) return base::Fail(*err_);
        return false;
    }
  }
}

const base::Error kErrStreamIdleTimeout = base::Error::Sentinel("stream idle timeout");

base::Error StreamIdleTimeoutError(std::chrono::nanoseconds limit) {
  return base::Error("stream idle timeout: no SSE event received for " +
                     base::FormatDuration(limit))
      .WithCause(kErrStreamIdleTimeout, /*in_text=*/false);
}

// The decoder keeps a reference to the body, so body_ must be declared, and thus initialised,
// before decoder_.
SseStream::SseStream(std::unique_ptr<platform::http::Body> body,
                     std::chrono::nanoseconds idle_limit)
    : body_(std::move(body)), decoder_(*body_), idle_limit_(idle_limit) {}

SseStream::~SseStream() { Close(); }

base::Result<bool> SseStream::Next(SseEvent& out) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_limit_);
  // Set once per event, so all reads made for one event share the same deadline.
  body_->SetReadDeadline(deadline);
  auto got = decoder_.Next(out);
  // Only an expired deadline is renamed; cancellation and other errors pass unchanged.
  if (!got && base::Is(got.error(), platform::http::kErrReadDeadline)) {
    return base::Fail(StreamIdleTimeoutError(idle_limit_));
  }
  return got;
}

void SseStream::Close() { body_->Close(); }

}  // namespace zedod::platform::http
