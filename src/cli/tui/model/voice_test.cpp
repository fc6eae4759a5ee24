#include "cli/tui/composer/voice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/clock.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/voice/wav.h"
#include "fakespeech/fake_speech.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core::voicetest {

using namespace std::chrono_literals;
using fakespeech::FakeSpeech;
using termui::KeyMsg;
using termui::KeyType;

// The microphone: the test pushes samples through the callback the recorder
// gave when it opened the device.
class StandInMic final : public voice::CaptureBackend {
 public:
  class Device final : public voice::CaptureDevice {
   public:
    // Keeps a reference to the microphone, which must outlive the device. Start and Close only
    // flip its running flag, which the tests read to see whether recording is on.
    explicit Device(StandInMic& mic) : mic_(mic) {}
    base::Status Start() override {
      mic_.running = true;
      return base::Ok();
    }
    void Close() override { mic_.running = false; }

   private:
    StandInMic& mic_;
  };

  base::Result<std::unique_ptr<voice::CaptureDevice>> Open(voice::CaptureCallback cb) override {
    // Counted before the failure check, so failed attempts show up too. The busy-session test
    // compares this count to prove that no device was opened.
    ++opened;
    if (fail_open) return base::Fail(base::Error("voice: stand-in device: none"));
    callback = std::move(cb);
    return std::unique_ptr<voice::CaptureDevice>(std::make_unique<Device>(*this));
  }
  // `seconds` of 16 kHz mono samples, in blocks as the audio thread sends them.
  void Speak(double seconds) {
    // 16,000 samples of two bytes make 32,000 bytes a second, so Speak(1.0) sends ten blocks of
    // 3,200 bytes, 100 ms each.
    const std::string pcm(static_cast<size_t>(seconds * 32000), '\x21');
    for (size_t at = 0; at < pcm.size(); at += 3200) {
      // substr shortens the last block when the length is not a multiple of 3,200.
      const auto piece = std::string_view(pcm).substr(at, 3200);
      // Runs on the test's own thread and needs an earlier successful Open, which stores the
      // callback.
      callback(std::span<const std::byte>(reinterpret_cast<const std::byte*>(piece.data()),
                                          piece.size()));
    }
  }

  voice::CaptureCallback callback;
  bool running = false;
  bool fail_open = false;
  int opened = 0;
};

class StandInVoiceHost final : public VoiceHost {
 public:
  bool VoiceInputEnabled() const override { return enabled; }
  std::unique_ptr<voice::Recorder> NewRecorder() override {
    // Every recorder shares the one microphone, so its open count and flags carry over from one
    // recording to the next.
    return std::make_unique<voice::Recorder>(&mic);
  }
  base::Result<std::string> Token() const override { return token; }
  std::string APIBaseURL() const override { return base_url; }
  void SendAsync(termui::Msg msg) override {
    // The transcription command may run on a worker while the test thread waits in Take.
    std::lock_guard lock(mu);
    posted.push_back(std::move(msg));
    cv.notify_all();
  }
  // Waits for `n` posted messages (or 10 s) and takes the first `n`.
  std::vector<termui::Msg> Take(size_t n) {
    std::unique_lock lock(mu);
    // A timeout is not reported here: Take returns fewer messages, and the checks after it are
    // what fail.
    cv.wait_for(lock, 10s, [&] { return posted.size() >= n; });
    std::vector<termui::Msg> out;
    while (out.size() < n && !posted.empty()) {
      out.push_back(std::move(posted.front()));
      posted.pop_front();
    }
    return out;
  }

  bool enabled = true;
  StandInMic mic;
  base::Result<std::string> token = std::string("tok");
  std::string base_url;
  std::mutex mu;  // guards posted
  std::condition_variable cv;
  std::deque<termui::Msg> posted;
};

// Every message a command yields, batches opened and timers kept as
// TickMsg; the transcription runs here, on the calling thread.
void CollectVoiceMsgs(const termui::Cmd& cmd, std::vector<termui::Msg>& out) {
  if (!cmd) return;
  termui::Msg msg = cmd();
  if (const auto* b = msg.As<termui::BatchMsg>()) {
    // Runs the batch one command after another, so a transcription blocks the caller until it has
    // finished.
    for (const auto& c : b->cmds) CollectVoiceMsgs(c, out);
  } else if (const auto* s = msg.As<termui::SequenceMsg>()) {
    for (const auto& c : s->cmds) CollectVoiceMsgs(c, out);
  } else if (msg) {
    out.push_back(std::move(msg));
  }
}

