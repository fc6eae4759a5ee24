// `zedod -p` end to end: the real binary, a temporary home and git project,
// and the fake gateway replaying recorded Anthropic streams.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "golden.h"
#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

// Output with the run's varying parts named: the project folder, the
// gateway's address and the session id.
std::string Normalise(const Harness& h, std::string text) {
  text = ReplaceAll(std::move(text), h.project(), "@PROJECT@");
  text = ReplaceAll(std::move(text), const_cast<Harness&>(h).gateway().BaseUrl(), "@GATEWAY@");
  static const std::regex kSession("[0-9a-f]{32}");
  return std::regex_replace(text, kSession, "@SESSION@");
}

std::string ReadInput(const Harness& h) {
  return "{\"file_path\": \"" + h.project() + "/notes.txt\"}";
}

struct Scenario {
  std::string name;
  std::vector<std::string> extra_args;
  std::function<void(Harness&)> script;
  int status;
};

struct Format {
  std::string name;
  std::vector<std::string> args;
};

// Every output format over the three outcomes of a run, to the byte.
TEST(HeadlessE2E, OutputFormatsMatchGoldenBytes) {
  std::vector<Scenario> scenarios = {
      {"two_step",
       {},
       [](Harness& h) {
         h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadInput(h)), 0));
         h.gateway().Enqueue(Response::Sse(TextStream(), 0));
       },
       0},
      {"run_error",
       {},
       [](Harness& h) {
         h.gateway().Enqueue(Response::Error(
             400,
             R"({"type":"error","error":{"type":"invalid_request_error","message":"bad <request> & more"}})"));
       },
       1},
      {"max_turns",
       {"--max-turns", "1"},
       [](Harness& h) {
         h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadInput(h)), 0));
       },
       0},
  };
  std::vector<Format> formats = {
      {"text", {"--output-format", "text"}},
      {"json", {"--output-format", "json"}},
      {"json_verbose", {"--output-format", "json", "--verbose"}},
      {"stream_json", {"--output-format", "stream-json", "--verbose"}},
  };
  for (const auto& sc : scenarios) {
    for (const auto& fmt : formats) {
      SCOPED_TRACE(sc.name + "/" + fmt.name);
      Harness h;
      h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
      sc.script(h);
      std::vector<std::string> args = {"-p", "read notes.txt"};
      args.insert(args.end(), fmt.args.begin(), fmt.args.end());
      args.insert(args.end(), sc.extra_args.begin(), sc.extra_args.end());
      auto r = h.Run({.args = args});
      EXPECT_EQ(r.status, sc.status) << r.err;
      ExpectGolden(sc.name + "." + fmt.name + ".out", Normalise(h, r.out));
      ExpectGolden(sc.name + "." + fmt.name + ".err", Normalise(h, r.err));
    }
  }
}

}  // namespace
}  // namespace zedod::e2e

namespace zedod::e2e {
namespace {

TEST(HeadlessE2E, SessionLogThenContinueThenResume) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto first = h.Run({.args = {"-p", "first question"}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Hello there!\n");
  auto files = h.SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string log = Slurp(files[0]);
  EXPECT_NE(log.find("first question"), std::string::npos);
  EXPECT_NE(log.find("Hello there!"), std::string::npos);
  std::string id = std::filesystem::path(files[0]).stem().string();
  // What the agent learns about the user is the user's alone.
  const auto memory = std::filesystem::status(h.home() + "/.zedod/memory").permissions();
  EXPECT_EQ(memory & std::filesystem::perms::all, std::filesystem::perms(0700));

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto cont = h.Run({.args = {"-p", "second question", "--continue"}});
  ASSERT_EQ(cont.status, 0) << cont.err;
  ASSERT_EQ(h.SessionFiles().size(), 1u);
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("first question"), std::string::npos);
  EXPECT_EQ(requests[1].Header("X-Session-ID"), id);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto resumed =
      h.Run({.args = {"-p", "third question", "--output-format", "json", "--resume", id}});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("\"session_id\": \"" + id + "\""), std::string::npos);
  requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("second question"), std::string::npos);
  EXPECT_NE(Slurp(files[0]).find("third question"), std::string::npos);
}

