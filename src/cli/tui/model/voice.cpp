// Voice input: Ctrl+G and the held Space, the recording, the transcription
// and what lands in the composer.
#include "cli/tui/composer/voice.h"

#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/voice/transcribe.h"
#include "cli/voice/wav.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

using std::chrono::steady_clock;

// The composer as voice input reads and writes it.
std::string VoiceComposerText(const Model& m) { return m.composer.Value(); }
// Replaces the whole text, so voice updates rebuild the full value from a saved prefix plus speech
// rather than appending.
void VoiceSetComposerText(Model& m, std::string_view text) { m.composer.SetValue(text); }
void VoiceInsertIntoComposer(Model& m, std::string_view text) { m.composer.InsertString(text); }
// Shows the cursor and starts its blink cycle again, as typing does.
termui::Cmd VoiceRestartBlink(Model& m) { return m.composer.FreezeCursorBlink(); }

template <class M>
termui::Cmd VoiceTick(std::chrono::nanoseconds d, uint64_t epoch) {
  // The epoch is captured by value when the timer starts. A timer is not withdrawn when its
  // session ends; its handler compares this number with voice.epoch instead.
  return termui::Tick(d, [epoch](steady_clock::time_point) { return termui::Msg(M{epoch}); });
}

}  // namespace

bool IsSpaceKey(const termui::KeyMsg& key) {
  // A pasted space or Alt+Space must not start a hold. A runes key counts only when it is exactly
  // one plain space.
  if (key.alt || key.paste) return false;
  return key.type == termui::KeyType::kSpace ||
         (key.type == termui::KeyType::kRunes && key.runes == U" ");
}

void VoiceRuntime::Reset() {
  // The epoch survives, so the next session gets a number that no earlier timer carries. Cancel is
  // dropped here without being called, so StopCtx has to run first when a transcription is under
  // way.
  const uint64_t keep = epoch;
  *this = VoiceRuntime();
  epoch = keep;
}

void VoiceRuntime::StopCtx() {
  // Clearing the function after the call makes a second StopCtx a no-op.
  if (cancel) {
    cancel();
    cancel = nullptr;
  }
}

bool Model::VoiceEnabled() const {
  return voice_host != nullptr && voice_host->VoiceInputEnabled();
}

bool Model::VoiceShouldClaimSpaceKey(const termui::KeyMsg& key) const {
  return VoiceEnabled() && IsSpaceKey(key);
}

// nullopt leaves the key to be typed as usual. An optional holding an empty command means the key
// was taken with nothing to run.
std::optional<termui::Cmd> Model::HandleVoiceKey(const termui::KeyMsg& key) {
  if (!VoiceEnabled() || running || active_panel != nullptr || composer.BashMode()) return std::nullopt;
  std::optional<termui::Cmd> taken;
  if (voice.phase == VoicePhase::kHoldPending && !IsSpaceKey(key)) {
    voice.Reset();  // a tap after all: the space stays and the key is typed
    return std::nullopt;
  } else if (voice.phase == VoicePhase::kRecordingSpace && !IsSpaceKey(key)) {
    taken = FinishVoiceRecording();  // the key ends the recording and is not typed
  } else {
    taken = HandleVoiceSpaceKey(key);
  }
  if (!taken) return std::nullopt;
  // The key goes no further, so the box's height and the commit of a shown
  // error are done here.
  composer.AdjustHeight();
  return termui::Batch({std::move(*taken), CommitMessages()});
}

termui::Cmd Model::ToggleVoiceRecording() {
  if (!VoiceEnabled() || running || active_panel != nullptr || composer.BashMode()) return nullptr;
  // A recording started by holding Space is left alone here, as are a pending hold and a running
  // transcription.
  if (voice.phase == VoicePhase::kIdle) return StartVoiceRecording();
  if (voice.phase == VoicePhase::kRecordingToggle) return FinishVoiceRecording();
  return nullptr;
}

termui::Cmd Model::StartVoiceRecording() {
  std::unique_ptr<voice::Recorder> rec = voice_host->NewRecorder();
  // The recorder starts before voice is touched, so a failure only shows a note and leaves the
  // state as it was.
  if (base::Status st = rec->Start(); !st) {
    ShowInfo(i18n::T("voice.err_capture", st.error().What()));
    return nullptr;
  }
  // Read before the assignment below, which replaces the whole runtime and its epoch.
  const uint64_t epoch = voice.epoch + 1;
  voice = VoiceRuntime();
  voice.phase = VoicePhase::kRecordingToggle;
  voice.recorder = std::move(rec);
  voice.epoch = epoch;
  // The transcript or the restored text is built on this snapshot, so anything typed during the
  // recording is overwritten when the transcription ends.
  voice.stored_prefix = VoiceComposerText(*this);
  return VoiceTick<VoiceMaxDurTimerMsg>(kVoiceMaxRecording, epoch);
}