struct DictationSession {
  StaticAppInfo app;
  // The clock and the host are declared before the model, so they are destroyed after it and its
  // pointers to them stay valid.
  base::FakeClock clock;
  StandInVoiceHost host;
  Model m{app};
  // The timers the last commands started, by delay, fired by the test.
  std::vector<termui::TickMsg> ticks;

  DictationSession() {
    m.voice_host = &host;
    m.clock = &clock;
    (void)m.composer.Focus();
    Send(termui::WindowSizeMsg{80, 24});
    // Drops timers started by the setup, so HasTick and Fire see just those of the test.
    ticks.clear();
  }
  // Updates with `msg` and runs what it returns (transcriptions too).
  void Send(termui::Msg msg) {
    std::vector<termui::Msg> out;
    // The commands finish before any of their messages reaches the model. After the key that ends
    // a recording, the transcription's messages are therefore already waiting in the host.
    CollectVoiceMsgs(m.Update(msg), out);
    for (auto& o : out) {
      if (auto* t = o.As<termui::TickMsg>()) {
        ticks.push_back(*t);
      } else if (!o.Is<termui::PrintMsg>() && !o.Is<termui::RawWriteMsg>() &&
                 !o.Is<termui::ClearScreenMsg>()) {
        // Messages are fed back recursively, as a program loop would do, while those meant only
        // for the terminal are dropped.
        Send(o);
      }
    }
  }
  void Key(KeyMsg k) { Send(k); }
  void Space() { Key(KeyMsg{.type = KeyType::kSpace, .runes = U" "}); }
  void CtrlG() { Key(KeyMsg{.type = KeyType::kCtrlG}); }
  void Letter(char32_t c) { Key(KeyMsg{.type = KeyType::kRunes, .runes = std::u32string(1, c)}); }
  void At(std::chrono::milliseconds t) {
    // Takes an absolute time and advances by the difference: with the clock at 600 ms, At(700ms)
    // moves it by 100 ms.
    clock.Advance(t - std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock.SteadyNow().time_since_epoch()));
  }
  // Fires the pending timers of `delay` (oldest first), at the current time.
  void Fire(std::chrono::nanoseconds delay) {
    // Timers are split off before any is sent. An idle check that starts itself again lands in the
    // new list and waits for the next Fire, instead of firing again in this call.
    std::vector<termui::TickMsg> due, rest;
    for (auto& t : ticks) (t.delay == delay ? due : rest).push_back(t);
    ticks = rest;
    for (auto& t : due) Send(t.fn(clock.SteadyNow()));
  }
  bool HasTick(std::chrono::nanoseconds delay) const {
    for (const auto& t : ticks) {
      if (t.delay == delay) return true;
    }
    return false;
  }
  void Deliver(size_t n) {
    for (auto& msg : host.Take(n)) Send(msg);
  }
  std::vector<std::string> Notes() const {
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      // Picks out system messages, the form in which ShowInfo notes appear in the conversation.
      if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back(s->Text());
      }
    }
    return out;
  }
  // Presses Space and holds it until the hold timer starts a recording.
  void HoldSpace() {
    // This press and the one at 500 ms each type a space; those at 530 and 560 ms count as quick
    // repeats. At 600 ms the count is 3 and the last repeat is 40 ms old, so the timer starts a
    // recording. The times are absolute, so the clock must not be past 500 ms yet.
    Space();
    At(500ms);
    for (auto t : {500ms, 530ms, 560ms}) {
      At(t);
      Space();
    }
    At(600ms);
    Fire(kVoiceHoldWait);
  }
};

