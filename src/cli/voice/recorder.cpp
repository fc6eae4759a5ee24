/*
 * Gathers audio blocks from a capture device into one bounded buffer and hands the bytes over when
 * recording ends. Start opens a device whose callback leads to Append, and stores it only once it
 * is running. Append copies blocks in under the lock, and Stop takes both the device and the
 * buffer away. A set device_ is what marks a recording as active for all three.
 */
#include "cli/voice/recorder.h"

#include <cstring>

namespace zedod::cli::voice {

Recorder::Recorder(CaptureBackend* backend) : backend_(backend) {
  if (backend_ == nullptr) {
    own_backend_ = PortAudioCapture();
    backend_ = own_backend_.get();
  }
}

Recorder::~Recorder() {
  std::unique_ptr<CaptureDevice> device;
  {
    std::lock_guard lock(mu_);
    device = std::move(device_);
  }
  if (device) device->Close();
}

base::Status Recorder::Start() {
  std::lock_guard lock(mu_);
  if (device_) return base::Fail(base::Error("voice: recorder already started"));
  pcm_.clear();
  pcm_.reserve(kMaxRecording);
  overflow_ = false;
  auto device = backend_->Open([this](std::span<const std::byte> block) { Append(block); });
  if (!device) return base::Fail(device.error());
  if (auto st = (*device)->Start(); !st) {
    (*device)->Close();
    return base::Fail(base::Wrap(st.error(), "voice: start device"));
  }
  // Set last, so a failed start leaves the recorder idle and startable. A block that arrives
  // meanwhile waits in Append for the lock and then finds device_ set.
  device_ = std::move(*device);
  return base::Ok();
}

void Recorder::Append(std::span<const std::byte> block) {
  if (block.empty()) return;
  std::lock_guard lock(mu_);
  // After Stop took the buffer, a block still in flight is dropped.
  if (!device_ || overflow_) return;
  // Reached when earlier blocks filled the buffer exactly: 590 blocks of 3,200 bytes make
  // 1,888,000, and the next one lands here.
  if (pcm_.size() >= kMaxRecording) {
    overflow_ = true;
    return;
  }
  std::size_t n = block.size();
  const std::size_t room = kMaxRecording - pcm_.size();
  if (n > room) {
    n = room;
    overflow_ = true;
  }
  // Within the reserved room: never reallocates on the audio thread.
  const std::size_t at = pcm_.size();
  pcm_.resize(at + n);
  std::memcpy(pcm_.data() + at, block.data(), n);
}

base::Result<std::string> Recorder::Stop() {
  std::unique_ptr<CaptureDevice> device;
  std::string pcm;
  {
    std::lock_guard lock(mu_);
    device = std::move(device_);
    pcm = std::move(pcm_);
    pcm_ = std::string();
    overflow_ = false;
  }
  if (device) device->Close();
  if (pcm.size() < kMinRecording) return base::Fail(base::Error("voice: recording too short"));
  return pcm;
}

}  // namespace zedod::cli::voice
