/*
 * Pins the WAV header byte for byte, then checks two helpers of the voice stream with tables: how
 * its address is derived from the API base, and which text an error frame yields.
 */
#include "cli/voice/wav.h"

#include <gtest/gtest.h>

#include "cli/voice/transcribe.h"

namespace zedod::cli::voice {
namespace {

TEST(VoiceWav, HeaderGoldenBytes) {
  // The third byte is dropped, so the data length is 2 and the RIFF size 38 (0x26). The rate 16000
  // is 0x3e80, and 32000 bytes per second is 0x7d00.
  const std::string wav = BuildWAV16LE(std::string("\x01\x02\x03", 3), 16000);
  const std::string want(
      "RIFF\x26\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
      "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x02\x00\x00\x00\x01\x02",
      46);
  EXPECT_EQ(wav, want);
  EXPECT_EQ(BuildWAV16LE("", 8000).size(), kWavHeaderSize);
}

TEST(VoiceStream, URLFromTheApiBase) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://api.example.com/prefix/",
       "wss://api.example.com/prefix/code/api/v1/voice-input/stream"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/code/api/v1/voice-input/stream"},
      {"https://h//", "wss://h/code/api/v1/voice-input/stream"},
      {"ftp://h/p", "ftp://h/p/code/api/v1/voice-input/stream"},
      {"not a url", ""},
      {"", ""},
  };
  // http and https turn into ws and wss, another scheme stays, and trailing slashes collapse into
  // one.
  for (const auto& c : cases) EXPECT_EQ(StreamURL(c.base), c.want) << c.base;
}

TEST(VoiceStream, FrameErrors) {
  struct Case {
    DownMessage frame;
    const char* want;
  } cases[] = {
      {{.code = "E42", .message = "busy"}, "E42: busy"},
      {{.code = "E42", .error = "bad", .message = "busy"}, "E42: bad"},
      {{.error = "bad"}, "bad"},
      {{.message = "busy"}, "busy"},
      {{}, "voice: server error"},
      {{.code = "E1"}, "E1: voice: server error"},
  };
  // `error` wins over `message`, and a fixed text stands in when both are empty.
  for (const auto& c : cases) EXPECT_EQ(FrameError(c.frame).What(), c.want);
}

}  // namespace
}  // namespace zedod::cli::voice