// Answers ready, takes the audio, then sends `after`.
FakeSpeech::Script SpeechScript(std::vector<std::string> after) {
  // Holds its own copy of the frames, since the server runs the script after this function has
  // returned.
  return [after](FakeSpeech::Peer& p) {
    p.ReadFrame();
    p.SendText(R"({"type":"voice_ready","session_id":"s1"})");
    p.ReadAudio();
    for (const auto& f : after) p.SendText(f);
  };
}

TEST(VoiceSpaceTest, TapsSlowRepeatsAndLettersTypeAsUsual) {
  // 'S' a Space, 'T' the pending hold timer fires, a letter is typed; each
  // at its time in milliseconds.
  struct Step {
    char what;
    int at;
  };
  // In "slow repeat" the timers at 600 and 1300 ms each find a count of 1, so all four spaces
  // stay. In "let go before the timer" the two quick repeats were swallowed, which leaves two
  // spaces from four presses. In "letter during the hold" the timer still has the current epoch
  // but finds the phase idle.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    VoicePhase phase;
  } cases[] = {
      {"tap", {{'S', 0}, {'T', 600}}, "ab ", VoicePhase::kIdle},
      {"slow repeat",
       {{'S', 0}, {'S', 500}, {'T', 600}, {'S', 700}, {'S', 1200}, {'T', 1300}},
       "ab    ",
       VoicePhase::kIdle},
      {"letter during the hold", {{'S', 0}, {'x', 100}, {'T', 600}}, "ab x", VoicePhase::kIdle},
      {"let go before the timer",
       {{'S', 0}, {'S', 500}, {'S', 530}, {'S', 560}, {'T', 900}},
       "ab  ",
       VoicePhase::kIdle},
      {"pending", {{'S', 0}, {'S', 500}, {'S', 530}}, "ab  ", VoicePhase::kHoldPending},
      {"held",
       {{'S', 0}, {'S', 500}, {'S', 530}, {'S', 560}, {'T', 600}},
       "ab",
       VoicePhase::kRecordingSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case starts the clock, the epoch and the composer afresh.
    DictationSession s;
    s.m.composer.SetValue("ab");
    for (const auto& step : c.steps) {
      s.At(std::chrono::milliseconds(step.at));
      if (step.what == 'S') {
        s.Space();
      } else if (step.what == 'T') {
        s.Fire(kVoiceHoldWait);
      } else {
        s.Letter(static_cast<char32_t>(step.what));
      }
    }
    EXPECT_EQ(s.m.composer.Value(), c.text);
    EXPECT_EQ(s.m.voice.phase, c.phase);
    // The microphone may run only in the case that ends in a recording; a tap must never open it.
    EXPECT_EQ(s.host.mic.running, c.phase == VoicePhase::kRecordingSpace);
  }
}

