// Voice input end to end, the real zedod in a pseudo-terminal with the
// "voice_input" preference on. The sound library is pointed at a
// configuration of our own (ALSA_CONFIG_PATH), so the runs never reach a
// real microphone: a default device that does not exist, or ALSA's null
// device, which records silence.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using testkit::PtyTerminal;
using namespace std::chrono_literals;

// Voice input on, and the sound configuration `alsa` in the home folder.
TerminalRunOptions VoiceOn(Harness& h, std::string_view alsa) {
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/voice_input") << "true\n";
  const std::string conf = h.home() + "/asound.conf";
  std::ofstream(conf) << alsa;
  return {.env = {{"ALSA_CONFIG_PATH", conf},
                  // Never the real backend, whatever happens.
                  {"ZEDOD_API_BASE_URL", h.gateway().BaseUrl() + "/"}}};
}

constexpr std::string_view kNoDevice = "pcm.!default {\n  type hw\n  card 99\n}\n";
constexpr std::string_view kSilence = "pcm.!default {\n  type null\n}\n";

TEST(InteractiveVoiceE2E, SpaceTapsTypeAndAHoldOrCtrlGReachForTheMicrophone) {
  Harness h;
  auto t = StartInTerminal(h, VoiceOn(h, kNoDevice));
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << TerminalText(*t);

  // A tap is a space.
  t->Write("ab");
  ASSERT_TRUE(ScreenShows(*t, "ab")) << TerminalText(*t);
  t->Write(" ");
  std::this_thread::sleep_for(800ms);
  t->Write("c");
  ASSERT_TRUE(ScreenShows(*t, "ab c")) << TerminalText(*t);

  // Ctrl+G: no microphone to open.
  t->Write("\x07");
  ASSERT_TRUE(ScreenShows(*t, "Voice capture: voice: ")) << TerminalText(*t);

  // Space held down, as the terminal's auto-repeat sends it: the spaces it
  // typed go again when the recording would start.
  // The repeats stop well before the 600 ms hold check, which still finds
  // the last one fresh.
  t->Write(" ");
  std::this_thread::sleep_for(250ms);
  for (int i = 0; i < 8; ++i) {
    t->Write(" ");
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return CountOf(vt.ScreenText(), "Voice capture: voice: ") >= 2;
  })) << TerminalText(*t);
  t->Write("d");
  EXPECT_TRUE(ScreenShows(*t, "ab cd")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveVoiceE2E, ARecordingWithoutALoginGivesTheTextBack) {
  Harness h;
  auto t = StartInTerminal(h, VoiceOn(h, kSilence));
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << TerminalText(*t);
  t->Write("keep this");
  ASSERT_TRUE(ScreenShows(*t, "keep this")) << TerminalText(*t);
  t->Write("\x07");
  ASSERT_TRUE(ScreenShows(*t, "● REC · Ctrl+G to stop")) << TerminalText(*t);
  t->Write("XYZ");  // typed while recording: the transcript's place
  ASSERT_TRUE(ScreenShows(*t, "keep thisXYZ")) << TerminalText(*t);
  std::this_thread::sleep_for(600ms);
  t->Write("\x07");
  // No login in this home: the transcription fails and the box holds what
  // it held when the recording began.
  ASSERT_TRUE(ScreenShows(*t, "Voice transcription: ")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    const std::string s = vt.ScreenText();
    return s.find("keep thisXYZ") == std::string::npos && s.find("REC") == std::string::npos;
  })) << TerminalText(*t);
  EXPECT_TRUE(ScreenShows(*t, "keep this")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