TEST(HeadlessE2E, ContinueWithoutSessionsAndResumeOfUnknownSessionFail) {
  Harness h;
  auto cont = h.Run({.args = {"-p", "x", "--continue"}});
  EXPECT_EQ(cont.status, 1);
  EXPECT_NE(cont.err.find("no sessions found to continue"), std::string::npos) << cont.err;
  auto bare = h.Run({.args = {"-p", "x", "--resume"}});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("Error: --resume requires a session id in non-interactive mode\n"),
            std::string::npos);
  EXPECT_TRUE(h.gateway().Requests().empty());
}

TEST(HeadlessE2E, NoSessionPersistenceWritesNoLog) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "hi", "--no-session-persistence"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello there!\n");
  EXPECT_TRUE(h.SessionFiles().empty());
  auto bad = h.Run({.args = {"-p", "hi", "--no-session-persistence", "--continue"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: --continue/--resume cannot be combined with --no-session-persistence\n");
}

TEST(HeadlessE2E, PipedInputJoinsThePromptFlag) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "from flag"}, .stdin_text = "  from pipe  \n"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(h.gateway().Requests().size(), 1u);
  EXPECT_NE(h.gateway().Requests()[0].body.find("from flag\\nfrom pipe\""), std::string::npos);
}

// A producer that starts late and then takes longer than the first-byte
// limit is read whole.
TEST(HeadlessE2E, SlowPipedProducerIsReadWhole) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {}, .stdin_writer = [](int fd) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    (void)!::write(fd, "slow ", 5);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
                    (void)!::write(fd, "producer", 8);
                  }});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("no stdin data"), std::string::npos);
  ASSERT_EQ(h.gateway().Requests().size(), 1u);
  EXPECT_NE(h.gateway().Requests()[0].body.find("slow producer"), std::string::npos);
}

// Read, then Edit on the project's file, then the answer: the file changes
// on disk and the next model call sees the edit's result.
TEST(HeadlessE2E, ReadThenEditChangesTheProjectFile) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadInput(h)), 0));
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Edit", "{\"file_path\": \"" + h.project() +
                                "/notes.txt\", \"old_string\": \"beta\", \"new_string\": "
                                "\"gamma\"}"),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "edit notes", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.ReadProjectFile("notes.txt"), "alpha\ngamma\n");
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("Successfully edited"), std::string::npos);
}

// A real Bash call in the project, allowed by a --allowed-tools rule: its
// output reaches the next model call (in default mode: auto mode sets a
// bare "Bash" allow rule aside). Without the rule nobody can be asked, so
// the engine refuses the call and nothing runs.
TEST(HeadlessE2E, BashRunsInTheProjectOnlyWhenAllowed) {
  Harness h;
  const std::string call = R"({"command": "echo made > made.txt && pwd && cat made.txt"})";
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", call), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto refused = h.Run({.args = {"-p", "make a file"}});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(h.project() + "/made.txt"));
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("\"is_error\":true"), std::string::npos);

  h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", call), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run(
      {.args = {"-p", "make a file", "--permission-mode", "default", "--allowed-tools", "Bash"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.ReadProjectFile("made.txt"), "made\n");
  requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find(h.project() + "\\nmade"), std::string::npos)
      << requests[3].body.substr(0, 2000);
}

