// The microphone through PortAudio, which lives in libzedod_audio.so
// (audio/audio_module.h) and is opened when dictation first starts.
#include <array>
#include <cstdint>

#include "cli/voice/audio/audio_module.h"
#include "cli/voice/capture.h"
#include "platform/os/module.h"

namespace zedod::cli::voice {
namespace {

const platform::os::ModuleSpec kAudioModule = {
    .file = "libzedod_audio.so",
    .entry = "zedod_audio_api",
    .version = ZEDOD_AUDIO_API_VERSION,
#ifdef ZEDOD_AUDIO_MODULE_BUILT_AT
    .built_at = ZEDOD_AUDIO_MODULE_BUILT_AT,
#endif
    .what = "audio capture",
};

// Adapts the module's C stream to CaptureDevice. The stream is given a raw pointer to this object,
// so the object must stay at one address from Open until Close; the backend keeps it in a
// unique_ptr for that.
class PortAudioDevice final : public CaptureDevice {
 public:
  PortAudioDevice(const ZedodAudioApi& api, CaptureCallback on_block)
      : api_(api), on_block_(std::move(on_block)) {}
  ~PortAudioDevice() override { Close(); }

  // Initialises the library and opens the default input; on failure
  // everything opened is released.
  base::Status Open() {
    // Zero-filled, so it reads as an empty string even if the module writes no message.
    std::array<char, 512> err{};
    stream_ = api_.open(&OnAudio, this, err.data(), err.size());
    if (stream_ == nullptr) return base::Fail(base::Error(err.data()));
    return base::Ok();
  }

  base::Status Start() override {
    if (stream_ == nullptr) return base::Fail(base::Error("device closed"));
    std::array<char, 512> err{};
    if (api_.start(stream_, err.data(), err.size()) != 0) {
      return base::Fail(base::Error(err.data()));
    }
    return base::Ok();
  }

  void Close() override {
    if (stream_ != nullptr) {
      api_.close(stream_);  // no callback after it
      // Makes a second Close, such as the destructor's after an explicit one, do nothing.
      stream_ = nullptr;
    }
  }

 private:
  // The C interface takes a plain function and a context pointer, so `self` brings back the object
  // that Open passed as `this`.
  static void OnAudio(void* self, const void* samples, size_t bytes) {
    static_cast<PortAudioDevice*>(self)->on_block_(
        std::span<const std::byte>(static_cast<const std::byte*>(samples), bytes));
  }

  const ZedodAudioApi& api_;
  CaptureCallback on_block_;
  ZedodAudioStream* stream_ = nullptr;
};

class PortAudioBackend final : public CaptureBackend {
 public:
  base::Result<std::unique_ptr<CaptureDevice>> Open(CaptureCallback on_block) override {
    // Loading waits until Open, so a backend can be made where the library can't be loaded, and
    // the failure comes back as an error.
    const auto& module = platform::os::LoadModule<ZedodAudioApi>(kAudioModule);
    if (!module) return base::Fail(base::Wrap(module.error(), "voice: audio capture"));
    auto device = std::make_unique<PortAudioDevice>(**module, std::move(on_block));
    // On failure the device is destroyed here with a null stream, so its destructor closes
    // nothing.
    if (auto st = device->Open(); !st) return base::Fail(st.error());
    return std::unique_ptr<CaptureDevice>(std::move(device));
  }
};

}  // namespace

std::unique_ptr<CaptureBackend> PortAudioCapture() { return std::make_unique<PortAudioBackend>(); }

}  // namespace zedod::cli::voice