TEST(VoiceSpaceTest, HoldRecordsUntilReleaseAndTheTranscriptFollowsThePrefix) {
  // The second partial carries an escape sequence and a bell, to check that the view does not pass
  // them to the terminal.
  FakeSpeech server(SpeechScript({R"({"type":"voice_partial","text":"hello "})",
                                  R"({"type":"voice_partial","text":"wor\u001b[31mld\u0007"})",
                                  R"({"type":"voice_result","text":"hello world"})"}));
  DictationSession s;
  s.host.base_url = server.BaseUrl();
  s.m.composer.SetValue("note: ");
  s.HoldSpace();
  ASSERT_EQ(s.m.voice.phase, VoicePhase::kRecordingSpace);
  EXPECT_EQ(s.m.composer.Value(), "note: ");  // the typed spaces are gone
  EXPECT_NE(s.m.RenderStatusBar().find("● REC · release Space to stop"), std::string::npos);
  EXPECT_TRUE(s.HasTick(kVoiceMaxRecording));
  s.host.mic.Speak(1.0);

  // Auto-repeats keep it going; the check never ends it before 800 ms.
  s.At(700ms);
  // The recording began at 600 ms and is 100 ms old, so the check only starts itself again.
  s.Fire(kVoiceIdleCheck);
  s.At(1000ms);
  s.Space();
  s.At(1300ms);
  // The last repeat is 300 ms old, but the recording has lasted only 700 ms, so the minimum length
  // keeps it going.
  s.Fire(kVoiceIdleCheck);
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kRecordingSpace);
  EXPECT_EQ(s.m.composer.Value(), "note: ");
  // Released: 250 ms without a repeat.
  s.At(1400ms);
  // Now 800 ms have passed since the start and 400 ms since the last repeat, so both conditions
  // hold.
  s.Fire(kVoiceIdleCheck);
  EXPECT_FALSE(s.host.mic.running);
  ASSERT_EQ(s.m.voice.phase, VoicePhase::kTranscribing);
  EXPECT_NE(s.m.RenderStatusBar().find("⠋ Transcribing…"), std::string::npos);

  // Takes the two partials but leaves the result queued, so the intermediate text can be checked.
  s.Deliver(2);
  // The composer keeps the raw characters; it is the view that turns them into caret notation.
  EXPECT_EQ(s.m.composer.Value(), "note: hello wor\x1b[31mld\a");
  const std::string view = s.m.View();
  EXPECT_NE(view.find("^[[31mld^G"), std::string::npos);  // shown as text
  EXPECT_EQ(view.find("\x1b[31mld"), std::string::npos);
  s.Deliver(1);
  // The result replaces both partials, so their control characters are gone as well.
  EXPECT_EQ(s.m.composer.Value(), "note: hello world");
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kIdle);
  EXPECT_FALSE(s.m.spinner.Has("voice"));
  EXPECT_EQ(s.m.VoiceStatusSegment(), "");

  ASSERT_TRUE(server.WaitSessions(1, 10s));
  const std::vector<fakespeech::Session> sessions = server.Sessions();
  std::string sent;
  for (const auto& f : sessions[0].received) {
    // Text frames carry the protocol messages; the audio is counted from the others.
    if (!f.text) sent += f.bytes;
  }
  // One second of speech is 32,000 bytes, plus the WAV header in front of it.
  EXPECT_EQ(sent.size(), voice::kWavHeaderSize + 32000);
}

TEST(VoiceSpaceTest, AnyOtherKeyEndsASpaceRecordingAndIsNotTyped) {
  DictationSession s;
  s.m.composer.SetValue("x");
  s.HoldSpace();
  s.host.mic.Speak(0.7);
  s.At(700ms);
  s.Letter(U'q');
  // Whatever the transcription posted is still queued in the host, so the phase has not moved on.
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kTranscribing);
  EXPECT_EQ(s.m.composer.Value(), "x");
  s.m.AbortVoice();
}

TEST(VoiceToggleTest, CtrlGRecordsUntilPressedAgain) {
  FakeSpeech server(SpeechScript({R"({"type":"voice_result","text":"run the tests"})"}));
  DictationSession s;
  s.host.base_url = server.BaseUrl();
  s.m.composer.SetValue("please ");
  s.CtrlG();
  ASSERT_EQ(s.m.voice.phase, VoicePhase::kRecordingToggle);
  EXPECT_NE(s.m.RenderStatusBar().find("● REC · Ctrl+G to stop"), std::string::npos);
  s.host.mic.Speak(1.5);
  s.Space();  // typed while recording, replaced by the transcript
  s.Letter(U'z');
  // Unlike a Space recording, this one lets keys be typed; the transcript is later set after the
  // saved "please ".
  EXPECT_EQ(s.m.composer.Value(), "please  z");
  s.CtrlG();
  ASSERT_EQ(s.m.voice.phase, VoicePhase::kTranscribing);
  // The phase is neither idle nor recording, so ToggleVoiceRecording returns an empty command.
  s.CtrlG();  // nothing while transcribing
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kTranscribing);
  s.Deliver(1);
  EXPECT_EQ(s.m.composer.Value(), "please run the tests");
  EXPECT_TRUE(s.Notes().empty());
}

