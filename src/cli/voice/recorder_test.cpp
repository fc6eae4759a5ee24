/*
 * Drives the recorder with a scripted capture device and checks its length limits, its start and
 * restart rules and the bytes it returns. Feed calls the stored callback on the test's own thread,
 * so a block has been kept or dropped by the time Feed returns. One test carries the recording on
 * through the WAV builder and Transcribe to a fake speech server, and needs espeak-ng and sox on
 * the machine. The last one uses the real default device and accepts either outcome.
 */
#include "cli/voice/recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli/voice/transcribe.h"
#include "cli/voice/wav.h"
#include "fakespeech/fake_speech.h"

namespace zedod::cli::voice {
namespace {

// Stands in for the microphone: the test pushes blocks through the callback
// the recorder gave when it opened the device.
class StandInCapture final : public CaptureBackend {
 public:
  // Holds no audio of its own: it reports Start and Close to the owning backend, where the test
  // can read them after the recorder has destroyed the device.
  class Device final : public CaptureDevice {
   public:
    Device(StandInCapture& owner) : owner_(owner) {}
    base::Status Start() override {
      if (owner_.fail_start) return base::Fail(base::Error("busy"));
      owner_.running = true;
      return base::Ok();
    }
    void Close() override {
      owner_.running = false;
      ++owner_.closed;
    }

   private:
    StandInCapture& owner_;
  };

  base::Result<std::unique_ptr<CaptureDevice>> Open(CaptureCallback on_block) override {
    if (fail_open) return base::Fail(base::Error("voice: stand-in device: none"));
    // The callback stays here after the device is closed, which lets a test push blocks late, as
    // an audio thread might.
    callback = std::move(on_block);
    return std::unique_ptr<CaptureDevice>(std::make_unique<Device>(*this));
  }
  // What the audio thread does: blocks of at most `block` bytes.
  void Feed(std::string_view pcm, std::size_t block = 3200) {
    for (std::size_t at = 0; at < pcm.size(); at += block) {
      auto piece = pcm.substr(at, block);
      callback(std::span<const std::byte>(reinterpret_cast<const std::byte*>(piece.data()),
                                          piece.size()));
    }
  }

