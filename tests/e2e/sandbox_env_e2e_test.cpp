// `.env` files under the command sandbox end to end: the real zedod with the
// sandbox on, the model's Bash calls scripted through the fake gateway, in a
// tree too large for any walk with a fixed cap, with a `.env` made between
// two commands, with its folder swapped while commands start, and with one
// of two names of a secret led to the other while commands start.
// Confinement needs bwrap with working user namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

bool SandboxCanConfine() {
  return std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
}

void EnableSandbox(const Harness& h, const std::string& sandbox_json) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json") << "{\"sandbox\": " << sandbox_json << "}\n";
}

// What the model was sent for its last tool call before request `n`.
std::string LastToolResult(Harness& h, size_t n) {
  const auto requests = h.gateway().Requests();
  if (requests.size() <= n) return "";
  const std::string& body = requests[n].body;
  const size_t at = body.rfind("\"tool_result\"");
  return at == std::string::npos ? "" : body.substr(at);
}

// Runs `zedod -p` whose model makes one Bash call with `tool_input` (its
// JSON) in the sandbox, and gives what the model was sent for it.
void RunOneSandboxedCall(Harness& h, const std::string& tool_input, std::string& result) {
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Bash", tool_input), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r = h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("sandbox unavailable"), std::string::npos) << r.err;
  result = LastToolResult(h, 1);
}

// Runs `zedod -p` whose model makes `calls` in one turn, in the sandbox,
// while another thread repeats `change` until zedod ends, and gives what the
// model was sent for the calls.
std::string ResultsOfCallsWhile(Harness& h, const std::vector<ToolUse>& calls,
                                const std::function<void()>& change) {
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("race", calls), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r = [&] {
    std::jthread changer([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) change();
    });
    return h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"}});
  }();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto requests = h.gateway().Requests();
  if (requests.size() < 2) {
    ADD_FAILURE() << "the calls' results were not sent";
    return "";
  }
  const std::string& body = requests[1].body;
  return body.substr(std::min(body.find("\"tool_result\""), body.size()));
}