// What a run does with calls no rule settles, by the mode it starts in. With
// no flag and no settings it is in auto mode: a Write inside the project goes
// ahead, a read-only command runs, and a command nothing approves is refused
// (no reviewer runs headless). In default mode the Write is refused too.
TEST(HeadlessE2E, WhatARunDoesInTheModeItStartsIn) {
  struct Case {
    std::vector<std::string> flags;
    bool written;
  };
  for (const Case& c : {Case{{}, true}, Case{{"--permission-mode", "auto"}, true},
                        Case{{"--permission-mode", "default"}, false}}) {
    SCOPED_TRACE(c.flags.empty() ? "no flag" : c.flags[1]);
    Harness h;
    h.WriteProjectFile("notes.txt", "alpha\n");
    h.gateway().Enqueue(Response::Sse(
        ToolUseStream(
            "Write", "{\"file_path\": \"" + h.project() + "/made.txt\", \"content\": \"made\\n\"}"),
        0));
    h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", R"({"command": "touch ran.txt"})"), 0));
    h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", R"({"command": "ls"})"), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    std::vector<std::string> args = {"-p", "work"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = h.Run({.args = args});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::exists(h.project() + "/made.txt"), c.written);
    EXPECT_FALSE(std::filesystem::exists(h.project() + "/ran.txt"));
    auto requests = h.gateway().Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[2].body.find("\"is_error\":true"), std::string::npos);
    EXPECT_NE(requests[3].body.find("notes.txt"), std::string::npos);
  }
}

TEST(HeadlessE2E, OneInterruptEndsWithStatusOne) {
  Harness h;
  h.gateway().Enqueue(
      Response::Sse(fakegateway::KeepAlives(1, std::chrono::milliseconds(0))).Hang());
  auto r = h.Run({.args = {"-p", "wait"}, .while_running = [&](int pid) {
                    ASSERT_TRUE(h.gateway().WaitForRequests(1, std::chrono::seconds(60)));
                    ::kill(pid, SIGINT);
                  }});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cancel"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(HeadlessE2E, SecondInterruptEndsWithStatus130) {
  Harness h;
  h.gateway().Enqueue(
      Response::Sse(fakegateway::KeepAlives(1, std::chrono::milliseconds(0))).Hang());
  auto r = h.Run({.args = {"-p", "wait"}, .while_running = [&](int pid) {
                    ASSERT_TRUE(h.gateway().WaitForRequests(1, std::chrono::seconds(60)));
                    ::kill(pid, SIGINT);
                    WaitSigintDelivered(pid);
                    ::kill(pid, SIGINT);
                  }});
  EXPECT_EQ(r.status, 130) << r.err;
}

// An interrupt stops a piped read that waits for more input.
TEST(HeadlessE2E, InterruptStopsAStalledPipedRead) {
  Harness h;
  std::atomic<int> child{-1};
  auto r = h.Run({.stdin_writer =
                      [&](int fd) {
                        (void)!::write(fd, "partial", 7);
                        while (child <= 0)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        WaitSigintHandled(child);
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        ::kill(child, SIGINT);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                      },
                  .while_running = [&](int pid) { child = pid; }});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read stdin: context canceled"), std::string::npos) << r.err;
}

TEST(HeadlessE2E, CommandLineMisuse) {
  Harness h;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_begins;
  };
  std::vector<Case> cases = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"--max-turns", "x"}, 2, "invalid value \"x\" for flag -max-turns: parse error\n"},
      {{"--version", "--output-format", "xml"},
       1,
       "Error: --output-format must be one of: text, json, stream-json (got \"xml\")\n"},
      {{"--thinking-effort", "High"},
       1,
       "Error: --thinking-effort must be one of: off, minimal, low, medium, high, xhigh, max "
       "(got \"High\")\n"},
      {{"-p", "x", "--system-prompt", "a", "--append-system-prompt", "b"},
       1,
       "Error: Cannot use both --system-prompt and --append-system-prompt\n"},
      {{"-p", "x", "--output-format", "stream-json"},
       1,
       "--output-format=stream-json requires --verbose\n"},
      {{"plugin", "bogus"}, 1, "Unknown plugin command: bogus\n"},
      {{"--model", "nope", "-p", "x"}, 1, "unknown model \"nope\" (valid: "},
      // The user's own Anthropic endpoint is never sent another vendor's model.
      {{"--model", "openai/gpt-5.5", "-p", "x"},
       1,
       "model \"openai/gpt-5.5\" is not served by the Anthropic endpoint that --anthropic uses; "
       "choose an Anthropic model with --model (for example \"anthropic/ziruva-apex-4.8\") or "
       "run without --anthropic\n"},
      {{"--model", "moonshotai/kimi-k2.7-code", "-p", "x"},
       1,
       "model \"moonshotai/kimi-k2.7-code\" is not served by the Anthropic endpoint"},
  };
  for (const auto& c : cases) {
    auto r = h.Run({.args = c.args, .anthropic = c.args[0] != "plugin"});
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_begins.size()), c.err_begins) << r.err;
  }
  auto version = h.Run({.args = {"--version"}, .anthropic = false});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "v0.1.0\n");
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(h.gateway().Requests().empty());
}

