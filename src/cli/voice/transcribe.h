// Streaming transcription: one recording sent as a WAV file over a WebSocket
// to the backend's speech endpoint, which answers partial transcripts while
// it works and the final one at the end.
//
// The exchange: the client sends {"config":{...},"type":"voice_start"}, waits
// for "voice_ready" (up to five stray frames tolerated), sends the file in
// binary frames of 8,192 bytes and {"type":"voice_stop"}, then reads
// "voice_partial" pieces until "voice_result" (or an error frame).
//
// Called by the composer's voice mode on a worker thread; both callbacks run
// on that thread. Cancelling `ctx` aborts the pending read or write at once
// (through the stream's own cancellation, on the calling thread's event
// loop) and the call fails with the context's error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::voice {

inline constexpr std::size_t kAudioFrameSize = 8192;
inline constexpr int kMaxStrayFrames = 5;

struct TranscribeOptions {
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(30);
  std::chrono::milliseconds read_limit = std::chrono::seconds(120);
  std::chrono::milliseconds write_limit = std::chrono::seconds(10);
};

using TextCallback = std::function<void(std::string_view text)>;

// Success means `on_result` (when given) has been called with the final text.
base::Status Transcribe(const base::Context& ctx, std::string_view api_base, std::string_view token,
                        std::string_view wav, const TextCallback& on_partial,
                        const TextCallback& on_result, const TranscribeOptions& options = {});

// "ws(s)://host/<prefix>/code/api/v1/voice-input/stream" from the API base
// URL ("http" becomes "ws", "https" "wss"); "" when the base does not parse.
std::string StreamURL(std::string_view api_base);

// A frame from the server.
struct DownMessage {
  std::string type;
  std::string session_id;
  std::string text;
  std::string code;
  std::string error;
  std::string message;
};
base::Result<DownMessage> DecodeDownMessage(std::string_view text);

// The error an error frame stands for: "<code>: <detail>", or the detail
// alone; the detail is `error`, else `message`, else "voice: server error".
base::Error FrameError(const DownMessage& frame);

}  // namespace zedod::cli::voice
