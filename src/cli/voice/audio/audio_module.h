// The plain C interface of libzedod_audio.so, microphone capture through
// PortAudio (with ALSA, JACK and their own libraries under it), opened by
// portaudio_capture.cpp when dictation first starts: a run that never records
// never loads them. Both sides include this header; the module exports
// zedod_audio_api() and nothing else. No C++ type or exception crosses;
// failures come back as a message written into the caller's buffer.
//
// A stream is driven by one thread at a time; its sink runs on the audio
// library's own thread between start and close.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a member below changes; the loader refuses another version.
#define ZEDOD_AUDIO_API_VERSION 1

typedef struct ZedodAudioStream ZedodAudioStream;

// One block of signed 16-bit mono samples at 16 kHz.
typedef void (*ZedodAudioSink)(void* arg, const void* samples, size_t bytes);

typedef struct ZedodAudioApi {
  int version;
  // Initialises the library and opens the default input device for `sink`.
  // Null on failure, with the reason in `err` ("voice: portaudio capture
  // device: ..."); everything opened is then released.
  ZedodAudioStream* (*open)(ZedodAudioSink sink, void* arg, char* err, size_t err_size);
  // Starts delivering blocks. Returns 0, or nonzero with the reason in `err`.
  int (*start)(ZedodAudioStream* stream, char* err, size_t err_size);
  // Stops capture, releases the device and the library and frees `stream`;
  // no sink call runs after it returns.
  void (*close)(ZedodAudioStream* stream);
} ZedodAudioApi;

const ZedodAudioApi* zedod_audio_api(void);

#ifdef __cplusplus
}
#endif
