// End to end: the hooks of a headless run are told where the conversation is
// ("transcript_path") on every event that carries it, from the first
// UserPromptSubmit on, and the file they are told of exists when they run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

// A hook command that appends one line per call to `log`: the event name,
// then "exists" or "missing" for the transcript path it was given (and
// "none" when it was given none).
std::string RecordingHook(const Harness& h, const std::string& log) {
  const std::string script = fs::path(h.home()).parent_path() / "record-hook.py";
  std::ofstream(script) << "import json, os, sys\n"
                           "d = json.load(sys.stdin)\n"
                           "p = d.get('transcript_path', '')\n"
                           "state = 'none' if not p else ('exists' if os.path.isfile(p) else "
                           "'missing')\n"
                           "open(sys.argv[1], 'a').write(d['hook_event_name'] + ' ' + state + "
                           "'\\n')\n";
  return "python3 " + script + " " + log;
}

TEST(HookTranscriptE2E, HeadlessHooksGetATranscriptThatExists) {
  Harness h;
  const std::string log = fs::path(h.home()).parent_path() / "hook-log";
  const std::string cmd = RecordingHook(h, log);
  std::string hooks;
  for (const char* event :
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}) {
    if (!hooks.empty()) hooks += ",";
    hooks += std::string("\"") + event + R"(":[{"hooks":[{"type":"command","command":")" + cmd +
             "\"}]}]";
  }
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json") << "{\"hooks\":{" << hooks << "}}";
  h.gateway().Enqueue(Response::Sse(ToolCallsStream({{"c1", "Bash", R"({"command":"true"})"}}), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));

  RunResult r = h.Run({.args = {"-p", "run true", "--permission-mode", "bypassPermissions"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(log),
            "SessionStart exists\n"
            "UserPromptSubmit exists\n"
            "PreToolUse exists\n"
            "PostToolUse exists\n"
            "Stop exists\n");
}

}  // namespace
}  // namespace zedod::e2e