  CaptureCallback callback;
  bool running = false;
  int closed = 0;
  bool fail_open = false;
  bool fail_start = false;
};

TEST(VoiceRecorder, LengthRules) {
  struct Case {
    std::size_t bytes;
    // The limit is inclusive: 16,000 bytes pass and one byte fewer fails. With 0 bytes Feed never
    // calls the callback, so the buffer stays empty.
    bool ok;
  } cases[] = {{15'999, false}, {16'000, true}, {0, false}};
  for (const auto& c : cases) {
    StandInCapture capture;
    Recorder rec(&capture);
    ASSERT_TRUE(rec.Start());
    capture.Feed(std::string(c.bytes, '\x7f'));
    auto pcm = rec.Stop();
    // The device is closed once whether or not the recording turns out long enough.
    EXPECT_EQ(capture.closed, 1);
    if (c.ok) {
      ASSERT_TRUE(pcm);
      EXPECT_EQ(pcm->size(), c.bytes);
    } else {
      ASSERT_FALSE(pcm);
      EXPECT_EQ(pcm.error().What(), "voice: recording too short");
    }
  }
  // Without a Start there is no device to close, and the empty buffer fails the same length check.
  StandInCapture capture;
  Recorder never(&capture);
  auto idle = never.Stop();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().What(), "voice: recording too short");
}

TEST(VoiceRecorder, StartFailuresAndRestarts) {
  StandInCapture capture;
  Recorder rec(&capture);
  ASSERT_TRUE(rec.Start());
  auto twice = rec.Start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().What(), "voice: recorder already started");
  // Longer than the second recording below, so any bytes left over from this one would show in the
  // exact comparison.
  capture.Feed(std::string(20'000, 'a'));
  ASSERT_TRUE(rec.Stop());
  // A stopped recorder starts afresh, with an empty buffer.
  ASSERT_TRUE(rec.Start());
  capture.Feed(std::string(16'000, 'b'));
  auto second = rec.Stop();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::string(16'000, 'b'));
  // Blocks still in flight after Stop are dropped.
  capture.Feed(std::string(100, 'c'));

  capture.fail_start = true;
  auto start = rec.Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().What(), "voice: start device: busy");
  EXPECT_FALSE(capture.running);
  capture.fail_start = false;
  capture.fail_open = true;
  // Gets as far as opening a device only because the failed start before it left none stored;
  // otherwise the error would be "already started".
  auto open = rec.Start();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().What(), "voice: stand-in device: none");
}

// Real speech: espeak-ng reads a text aloud, sox makes it 16 kHz mono
// signed 16-bit and repeats it past 59 seconds.
std::string SpeechSamples(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  const std::string say =
      "espeak-ng -w " + wav.string() +
      " 'Please open the session log, find the failing test and fix the flaky wait.' 2>/dev/null";
  // Raw output has no header, so the file's bytes are the samples themselves. With 20 repeats the
  // text plays 21 times, which passes 59 seconds if one reading lasts at least 2.81 seconds.
  const std::string convert = "sox " + wav.string() +
                              " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw.string() +
                              " repeat 20 2>/dev/null";
  // A missing tool or a failed conversion gives an empty string, which the caller's size assertion
  // then reports.
  if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) return "";
  FILE* f = std::fopen(raw.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(VoiceRecorder, FiftyNineSecondsOfSpeechAreKeptAndStreamedWhole) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("voice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string speech = SpeechSamples(dir);
  // The samples are in memory by now, and removing the directory before the assertions cleans up
  // even when one of them ends the test.
  std::filesystem::remove_all(dir);
  ASSERT_GT(speech.size(), kMaxRecording) << "espeak-ng and sox made too little speech";

  StandInCapture capture;
  Recorder rec(&capture);
  ASSERT_TRUE(rec.Start());
  capture.Feed(speech, 3203);  // odd blocks: the cut falls inside one
  auto pcm = rec.Stop();
  ASSERT_TRUE(pcm);
  // 589 blocks of 3,203 bytes make 1,886,567, so only 1,433 bytes of the 590th are kept.
  ASSERT_EQ(pcm->size(), kMaxRecording);
  EXPECT_TRUE(*pcm == std::string_view(speech).substr(0, kMaxRecording));

  const std::string wav = BuildWAV16LE(*pcm, kSampleRate);
  // 44 bytes of WAV header and 1,888,000 bytes of samples.
  ASSERT_EQ(wav.size(), 1'888'044u);
  // The reply is fixed text, so this checks the transport and not any recognition.
  fakespeech::FakeSpeech server([](fakespeech::FakeSpeech::Peer& p) {
    p.ReadFrame();
    p.SendText(R"({"type":"voice_ready"})");
    p.ReadAudio();
    p.SendText(R"({"type":"voice_result","text":"open the session log"})");
  });
  std::string result;
  auto st = Transcribe(base::Context::Background(), server.BaseUrl(), "tok", wav, nullptr,
                       [&](std::string_view text) { result = text; });
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(result, "open the session log");
  ASSERT_TRUE(server.WaitSessions(1, std::chrono::seconds(10)));
  const auto frames = server.Sessions()[0].received;
  ASSERT_EQ(frames.size(), 233u);  // start, 231 audio frames, stop
  std::string sent;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_FALSE(frames[i].text);
    // 230 full frames carry 1,884,160 bytes, which leaves 3,884 for frame 231.
    ASSERT_EQ(frames[i].bytes.size(), i < 231 ? 8192u : 3884u) << i;
    sent += frames[i].bytes;
  }
  EXPECT_TRUE(sent == wav);
}

// This machine has no microphone: opening PortAudio's default input fails
// with a "voice: " error, or, where ALSA offers its null device, a second of
// silence is captured for real.
TEST(VoiceRecorder, PortAudioDefaultDevice) {
  // With no backend given, the recorder makes the PortAudio one itself.
  Recorder rec;
  auto st = rec.Start();
  if (!st) {
    RecordProperty("no_device", st.error().What());
    EXPECT_EQ(st.error().What().rfind("voice: ", 0), 0u) << st.error().What();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the recording itself
  auto pcm = rec.Stop();
  if (pcm) {
    EXPECT_GE(pcm->size(), kMinRecording);
    EXPECT_LE(pcm->size(), kMaxRecording);
  } else {
    // A device may start and still deliver less than half a second of audio in this time, so a
    // short recording is accepted too.
    EXPECT_EQ(pcm.error().What(), "voice: recording too short");
  }
}

}  // namespace
}  // namespace zedod::cli::voice
