// One dictation's recording: signed 16-bit mono samples at 16 kHz gathered
// from the capture device into a buffer reserved once for 59 seconds
// (1,888,000 bytes). Audio beyond that is dropped; the first 59 seconds are
// kept.
//
// Made by the composer's voice mode, one per recording: Start when the user
// begins dictating, Stop when the recording ends.
// THREAD-SAFETY: Start, Stop and the device's callback (on the audio thread)
// exclude each other with the recorder's lock; Stop closes the device outside
// it, so a callback in flight can finish.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "cli/voice/capture.h"

namespace zedod::cli::voice {

inline constexpr std::size_t kMaxRecording = 1'888'000;  // 59 s
inline constexpr std::size_t kMinRecording = 16'000;     // half a second

class Recorder {
 public:
  // `backend` must outlive the recorder; null: PortAudio.
  explicit Recorder(CaptureBackend* backend = nullptr);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the default capture device and starts recording;
  // "voice: recorder already started" while recording.
  base::Status Start();
  // Stops recording and hands over the samples; "voice: recording too
  // short" below half a second (and for a recorder that never started).
  base::Result<std::string> Stop();

 private:
  void Append(std::span<const std::byte> block);

  std::unique_ptr<CaptureBackend> own_backend_;
  CaptureBackend* backend_;

  std::mutex mu_;  // guards device_, pcm_ and overflow_
  std::unique_ptr<CaptureDevice> device_;
  std::string pcm_;
  bool overflow_ = false;
};

}  // namespace zedod::cli::voice