TEST(VoiceToggleTest, TimersOfAnotherEpochOrPhaseAreIgnoredAndTheLimitEndsIt) {
  DictationSession s;
  s.CtrlG();
  s.host.mic.Speak(0.2);
  // 0.2 s of audio makes Stop fail, and the session resets without reaching the transcription.
  s.CtrlG();  // too short: nothing is transcribed
  EXPECT_EQ(s.Notes(), std::vector<std::string>{"Voice capture: voice: recording too short"});
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kIdle);
  // A copy, because the same timer also stays in s.ticks and is fired again at the end.
  const auto stale = s.ticks;  // the first recording's 59 s timer

  s.CtrlG();
  s.host.mic.Speak(2);
  const uint64_t epoch = s.m.voice.epoch;
  // These messages carry the first recording's epoch, one lower than the current one.
  for (const auto& t : stale) s.Send(t.fn(s.clock.SteadyNow()));
  // The epoch is right here, so only the phase check can turn the message away.
  s.Send(VoiceSpaceIdleCheckMsg{epoch});  // wrong phase
  s.Send(VoiceSpaceHoldTimerMsg{epoch});
  s.Send(VoiceResultUIMsg{"early"});  // not transcribing yet
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kRecordingToggle);
  EXPECT_TRUE(s.host.mic.running);
  EXPECT_EQ(s.m.composer.Value(), "");

  s.At(59s);
  // Fires the old timer along with the current one; the old is ignored and the current ends the
  // recording.
  s.Fire(kVoiceMaxRecording);
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kTranscribing);
  EXPECT_FALSE(s.host.mic.running);
}

