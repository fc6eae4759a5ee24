#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <mutex>

#include "cli/voice/capture.h"

namespace zedod::cli::voice {
namespace {

base::Error PaErr(PaError code) { return base::Error(Pa_GetErrorText(code)); }

// ALSA reports every device it probes and fails to open on standard error,
// which is the user's terminal; the failure that matters comes back as an
// error value instead.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// JACK, which PortAudio probes too, prints the same way when no JACK server
// runs. Its library comes with PortAudio's, so its message hooks are looked
// up where they are rather than linked.
void QuietJack(const char*) {}

void SilenceAlsaOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&QuietAlsa);
    using SetHook = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<SetHook>(::dlsym(RTLD_DEFAULT, name))) set(&QuietJack);
    }
  });
}

class PortAudioDevice final : public CaptureDevice {
 public:
  explicit PortAudioDevice(CaptureCallback on_block) : on_block_(std::move(on_block)) {}
  ~PortAudioDevice() override { Close(); }

  // Initialises the library and opens the default input; on failure
  // everything opened is released.
  base::Status Open() {
    SilenceAlsaOnce();
    if (PaError err = Pa_Initialize(); err != paNoError) {
      return base::Fail(base::Wrap(PaErr(err), "voice: portaudio context"));
    }
    initialised_ = true;
    PaStreamParameters in{};
    in.device = Pa_GetDefaultInputDevice();
    if (in.device == paNoDevice) {
      Close();
      return base::Fail(
          base::Wrap(base::Error("no default input device"), "voice: portaudio capture device"));
    }
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    in.suggestedLatency = Pa_GetDeviceInfo(in.device) != nullptr
                              ? Pa_GetDeviceInfo(in.device)->defaultLowInputLatency
                              : 0;
    PaError err = Pa_OpenStream(&stream_, &in, nullptr, 16000, paFramesPerBufferUnspecified,
                                paNoFlag, &OnAudio, this);
    if (err != paNoError) {
      stream_ = nullptr;
      Close();
      return base::Fail(base::Wrap(PaErr(err), "voice: portaudio capture device"));
    }
    return base::Ok();
  }

  base::Status Start() override {
    if (stream_ == nullptr) return base::Fail(base::Error("device closed"));
    if (PaError err = Pa_StartStream(stream_); err != paNoError) return base::Fail(PaErr(err));
    return base::Ok();
  }

  void Close() override {
    if (stream_ != nullptr) {
      (void)Pa_CloseStream(stream_);  // aborts a running stream; no callback after it
      stream_ = nullptr;
    }
    if (initialised_) {
      (void)Pa_Terminate();
      initialised_ = false;
    }
  }

 private:
  static int OnAudio(const void* input, void*, unsigned long frames,
                     const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
    auto* device = static_cast<PortAudioDevice*>(self);
    if (input != nullptr && frames > 0) {
      device->on_block_(std::span<const std::byte>(static_cast<const std::byte*>(input),
                                                   frames * sizeof(int16_t)));
    }
    return paContinue;
  }

  CaptureCallback on_block_;
  PaStream* stream_ = nullptr;
  bool initialised_ = false;
};

class PortAudioBackend final : public CaptureBackend {
 public:
  base::Result<std::unique_ptr<CaptureDevice>> Open(CaptureCallback on_block) override {
    auto device = std::make_unique<PortAudioDevice>(std::move(on_block));
    if (auto st = device->Open(); !st) return base::Fail(st.error());
    return std::unique_ptr<CaptureDevice>(std::move(device));
  }
};

}  // namespace

std::unique_ptr<CaptureBackend> PortAudioCapture() { return std::make_unique<PortAudioBackend>(); }

}  // namespace zedod::cli::voice