std::optional<termui::Cmd> Model::HandleVoiceSpaceKey(const termui::KeyMsg& key) {
  if (!IsSpaceKey(key)) return std::nullopt;
  // Tests supply a clock; without one the real steady clock is used.
  const auto now = clock != nullptr ? clock->SteadyNow() : steady_clock::now();
  switch (voice.phase) {
    case VoicePhase::kIdle: {
      // Taken before the space goes in, so a hold can later remove every space it typed.
      std::string before = VoiceComposerText(*this);
      VoiceInsertIntoComposer(*this, " ");
      voice.Reset();
      voice.phase = VoicePhase::kHoldPending;
      // A timer from an earlier hold then fails the epoch check, even if a new hold is pending
      // when it fires.
      ++voice.epoch;
      voice.space_hold_original_value = std::move(before);
      return VoiceTick<VoiceSpaceHoldTimerMsg>(kVoiceHoldWait, voice.epoch);
    }
    case VoicePhase::kHoldPending: {
      // The first press leaves last_space_repeat_at unset, so the second never counts as a repeat.
      // With presses at 0, 500, 530 and 560 ms, the first two type a space, and the last two only
      // raise the count from 1 to 3.
      const bool repeat =
          voice.last_space_repeat_at && now - *voice.last_space_repeat_at <= kVoiceRepeatGap;
      voice.last_space_repeat_at = now;
      if (repeat) {
        ++voice.space_hold_repeat_count;
        return termui::Cmd();
      }
      // The first repeat after the press, or a slow one: typed like a press.
      voice.space_hold_repeat_count = 1;
      VoiceInsertIntoComposer(*this, " ");
      return VoiceRestartBlink(*this);
    }
    case VoicePhase::kRecordingSpace:
      voice.last_space_repeat_at = now;  // still held
      return termui::Cmd();
    case VoicePhase::kRecordingToggle:
    // The space is typed normally in these phases.
    case VoicePhase::kTranscribing:
      return std::nullopt;
  }
  return std::nullopt;
}

termui::Cmd Model::HandleSpaceHoldTimer(uint64_t epoch) {
  if (epoch != voice.epoch || voice.phase != VoicePhase::kHoldPending) return nullptr;
  const auto now = clock != nullptr ? clock->SteadyNow() : steady_clock::now();
  // Both tests must pass: enough quick repeats, and the last one recent. Repeats at 500, 530 and
  // 560 ms with the timer at 600 start a recording; if it fires at 900, the key has been quiet for
  // 340 ms and it was a tap.
  if (voice.space_hold_repeat_count >= 2 && voice.last_space_repeat_at &&
      now - *voice.last_space_repeat_at <= kVoiceHeldWithin) {
    return EnterSpaceRecording();
  }
  voice.Reset();  // a tap, or repeats too slow to be a hold: the spaces stay
  return nullptr;
}

termui::Cmd Model::EnterSpaceRecording() {
  const std::string restored = voice.space_hold_original_value;
  // Done before the microphone opens, so the held spaces vanish even if recording cannot start.
  VoiceSetComposerText(*this, restored);
  std::unique_ptr<voice::Recorder> rec = voice_host->NewRecorder();
  if (base::Status st = rec->Start(); !st) {
    ShowInfo(i18n::T("voice.err_capture", st.error().What()));
    voice.Reset();
    return nullptr;
  }
  const auto now = clock != nullptr ? clock->SteadyNow() : steady_clock::now();
  const uint64_t epoch = voice.epoch + 1;
  voice = VoiceRuntime();
  voice.phase = VoicePhase::kRecordingSpace;
  voice.recorder = std::move(rec);
  voice.epoch = epoch;
  voice.stored_prefix = restored;
  voice.recording_started_at = now;
  // Counts as a fresh repeat; an unset time would read as a released key in HandleSpaceIdleCheck.
  voice.last_space_repeat_at = now;
  return termui::Batch({VoiceTick<VoiceMaxDurTimerMsg>(kVoiceMaxRecording, epoch),
                        VoiceTick<VoiceSpaceIdleCheckMsg>(kVoiceIdleCheck, epoch)});
}

termui::Cmd Model::HandleSpaceIdleCheck(uint64_t epoch) {
  // A check that fails this test is not started again, which ends the chain once the recording is
  // over.
  if (epoch != voice.epoch || voice.phase != VoicePhase::kRecordingSpace) return nullptr;
  const auto now = clock != nullptr ? clock->SteadyNow() : steady_clock::now();
  const bool released =
      !voice.last_space_repeat_at || now - *voice.last_space_repeat_at >= kVoiceHeldWithin;
  // The minimum length keeps a recording alive through a short gap in the repeats. Otherwise the
  // check starts itself again with the same epoch.
  if (now - voice.recording_started_at >= kVoiceMinSpaceRec && released) {
    return FinishVoiceRecording();
  }
  return VoiceTick<VoiceSpaceIdleCheckMsg>(kVoiceIdleCheck, epoch);
}

