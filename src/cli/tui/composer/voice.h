// Voice input in the prompt: the state of one dictation (VoiceRuntime) and
// the session's side it needs (VoiceHost). The state machine itself is made
// of methods of Model (voice.cpp): Ctrl+G starts and stops a recording, a
// held Space (seen through the terminal's key auto-repeat) records until the
// key is let go, and the transcript lands in the composer after the text
// that stood there when the recording began. Nothing is submitted.
//
// Every timer voice input starts carries the epoch current when it started;
// a tick of another epoch, or one that arrives in the wrong phase, is
// ignored, so a tick of an earlier recording never ends a later one.
//
// THREAD-SAFETY: VoiceRuntime belongs to the UI thread. VoiceHost:
// VoiceInputEnabled and NewRecorder on the UI thread; Token, APIBaseURL and
// SendAsync on the transcription's worker thread (and never on the UI
// thread, which would wait on itself once the UI queue is full).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/voice/recorder.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

enum class VoicePhase {
  kIdle = 0,
  kHoldPending = 1,      // Space was pressed; is it held?
  kRecordingToggle = 2,  // started with Ctrl+G
  kRecordingSpace = 3,   // started by holding Space
  kTranscribing = 4,
};

inline bool IsRecording(VoicePhase p) {
  return p == VoicePhase::kRecordingToggle || p == VoicePhase::kRecordingSpace;
}

// A Space press, with no Alt: reported as the Space key or as the single
// typed character U+0020 (never a paste).
bool IsSpaceKey(const platform::termui::KeyMsg& key);

// The timings of a dictation.
inline constexpr std::chrono::milliseconds kVoiceHoldWait{600};     // a tap or a hold?
inline constexpr std::chrono::milliseconds kVoiceRepeatGap{120};    // auto-repeats are closer
inline constexpr std::chrono::milliseconds kVoiceHeldWithin{250};   // last repeat still "held"
inline constexpr std::chrono::milliseconds kVoiceIdleCheck{100};    // release polling
inline constexpr std::chrono::milliseconds kVoiceMinSpaceRec{800};  // shortest Space recording
inline constexpr std::chrono::seconds kVoiceMaxRecording{59};

struct VoiceRuntime {
  VoicePhase phase = VoicePhase::kIdle;
  std::unique_ptr<voice::Recorder> recorder;  // open while recording
  uint64_t epoch = 0;                         // generation of the timers
  std::string stored_prefix;                  // the composer's text at the start
  std::string partial_buf;                    // the partial transcript so far
  base::CancelFunc cancel;                    // the running transcription's
  std::string space_hold_original_value;      // the text before the first Space
  int space_hold_repeat_count = 0;
  std::chrono::steady_clock::time_point recording_started_at{};
  std::optional<std::chrono::steady_clock::time_point> last_space_repeat_at;

  // Every field back to its zero value but the epoch.
  void Reset();
  // Cancels the running transcription, if any.
  void StopCtx();
};

// The session's side of voice input. The App is the real one; it must
// outlive the program.
class VoiceHost {
 public:
  virtual ~VoiceHost() = default;
  // The user's choice (the "voice_input" preference, or /voice).
  virtual bool VoiceInputEnabled() const = 0;
  // A recorder on the default capture device, not started.
  virtual std::unique_ptr<voice::Recorder> NewRecorder() = 0;
  // The login token; an empty token counts as not logged in.
  virtual base::Result<std::string> Token() const = 0;
  // The backend's base URL, the speech service's host.
  virtual std::string APIBaseURL() const = 0;
  // Posts a UI message through the UI queue, waiting while it is full.
  virtual void SendAsync(platform::termui::Msg msg) = 0;
};

}  // namespace zedod::cli::tui::core
