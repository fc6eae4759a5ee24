// The trace file of OpenAI Responses streams: when ZEDOD_OPENAI_SSE_DUMP
// names a file, each stream appends a start line, one line per event received
// and one per stream event emitted, for debugging the wire protocol.
//
// Streams hold whole conversations, so a file created here is private (0600).
// One stream task owns each SseTraceFile; several streams may append to the
// same file at once, each line in one write so lines never tear.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/http/sse.h"
#include "provider/provider.h"

namespace zedod::cli::llm {

class SseTraceFile {
 public:
  // The open trace file, or nullptr when the variable is unset or empty or
  // the file cannot be opened.
  static std::unique_ptr<SseTraceFile> Open(const base::Clock& clock = base::SystemClock());
  ~SseTraceFile();
  SseTraceFile(const SseTraceFile&) = delete;
  SseTraceFile& operator=(const SseTraceFile&) = delete;

  // "=== stream start <RFC 3339 time with nanoseconds> ===".
  void StreamStart();
  // "<HH:MM:SS.mmm> SSE event=<quoted name> data=<data>".
  void Received(const platform::http::SseEvent& event);
  // "<HH:MM:SS.mmm> EMIT provider.<Type> <event as JSON>".
  void Emitted(const provider::StreamEvent& event);

 private:
  SseTraceFile(int fd, const base::Clock& clock) : fd_(fd), clock_(clock) {}
  std::string Clock() const;
  void WriteLine(std::string line);

  int fd_;
  const base::Clock& clock_;
};

// "provider.TextDeltaEvent" and the like.
std::string StreamEventTypeName(const provider::StreamEvent& event);
// The event's fields as a JSON object keyed by field name ({"Text":"hi"});
// an error is written as {}.
std::string StreamEventJSON(const provider::StreamEvent& event);

}  // namespace zedod::cli::llm