TEST(VoiceToggleTest, CtrlGIsLeftAloneWhenTheSessionIsBusy) {
  struct Case {
    const char* name;
    std::function<void(DictationSession&)> setup;
  } cases[] = {
      {"voice off", [](DictationSession& s) { s.host.enabled = false; }},
      {"turn running", [](DictationSession& s) { s.m.running = true; }},
      {"bash mode", [](DictationSession& s) { s.m.EnterBashMode(); }},
      {"Space recording", [](DictationSession& s) { s.HoldSpace(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationSession s;
    c.setup(s);
    // Read after the setup, since the Space case has already opened the microphone once.
    const int opened = s.host.mic.opened;
    const VoicePhase phase = s.m.voice.phase;
    s.CtrlG();
    EXPECT_EQ(s.host.mic.opened, opened);
    EXPECT_EQ(s.m.voice.phase, phase);
  }
  DictationSession off;  // and with voice off a Space is only a Space
  // The hold logic is switched off as a whole: the space is typed and no timer starts.
  off.host.enabled = false;
  off.Space();
  EXPECT_EQ(off.m.voice.phase, VoicePhase::kIdle);
  EXPECT_EQ(off.m.composer.Value(), " ");
  EXPECT_FALSE(off.HasTick(kVoiceHoldWait));
}

TEST(VoiceToggleTest, AMicrophoneThatCannotOpenIsReported) {
  DictationSession s;
  s.host.mic.fail_open = true;
  s.m.composer.SetValue("keep");
  s.CtrlG();
  // The hold types spaces, then fails to open the microphone. "keep" comes back because the text
  // is restored before the recorder starts, and each of the two attempts leaves one note.
  s.HoldSpace();
  EXPECT_EQ(s.m.voice.phase, VoicePhase::kIdle);
  EXPECT_EQ(s.m.composer.Value(), "keep");
  EXPECT_EQ(s.Notes(), (std::vector<std::string>{"Voice capture: voice: stand-in device: none",
                                                 "Voice capture: voice: stand-in device: none"}));
}

TEST(VoiceTranscribeTest, FailuresRestoreTheTextFromBeforeTheRecording) {
  // Only the first case reaches this server; the other two fail on the token before connecting.
  FakeSpeech quota(SpeechScript({R"({"type":"voice_partial","text":"half"})",
                                 R"({"type":"voice_error","code":"E9","message":"quota"})"}));
  struct Case {
    const char* name;
    base::Result<std::string> token;
    std::string note;
  } cases[] = {
      {"server error", std::string("tok"), "Voice transcription: E9: quota"},
      {"no token", std::string(), "Voice transcription: not logged in"},
      {"token lookup", base::Fail(base::Error("auth: refresh failed")),
       "Voice transcription: auth: refresh failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationSession s;
    s.host.base_url = quota.BaseUrl();
    s.host.token = c.token;
    s.m.composer.SetValue("before");
    s.CtrlG();
    s.host.mic.Speak(1);
    // Typed during the recording, so it must be gone once the error restores "before".
    s.Letter(U'!');
    s.CtrlG();
    // The server case posts a partial and then the error, the token cases just an error.
    s.Deliver(c.note.find("quota") != std::string::npos ? 2 : 1);
    EXPECT_EQ(s.m.composer.Value(), "before");
    EXPECT_EQ(s.m.voice.phase, VoicePhase::kIdle);
    EXPECT_EQ(s.Notes(), std::vector<std::string>{c.note});
  }
}

TEST(VoiceAbortTest, SwitchingOffRestoresTheComposerAndCancelsTheTranscription) {
  // During a hold: the typed space goes.
  DictationSession hold;
  hold.m.composer.SetValue("ab");
  hold.Space();
  hold.m.AbortVoice();
  EXPECT_EQ(hold.m.composer.Value(), "ab");
  EXPECT_EQ(hold.m.voice.phase, VoicePhase::kIdle);
  hold.At(600ms);
  // The abort kept the epoch, so it is the idle phase that makes the late timer harmless.
  hold.Fire(kVoiceHoldWait);
  EXPECT_EQ(hold.m.composer.Value(), "ab");

  // During a recording: the microphone closes.
  DictationSession rec;
  rec.CtrlG();
  rec.m.AbortVoice();
  EXPECT_FALSE(rec.host.mic.running);
  EXPECT_EQ(rec.m.voice.phase, VoicePhase::kIdle);

  // During the transcription: the server never answers; the call ends with
  // the cancellation, whose error arrives idle and is not shown.
  std::promise<void> audio_in;
  FakeSpeech silent([&](FakeSpeech::Peer& p) {
    p.ReadFrame();
    p.SendText(R"({"type":"voice_ready"})");
    p.ReadAudio();
    // Tells the test that the whole audio has arrived and the client is now waiting for an answer.
    audio_in.set_value();
    p.ReadFrame();  // until the client leaves
  });
  DictationSession s;
  s.host.base_url = silent.BaseUrl();
  s.m.composer.SetValue("kept");
  s.CtrlG();
  s.host.mic.Speak(1);
  s.Letter(U'!');
  // Ctrl+G, its commands run on a worker as the program runs them (they
  // carry copies, never the model).
  const termui::Cmd cmd = s.m.Update(KeyMsg{.type = KeyType::kCtrlG});
  ASSERT_EQ(s.m.voice.phase, VoicePhase::kTranscribing);
  std::vector<termui::Msg> out;
  auto worker = std::async(std::launch::async, [&] { CollectVoiceMsgs(cmd, out); });
  // Makes sure the abort hits a transcription in progress, not one that has yet to start.
  ASSERT_EQ(audio_in.get_future().wait_for(10s), std::future_status::ready);
  s.m.AbortVoice();
  EXPECT_EQ(s.m.composer.Value(), "kept");
  EXPECT_FALSE(s.m.spinner.Has("voice"));
  // The worker can finish only if the cancellation ended the call.
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  // Hands the cancellation error to the idle model, which must leave both notes and text
  // unchanged.
  s.Deliver(1);
  EXPECT_TRUE(s.Notes().empty());
  EXPECT_EQ(s.m.composer.Value(), "kept");
}

TEST(VoiceSpaceTest, SpaceRecognition) {
  // Only a single plain space counts: Alt, a paste, two spaces in one key and the wide U+3000
  // space are all refused.
  struct Case {
    KeyMsg key;
    bool space;
  } cases[] = {
      {KeyMsg{.type = KeyType::kSpace, .runes = U" "}, true},
      {KeyMsg{.type = KeyType::kRunes, .runes = U" "}, true},
      {KeyMsg{.type = KeyType::kSpace, .runes = U" ", .alt = true}, false},
      {KeyMsg{.type = KeyType::kRunes, .runes = U" ", .paste = true}, false},
      {KeyMsg{.type = KeyType::kRunes, .runes = U"  "}, false},
      {KeyMsg{.type = KeyType::kRunes, .runes = U"\u3000"}, false},
      {KeyMsg{.type = KeyType::kCtrlG}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSpaceKey(c.key), c.space) << c.key.String();
}

}  // namespace zedod::cli::tui::core::voicetest