TEST(SandboxEnvE2E, EnvFilesStayHiddenInAHundredThousandFileTree) {
  if (!SandboxCanConfine()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  EnableSandbox(h, R"({"enabled": true})");
  // 1,000 packages of 100 files, every eighth with a .env, and "x" last.
  const std::string nm = h.project() + "/node_modules";
  for (int p = 0; p < 1000; ++p) {
    const std::string pkg = nm + "/p" + std::to_string(1000 + p);
    fs::create_directories(pkg);
    for (int f = 0; f < 100; ++f) {
      const std::string file = pkg + "/f" + std::to_string(f) + ".js";
      ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    if (p % 8 == 0) std::ofstream(pkg + "/.env") << "SECRET-" << p << "\n";
  }
  fs::create_directories(nm + "/x");
  std::ofstream(nm + "/x/.env") << "SECRET-X\n";
  std::string result;
  ASSERT_NO_FATAL_FAILURE(RunOneSandboxedCall(
      h, R"({"command": "cat node_modules/x/.env; cat node_modules/*/.env | wc -c; echo done"})",
      result));
  EXPECT_NE(result.find("done"), std::string::npos) << result.substr(0, 2000);
  EXPECT_EQ(result.find("SECRET"), std::string::npos) << result.substr(0, 2000);
  EXPECT_NE(result.find("0\\ndone"), std::string::npos) << result.substr(0, 2000);
}

// The program's own folder in the home: its secrets stay hidden however many
// files come before them and however deep they lie, and so does the rest.
TEST(SandboxEnvE2E, TheProgramsSecretsStayHiddenInALargeHomeFolder) {
  if (!SandboxCanConfine()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  EnableSandbox(h, R"({"enabled": true})");
  const std::string own = h.home() + "/.zedod";
  for (int d = 0; d < 25; ++d) {
    const std::string folder = own + "/projects/p" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) {
      const std::string file = folder + "/s" + std::to_string(f) + ".jsonl";
      ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
  const std::string deep = own + "/plugins/cache/a/b/c/d/e/f/g";
  fs::create_directories(deep);
  std::ofstream(deep + "/api-token.txt") << "SECRET-DEEP\n";
  for (int d = 0; d < 25; ++d) {
    std::ofstream(own + "/projects/p" + std::to_string(d) + "/x-secret") << "SECRET-" << d << "\n";
  }
  // The rest of the folder (the settings here) is hidden with it.
  const std::string command = "cat " + deep + "/api-token.txt " + own +
                              "/projects/*/x-secret 2>/dev/null | wc -c; cat " + own +
                              "/settings.json 2>/dev/null | wc -c; echo done";
  std::string result;
  ASSERT_NO_FATAL_FAILURE(RunOneSandboxedCall(h, "{\"command\": \"" + command + "\"}", result));
  EXPECT_EQ(result.find("SECRET"), std::string::npos) << result.substr(0, 2000);
  EXPECT_NE(result.find("0\\n0\\ndone"), std::string::npos) << result.substr(0, 2000);
}

TEST(SandboxEnvE2E, AnEnvMadeAfterAFirstCommandIsHiddenInTheSecond) {
  if (!SandboxCanConfine()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  EnableSandbox(h, R"({"enabled": true, "filesystem": {"allowWrite": ["."]}})");
  fs::create_directories(h.project() + "/late");
  // The first command writes two .env files (into a known folder and into a
  // new one) after its own mounts were made; the second must not read them.
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Bash", R"({"command": "mkdir deeper && printf 'SECRET-%s' LATE > late/.env && printf 'SECRET-%s' DEEP > deeper/.env.local && echo first"})"),
      0));
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Bash", R"({"command": "cat late/.env deeper/.env.local; echo second"})"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r = h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(LastToolResult(h, 1).find("first"), std::string::npos) << LastToolResult(h, 1);
  EXPECT_EQ(h.ReadProjectFile("late/.env"), "SECRET-LATE");
  const std::string second = LastToolResult(h, 2);
  EXPECT_NE(second.find("second"), std::string::npos) << second;
  EXPECT_EQ(second.find("SECRET-"), std::string::npos) << second;
}

TEST(SandboxEnvE2E, AnEnvWhoseFolderWasRenamedIsHiddenInTheNextCommand) {
  if (!SandboxCanConfine()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  EnableSandbox(h, R"({"enabled": true, "filesystem": {"allowWrite": ["."]}})");
  fs::create_directories(h.project() + "/pkgs/p");
  std::ofstream(h.project() + "/pkgs/p/.env") << "SECRET-MOVED\n";
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Bash", R"({"command": "mv pkgs/p q && mv pkgs r && echo first"})"), 0));
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Bash", R"({"command": "cat q/.env r/.env 2>&1; echo second"})"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r = h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(LastToolResult(h, 1).find("first"), std::string::npos) << LastToolResult(h, 1);
  EXPECT_EQ(Slurp(h.project() + "/q/.env"), "SECRET-MOVED\n");  // moved outside as well
  const std::string second = LastToolResult(h, 2);
  EXPECT_NE(second.find("second"), std::string::npos) << second;
  EXPECT_EQ(second.find("SECRET-MOVED"), std::string::npos) << second;
}

// While zedod runs a batch of commands, a folder holding a .env is swapped
// with an empty one as fast as the system goes: no command may read it.
TEST(SandboxEnvE2E, SwappingFoldersDuringCommandsNeverShowsTheSecret) {
  if (!SandboxCanConfine()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  EnableSandbox(h, R"({"enabled": true, "filesystem": {"allowWrite": ["."]}})");
  const std::string a = h.project() + "/a", b = h.project() + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a + "/.env") << "SECRET-RACE\n";
  std::vector<ToolUse> calls;
  for (int i = 0; i < 60; ++i) {
    calls.push_back({"Bash", R"({"command": "cat a/.env b/.env 2>&1; echo ran"})"});
  }
  const std::string results = ResultsOfCallsWhile(h, calls, [&] {
    ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    ::usleep(100);
  });
  EXPECT_EQ(results.find("SECRET-RACE"), std::string::npos);
  EXPECT_NE(results.find("ran"), std::string::npos) << results.substr(0, 2000);
}

// A secret with two names in two folders, while one folder is swapped again
// and again for a link to the other: both paths then lead to one name, and
// hiding that name twice would leave the other readable. No command may read
// it, and once the swaps stop a command runs with both names hidden.
TEST(SandboxEnvE2E, AFileWithTwoNamesStaysHiddenWhileItsFoldersChange) {
  if (!SandboxCanConfine()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  EnableSandbox(h, R"({"enabled": true, "filesystem": {"allowWrite": ["."]}})");
  const std::string h1 = h.project() + "/h1", h2 = h.project() + "/h2", old = h2 + "-old";
  fs::create_directories(h1);
  fs::create_directories(h2);
  std::ofstream(h1 + "/.env") << "SECRET-TWO\n";
  ASSERT_EQ(::link((h1 + "/.env").c_str(), (h2 + "/.env").c_str()), 0);
  const std::string read = R"({"command": "cat h1/.env h2/.env h2-old/.env 2>&1; echo ran"})";
  const std::string results = ResultsOfCallsWhile(h, std::vector<ToolUse>(60, {"Bash", read}), [&] {
    ::rename(h2.c_str(), old.c_str());
    ::symlink(h1.c_str(), h2.c_str());
    ::usleep(100);
    ::unlink(h2.c_str());
    ::rename(old.c_str(), h2.c_str());
    ::usleep(100);
  });
  const size_t shown = results.find("SECRET-TWO");
  EXPECT_EQ(shown, std::string::npos) << results.substr(shown < 400 ? 0 : shown - 400, 600);

  std::string after;
  RunOneSandboxedCall(h, read, after);
  EXPECT_NE(after.find("ran"), std::string::npos) << after;
  EXPECT_EQ(after.find("SECRET-TWO"), std::string::npos) << after;
}

}  // namespace
}  // namespace zedod::e2e
