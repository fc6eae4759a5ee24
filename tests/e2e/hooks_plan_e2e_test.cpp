// Hooks, instruction files and plan mode through the real binary: a
// temporary home and git project, settings files with command hooks, and the
// fake gateway recording what the model was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
namespace fs = std::filesystem;

void PutFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A settings file with one command hook for `event`.
std::string HookSettings(std::string_view event, std::string_view matcher,
                         std::string_view command) {
  std::string cmd;
  for (char c : command) {
    if (c == '"' || c == '\\') cmd.push_back('\\');
    cmd.push_back(c);
  }
  return fmt::format(R"({{"hooks": {{"{}": [{{"matcher": "{}", "hooks": [{{"type": "command", "command": "{}"}}]}}]}}}})",
                     event, matcher, cmd);
}

std::string JsonInput(std::string_view key, std::string_view value) {
  std::string out = "{\"" + std::string(key) + "\": \"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"}";
}

TEST(HooksPlanE2E, TrustedProjectSendsHookContextThenInstructions) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    Harness h;
    const std::string marker = h.home() + "/hook-ran";
    h.WriteProjectFile("AGENTS.md", "PROJECT-RULE-7431: always use tabs\n");
    PutFile(h.project() + "/.zedod/settings.json",
            HookSettings("SessionStart", "", "touch " + marker + "; echo HOOK-CONTEXT-5521"));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    std::vector<std::pair<std::string, std::string>> env;
    if (trusted) env.push_back({"ZEDOD_TRUST_WORKSPACE", "1"});
    RunResult r = h.Run({.args = {"-p", "hi"}, .env = env});
    ASSERT_EQ(r.status, 0) << r.err;
    auto requests = h.gateway().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    size_t rule = body.find("PROJECT-RULE-7431");
    size_t ctx = body.find("HOOK-CONTEXT-5521");
    ASSERT_NE(rule, std::string::npos) << body.substr(0, 4000);
    EXPECT_EQ(FileExists(marker), trusted);
    if (trusted) {
      ASSERT_NE(ctx, std::string::npos);
      EXPECT_LT(ctx, rule);  // the SessionStart context comes before the instruction files
    } else {
      EXPECT_EQ(ctx, std::string::npos);
    }
  }
}

TEST(HooksPlanE2E, APreToolUseScriptDenyingBashLeavesTheFileAlone) {
  Harness h;
  const std::string script = h.project() + "/.zedod/deny.sh";
  PutFile(script,
          "#!/bin/sh\ncat >/dev/null\n"
          "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\","
          "\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"DENIED-BY-SCRIPT\"}}'\n");
  fs::permissions(script, fs::perms::owner_all);
  PutFile(h.project() + "/.zedod/settings.json", HookSettings("PreToolUse", "Bash", script));
  const std::string target = h.project() + "/victim.txt";
  h.WriteProjectFile("victim.txt", "original\n");
  h.gateway().Enqueue(
      Response::Sse(ToolUseStream("Bash", JsonInput("command", "echo changed > " + target)), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  RunResult r = h.Run({.args = {"-p", "go", "--dangerously-skip-permissions"},
                       .env = {{"ZEDOD_TRUST_WORKSPACE", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.ReadProjectFile("victim.txt"), "original\n");
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("DENIED-BY-SCRIPT"), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"is_error\":true"), std::string::npos);
}

TEST(HooksPlanE2E, PlanModeRemindsTheModelAndRefusesEdits) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\n");
  const std::string path = h.project() + "/notes.txt";
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Edit", "{\"file_path\": \"" + path +
                                "\", \"old_string\": \"alpha\", \"new_string\": \"beta\"}"),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  RunResult r = h.Run({.args = {"-p", "edit it", "--permission-mode", "plan"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.ReadProjectFile("notes.txt"), "alpha\n");
  auto requests = h.gateway().Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Plan mode is active."), std::string::npos);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("\"is_error\":true"), std::string::npos);
}

// A PermissionRequest hook refusing with interrupt stops the run: every
// output form reports an error and the process exits 1.
TEST(HooksPlanE2E, AHardStopIsARunErrorInEveryOutputForm) {
  struct Form {
    std::string name;
    std::vector<std::string> args;
  } forms[] = {{"text", {}},
               {"json", {"--output-format", "json"}},
               {"json_verbose", {"--output-format", "json", "--verbose"}},
               {"stream_json", {"--output-format", "stream-json", "--verbose"}}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    Harness h;
    const std::string answer =
        R"(echo '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"STOPPED-BY-POLICY","interrupt":true}}}')";
    PutFile(h.home() + "/.zedod/settings.json", HookSettings("PermissionRequest", "", answer));
    const std::string target = h.project() + "/made.txt";
    h.gateway().Enqueue(
        Response::Sse(ToolUseStream("Bash", JsonInput("command", "touch " + target)), 0));
    std::vector<std::string> args = {"-p", "go"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    RunResult r = h.Run({.args = args});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(FileExists(target));
    EXPECT_EQ(h.gateway().Requests().size(), 1u);
    EXPECT_NE(r.err.find("STOPPED-BY-POLICY"), std::string::npos) << r.err;
    // The verbose JSON array carries no result record in any run; there the
    // exit status and the error line say it.
    if (f.name == "json" || f.name == "stream_json") {
      EXPECT_NE(r.out.find("error_during_execution"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("STOPPED-BY-POLICY"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\"success\""), std::string::npos) << r.out;
      bool is_error = r.out.find("\"is_error\": true") != std::string::npos ||
                      r.out.find("\"is_error\":true") != std::string::npos;
      EXPECT_TRUE(is_error) << r.out;
    } else if (f.name == "text") {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.find("\"success\""), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace zedod::e2e
