// The narrow seam between the recorder and the microphone: a backend opens a
// capture device that delivers signed 16-bit mono blocks at 16 kHz to a
// callback on the audio library's own thread. PortAudioCapture is the real
// one; tests feed the recorder through a stand-in.
//
// THREAD-SAFETY: Open, Start and Close are called by the recorder (Open and
// Start under its lock, Close outside it); the callback runs on the device's
// thread until Close returns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"

namespace zedod::cli::voice {

using CaptureCallback = std::function<void(std::span<const std::byte> block)>;

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Starts delivering blocks.
  virtual base::Status Start() = 0;
  // Stops capture and releases the device and the library; no callback runs
  // after it returns. Idempotent.
  virtual void Close() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Opens the default capture device (16-bit, mono, 16 kHz) with `on_block`;
  // errors begin "voice: " and name the library's context or device.
  virtual base::Result<std::unique_ptr<CaptureDevice>> Open(CaptureCallback on_block) = 0;
};

// The default input device through PortAudio.
std::unique_ptr<CaptureBackend> PortAudioCapture();

}  // namespace zedod::cli::voice