// A settings ban on bypass mode holds for both flags that ask for it.
TEST(HeadlessE2E, BypassBanHoldsForBothFlags) {
  Harness h;
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"disableBypassPermissionsMode": "disable"}})";
  auto skip = h.Run({.args = {"-p", "x", "--dangerously-skip-permissions"}});
  EXPECT_EQ(skip.status, 1);
  EXPECT_NE(skip.err.find("--dangerously-skip-permissions is disabled by settings.json "
                          "(bypassPermissions=disable)\n"),
            std::string::npos)
      << skip.err;
  auto mode = h.Run({.args = {"-p", "x", "--permission-mode", "bypassPermissions"}});
  EXPECT_EQ(mode.status, 1);
  EXPECT_NE(mode.err.find("--permission-mode bypassPermissions is disabled by settings.json "
                          "(bypassPermissions=disable)\n"),
            std::string::npos)
      << mode.err;
  EXPECT_TRUE(h.gateway().Requests().empty());
}

}  // namespace
}  // namespace zedod::e2e

namespace zedod::e2e {
namespace {

// The account's API key is shown masked; a workspace lookup the account API
// refuses ends the run with status 1.
TEST(HeadlessE2E, APIKeyLineIsMaskedAndARefusedWorkspaceLookupEndsTheRun) {
  Harness h;
  auto r = h.Run({.args = {"-p", "x", "--bare"},
                  .env = {{"ZEDOD_API_KEY", "zk-0123456789abcdefghijklmnopqrstuvwxyz"},
                          {"ZEDOD_API_BASE_URL", h.gateway().BaseUrl()}},
                  .anthropic = false});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "Using Zedod API key (...stuvwxyz) from ZEDOD_API_KEY\n");
  EXPECT_EQ(r.err.find("0123456789"), std::string::npos);
  EXPECT_NE(r.err.find("get workspaces: API request " + h.gateway().BaseUrl() +
                       "/code/api/v1/workspaces failed (404)"),
            std::string::npos)
      << r.err;
  // A server's answer quoted in the error keeps no control character.
  h.gateway().SetHandler([](const fakegateway::RecordedRequest&) {
    static constexpr char kBody[] =
        "\x1b]0;pwned\x07\x1b[2J\x9b"
        "31mgone\x00\xff";
    return Response::Error(500, std::string(kBody, sizeof kBody - 1));
  });
  auto hostile = h.Run({.args = {"-p", "x", "--bare"},
                        .env = {{"ZEDOD_API_KEY", "zk-0123456789abcdefghijklmnopqrstuvwxyz"},
                                {"ZEDOD_API_BASE_URL", h.gateway().BaseUrl()}},
                        .anthropic = false});
  EXPECT_EQ(hostile.status, 1);
  EXPECT_NE(hostile.err.find("failed (500): ^[]0;pwned^G^[[2J"), std::string::npos) << hostile.err;
  for (char c : hostile.err) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || byte == '\n' || byte == '\t') << int(byte) << hostile.err;
  }
  h.gateway().SetHandler(nullptr);
  // A short key shows nothing of itself.
  auto short_key = h.Run(
      {.args = {"-p", "x", "--bare"},
       .env = {{"ZEDOD_API_KEY", "zk-short12"}, {"ZEDOD_API_BASE_URL", h.gateway().BaseUrl()}},
       .anthropic = false});
  EXPECT_EQ(short_key.err.substr(0, short_key.err.find('\n') + 1),
            "Using Zedod API key (...) from ZEDOD_API_KEY\n");
}

}  // namespace
}  // namespace zedod::e2e
