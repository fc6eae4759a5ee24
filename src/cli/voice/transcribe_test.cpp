/*
 * Runs Transcribe against a fake speech server whose script plays the backend's side, and checks
 * the text delivered, the frames sent and the error wording. RunTranscribe gathers the status and
 * both callbacks' output into one Outcome, and Scripted builds the usual server side with frames
 * placed before voice_ready or after the audio. The failure tests rely on the prefixes that
 * Transcribe adds, since these show which step ended the call. Read limits are shortened where a
 * test has to wait for one to expire.
 */
#include "cli/voice/transcribe.h"

#include <gtest/gtest.h>

#include <future>

#include "cli/voice/wav.h"
#include "fakespeech/fake_speech.h"

namespace zedod::cli::voice {
namespace {

using fakespeech::FakeSpeech;
using namespace std::chrono_literals;

const std::string kWav = BuildWAV16LE(std::string(20'000, '\x11'), kSampleRate);  // 3 frames

// What one call produced. The callbacks write to it from inside Transcribe, so it is complete when
// the call returns.
struct Outcome {
  base::Status status;
  std::vector<std::string> partials;
  std::string result;
  // Tells a final text that was empty from a result callback that was never called.
  bool got_result = false;
};

Outcome RunTranscribe(const FakeSpeech& server, const std::string& wav = kWav,
                      TranscribeOptions options = {},
                      const base::Context& ctx = base::Context::Background()) {
  Outcome out;
  // The added slash exercises the trimming in StreamURL; left in, it would double the slash at the
  // start of the target.
  out.status = Transcribe(
      ctx, server.BaseUrl() + "/", "tok", wav,
      [&](std::string_view piece) { out.partials.emplace_back(piece); },
      [&](std::string_view text) {
        out.result = text;
        out.got_result = true;
      },
      options);
  return out;
}

// Answers ready after `before`, takes the audio, then sends `after`.
FakeSpeech::Script Scripted(std::vector<std::string> before, std::vector<std::string> after) {
  // Captures copies, because the server runs the script after this function has returned.
  return [before, after](FakeSpeech::Peer& p) {
    p.ReadFrame();
    for (const auto& f : before) p.SendText(f);
    p.SendText(R"({"type":"voice_ready","session_id":"s1"})");
    p.ReadAudio();
    for (const auto& f : after) p.SendText(f);
  };
}

TEST(VoiceTranscribe, PartialsThenAnEmptyResultGiveTheCollectedText) {
  // The empty partial must not reach the callback, and the unknown type and the invalid JSON must
  // be skipped without ending the call.
  FakeSpeech server(Scripted(
      {}, {R"({"type":"voice_partial","text":"open "})", R"({"type":"voice_partial","text":""})",
           R"({"type":"other"})", "not json", R"({"type":"voice_partial","text":"the log"})",
           R"({"type":"voice_result","text":""})"}));
  Outcome out = RunTranscribe(server);
  ASSERT_TRUE(out.status) << out.status.error().What();
  EXPECT_EQ(out.partials, (std::vector<std::string>{"open ", "the log"}));
  EXPECT_EQ(out.result, "open the log");

  ASSERT_TRUE(server.WaitSessions(1, 10s));
  const auto s = server.Sessions()[0];
  EXPECT_EQ(s.target, "/code/api/v1/voice-input/stream");
  EXPECT_EQ(s.authorization, "Bearer tok");
  // voice_start, three audio frames and voice_stop.
  ASSERT_EQ(s.received.size(), 5u);
  EXPECT_TRUE(s.received[0].text);
  EXPECT_EQ(s.received[0].bytes,
            R"({"config":{"encoding":"wav","sample_rate":16000},"type":"voice_start"})");
  EXPECT_EQ(s.received[1].bytes.size(), 8192u);
  // The WAV file is 20,044 bytes with its header, so 3,660 are left for the third frame.
  EXPECT_EQ(s.received[3].bytes.size(), kWav.size() - 2 * 8192);
  EXPECT_EQ(s.received[1].bytes + s.received[2].bytes + s.received[3].bytes, kWav);
  EXPECT_EQ(s.received[4].bytes, R"({"type":"voice_stop"})");
}

TEST(VoiceTranscribe, AFinalTextWins) {
  FakeSpeech server(Scripted(
      {}, {R"({"type":"voice_partial","text":"a"})", R"({"type":"voice_result","text":"final"})"}));
  // The final text replaces the partial "a" and isn't appended to it.
  Outcome out = RunTranscribe(server);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result, "final");
}

TEST(VoiceTranscribe, StrayFramesBeforeReady) {
  // Before voice_ready a stream_error is just another unexpected type and uses up one stray; after
  // the audio it ends the call.
  const std::string bad = "{broken", other = R"({"type":"stream_error","error":"x"})";
  struct Case {
    std::vector<std::string> strays;
    std::string error;  // "" for success
  } cases[] = {
      {{bad, other, bad, other, bad}, ""},
      {{other, other, other, other, other, bad},
       "voice: too many unparseable frames waiting for voice_ready (last err: "},
      {{bad, bad, bad, bad, bad, other},
       R"(voice: unexpected frame type "stream_error" while waiting for voice_ready)"},
      {{R"({"type":"voice_error","code":"E9","message":"quota"})"}, "E9: quota"},
      {{R"({"type":"voice_error"})"}, "voice: server error"},
  };
  for (const auto& c : cases) {
    FakeSpeech server([&](FakeSpeech::Peer& p) {
      p.ReadFrame();
      p.SendBinary("ignored");  // binary frames are not counted
      for (const auto& f : c.strays) p.SendText(f);
      p.SendText(R"({"type":"voice_ready"})");
      p.ReadAudio();
      p.SendText(R"({"type":"voice_result","text":"ok"})");
    });
    Outcome out = RunTranscribe(server);
    if (c.error.empty()) {
      ASSERT_TRUE(out.status) << out.status.error().What();
      EXPECT_EQ(out.result, "ok");
    } else {
      ASSERT_FALSE(out.status);
      // Compared as a prefix, since the JSON parser's own wording follows "last err: ".
      EXPECT_EQ(out.status.error().What().rfind(c.error, 0), 0u) << out.status.error().What();
      EXPECT_FALSE(out.got_result);
    }
  }
}

TEST(VoiceTranscribe, ErrorFramesAfterTheAudio) {
  struct Case {
    std::string frame;
    std::string error;
  } cases[] = {
      {R"({"type":"stream_error","code":"S1","error":"asr down","message":"m"})", "S1: asr down"},
      {R"({"type":"voice_error","message":"too long"})", "too long"},
  };
  for (const auto& c : cases) {
    FakeSpeech server(Scripted({}, {R"({"type":"voice_partial","text":"a"})", c.frame}));
    Outcome out = RunTranscribe(server);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().What(), c.error);
    EXPECT_FALSE(out.got_result);
  }
}

TEST(VoiceTranscribe, AServerThatStopsAnsweringRunsIntoTheReadDeadline) {
  FakeSpeech before_ready([](FakeSpeech::Peer& p) { p.ReadFrame(); });
  // 200 ms replaces the default of 120 seconds. The server has taken voice_start and never
  // answers, so the wait for voice_ready is what expires.
  Outcome early = RunTranscribe(before_ready, kWav, TranscribeOptions{.read_limit = 200ms});
  ASSERT_FALSE(early.status);
  EXPECT_EQ(early.status.error().What(), "voice: read ready: i/o timeout");

  FakeSpeech after_audio(Scripted({}, {R"({"type":"voice_partial","text":"a"})"}));
  Outcome late = RunTranscribe(after_audio, kWav, TranscribeOptions{.read_limit = 200ms});
  ASSERT_FALSE(late.status);
  EXPECT_EQ(late.status.error().What(), "voice: read response: i/o timeout");
  // Partials that came before the timeout have already been delivered, so a failed call can still
  // have produced text.
  EXPECT_EQ(late.partials, std::vector<std::string>{"a"});
}

TEST(VoiceTranscribe, CancellingDuringTheUploadEndsAtOnce) {
  // The server takes one audio frame and then reads no more, so the upload
  // stalls once the socket buffers are full.
  std::promise<void> first_frame;
  FakeSpeech server([&](FakeSpeech::Peer& p) {
    p.ReadFrame();
    p.SendText(R"({"type":"voice_ready"})");
    p.ReadFrame();
    // Signals that the upload has begun, so the cancellation below can't land in the handshake or
    // the wait for voice_ready.
    first_frame.set_value();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // 48 MiB, meant to be far more than the socket buffers on both sides can hold.
  const std::string big = BuildWAV16LE(std::string(std::size_t{48} << 20, '\x01'), kSampleRate);
  // Transcribe blocks its caller, so it runs on another thread while this one cancels.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return RunTranscribe(server, big, TranscribeOptions{}, ctx).status;
  });
  first_frame.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  base::Status st = call.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().What();
  // The prefix shows that the cancellation interrupted an audio write, and the rest is the
  // context's error in place of a timeout.
  EXPECT_EQ(st.error().What(), "voice: write audio: context canceled");
}

TEST(VoiceTranscribe, RefusedBeforeDialling) {
  FakeSpeech server(Scripted({}, {}));
  struct Case {
    std::string base, token, wav, error;
  } cases[] = {
      {server.BaseUrl(), "tok", "", "voice: empty audio"},
      {server.BaseUrl(), "", kWav, "voice: not logged in"},
      {"::nope", "tok", kWav, "voice: websocket dial: "},
      {"http://127.0.0.1:1", "tok", kWav, "voice: websocket dial: "},
  };
  for (const auto& c : cases) {
    // Null callbacks are allowed: Converse tests each one before calling it.
    auto st = Transcribe(base::Context::Background(), c.base, c.token, c.wav, nullptr, nullptr);
    ASSERT_FALSE(st) << c.base;
    EXPECT_EQ(st.error().What().rfind(c.error, 0), 0u) << st.error().What();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled before the call, so the first Run returns its error without resolving
  // the host. The kind of error must still be recognisable through the added prefix.
  auto st = Transcribe(ctx, server.BaseUrl(), "tok", kWav, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
}

}  // namespace
}  // namespace zedod::cli::voice
