// libzedod_audio.so: PortAudio capture behind the plain C interface of
// audio_module.h.
#include "cli/voice/audio/audio_module.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

struct ZedodAudioStream {
  ZedodAudioSink sink = nullptr;
  void* arg = nullptr;
  PaStream* stream = nullptr;
  bool initialised = false;
};

namespace {

void Message(const std::string& text, char* err, size_t err_size) {
  if (err == nullptr || err_size == 0) return;
  std::strncpy(err, text.c_str(), err_size - 1);
  err[err_size - 1] = '\0';
}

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

int OnAudio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void* self) {
  auto* s = static_cast<ZedodAudioStream*>(self);
  if (input != nullptr && frames > 0) s->sink(s->arg, input, frames * sizeof(int16_t));
  return paContinue;
}

void Close(ZedodAudioStream* s) {
  if (s == nullptr) return;
  if (s->stream != nullptr) {
    (void)Pa_CloseStream(s->stream);  // aborts a running stream; no callback after it
    s->stream = nullptr;
  }
  if (s->initialised) {
    (void)Pa_Terminate();
    s->initialised = false;
  }
  delete s;
}

ZedodAudioStream* Open(ZedodAudioSink sink, void* arg, char* err, size_t err_size) {
  SilenceAlsaOnce();
  auto* s = new ZedodAudioStream{sink, arg};
  if (PaError e = Pa_Initialize(); e != paNoError) {
    Message(std::string("voice: portaudio context: ") + Pa_GetErrorText(e), err, err_size);
    Close(s);
    return nullptr;
  }
  s->initialised = true;
  PaStreamParameters in{};
  in.device = Pa_GetDefaultInputDevice();
  if (in.device == paNoDevice) {
    Message("voice: portaudio capture device: no default input device", err, err_size);
    Close(s);
    return nullptr;
  }
  in.channelCount = 1;
  in.sampleFormat = paInt16;
  in.suggestedLatency = Pa_GetDeviceInfo(in.device) != nullptr
                            ? Pa_GetDeviceInfo(in.device)->defaultLowInputLatency
                            : 0;
  PaError e = Pa_OpenStream(&s->stream, &in, nullptr, 16000, paFramesPerBufferUnspecified, paNoFlag,
                            &OnAudio, s);
  if (e != paNoError) {
    s->stream = nullptr;
    Message(std::string("voice: portaudio capture device: ") + Pa_GetErrorText(e), err, err_size);
    Close(s);
    return nullptr;
  }
  return s;
}

int Start(ZedodAudioStream* s, char* err, size_t err_size) {
  if (s == nullptr || s->stream == nullptr) {
    Message("device closed", err, err_size);
    return 1;
  }
  if (PaError e = Pa_StartStream(s->stream); e != paNoError) {
    Message(Pa_GetErrorText(e), err, err_size);
    return 1;
  }
  return 0;
}

const ZedodAudioApi kApi = {ZEDOD_AUDIO_API_VERSION, &Open, &Start, &Close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZedodAudioApi* zedod_audio_api(void) {
  return &kApi;
}