termui::Cmd Model::HandleVoiceMaxDuration(uint64_t epoch) {
  if (epoch != voice.epoch || !IsRecording(voice.phase)) return nullptr;
  return FinishVoiceRecording();
}

termui::Cmd Model::FinishVoiceRecording() {
  if (!IsRecording(voice.phase) || !voice.recorder) return nullptr;
  // Moved out so that voice holds no recorder while transcribing; AbortVoice then has only the
  // context to cancel.
  std::unique_ptr<voice::Recorder> rec = std::move(voice.recorder);
  base::Result<std::string> pcm = rec->Stop();
  rec.reset();
  // A recording that is too short also ends here, before anything is sent.
  if (!pcm) {
    voice.Reset();
    ShowInfo(i18n::T("voice.err_capture", pcm.error().What()));
    return nullptr;
  }
  std::string wav = voice::BuildWAV16LE(*pcm, voice::kSampleRate);
  voice.phase = VoicePhase::kTranscribing;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Kept so EndVoiceSession can stop the request when the session is aborted.
  voice.cancel = std::move(cancel);
  return termui::Batch({VoiceTranscribeCmd(ctx, std::move(wav)), spinner.Start("voice")});
}

termui::Cmd Model::VoiceTranscribeCmd(base::Context ctx, std::string wav) {
  VoiceHost* host = voice_host;
  // Shared, so copying the command does not copy the audio.
  auto audio = std::make_shared<const std::string>(std::move(wav));
  // Captures the host pointer and never the model, because the command may run on another thread.
  // Outcomes go back through SendAsync, and the returned message is empty.
  return [host, ctx = std::move(ctx), audio]() -> termui::Msg {
    base::Result<std::string> token = host->Token();
    // An empty token is treated as not being logged in, even though the lookup succeeded.
    if (!token || token->empty()) {
      host->SendAsync(VoiceErrUIMsg{token ? base::Error("not logged in") : token.error()});
      return termui::Msg();
    }
    base::Status st = voice::Transcribe(
        ctx, host->APIBaseURL(), *token, *audio,
        [host](std::string_view t) { host->SendAsync(VoicePartialUIMsg{std::string(t)}); },
        [host](std::string_view t) { host->SendAsync(VoiceResultUIMsg{std::string(t)}); });
    if (!st) host->SendAsync(VoiceErrUIMsg{st.error()});
    return termui::Msg();
  };
}

void Model::ApplyVoicePartial(std::string_view delta) {
  if (voice.phase != VoicePhase::kTranscribing || delta.empty()) return;
  voice.partial_buf += delta;
  // Deltas accumulate and the text is rebuilt each time: prefix "note: " with "hello " and then
  // "world" shows "note: hello world".
  VoiceSetComposerText(*this, voice.stored_prefix + voice.partial_buf);
}

void Model::ApplyVoiceResult(std::string_view text) {
  if (voice.phase != VoicePhase::kTranscribing) return;
  // The result is the full transcript and replaces the partial text instead of following it.
  EndVoiceSession(voice.stored_prefix + std::string(text));
}

void Model::ApplyVoiceError(const base::Error& err) {
  // After an abort the phase is idle, so the error caused by the cancellation is dropped here
  // without a note.
  if (voice.phase != VoicePhase::kTranscribing) return;
  EndVoiceSession(voice.stored_prefix);
  if (!err.What().empty()) ShowInfo(i18n::T("voice.err_transcribe", err.What()));
}

// Takes its own copy, since callers pass strings stored in voice and Reset wipes those. StopCtx
// must precede Reset, which would discard cancel uncalled.
void Model::EndVoiceSession(std::string value) {
  VoiceSetComposerText(*this, value);
  voice.StopCtx();
  spinner.Stop("voice");
  voice.Reset();
}

void Model::AbortVoice() {
  if (voice.phase == VoicePhase::kIdle) return;
  if (voice.recorder) {
    (void)voice.recorder->Stop();  // the samples and any error are dropped
    voice.recorder.reset();
  }
  // A pending hold has not set stored_prefix yet, so its own saved text is used.
  std::string value = voice.phase == VoicePhase::kHoldPending ? voice.space_hold_original_value
                                                              : voice.stored_prefix;
  EndVoiceSession(std::move(value));
}

std::string Model::VoiceStatusSegment() const {
  switch (voice.phase) {
    case VoicePhase::kRecordingToggle:
      return i18n::T("voice.status_recording");
    case VoicePhase::kRecordingSpace:
      return i18n::T("voice.status_recording_space");
    case VoicePhase::kTranscribing:
      return i18n::T("voice.status_processing", std::string(spinner.Frame()));
    case VoicePhase::kIdle:
    // A pending hold may still turn out to be a tap, so it shows nothing.
    case VoicePhase::kHoldPending:
      return std::string();
  }
  return std::string();
}

}  // namespace zedod::cli::tui::core
