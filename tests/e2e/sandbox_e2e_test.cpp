// The command sandbox end to end: the real zedod in a temporary git project
// with a temporary home whose settings enable the sandbox, the model's Bash
// calls scripted through the fake gateway. Confinement needs bwrap with
// working user namespaces; without them the confined case is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

bool BwrapWorks() { return std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0; }

void WriteHomeSettings(const Harness& h, const std::string& sandbox_json) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json") << "{\"sandbox\": " << sandbox_json << "}\n";
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The names in `dir`.
std::set<std::string> EntriesOf(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A folder holding only the programs a run needs, so that bwrap is not on
// the search path.
std::string PathWithoutBwrap(const Harness& h) {
  const std::string bin = fs::path(h.project()).parent_path() / "bin-without-bwrap";
  fs::create_directories(bin);
  for (const char* name : {"bash", "git", "rg", "cat", "env"}) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      const std::string target = std::string(dir) + name;
      if (fs::exists(target)) {
        fs::create_symlink(target, bin + "/" + name);
        break;
      }
    }
  }
  return bin;
}

TEST(SandboxE2E, BashRunsConfinedWithRefusalsReported) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  WriteHomeSettings(h, R"({"enabled": true, "filesystem": {"allowWrite": ["."]},
                           "network": {"allowedDomains": ["allowed.test"]}})");
  const std::string outside = fs::path(h.project()).parent_path() / "outside.txt";
  const std::vector<ToolUse> calls = {
      {"Bash", R"({"command": "echo in > inside.txt && cat inside.txt"})"},
      {"Bash", "{\"command\": \"echo out > " + JsonEscape(outside) + "\"}"},
      {"Bash",
       R"({"command": "curl -sS --max-time 20 -o /dev/null -w 'code=%{http_code}' http://nowhere.test/"})"},
  };
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("sbx", calls), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const std::set<std::string> before = EntriesOf(h.project());
  const RunResult r = h.Run({.args = {"-p", "go", "--permission-mode", "default"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("sandbox unavailable"), std::string::npos) << r.err;
  // Nothing is left in place of an absent protected path (".zedod",
  // ".vscode", ".bashrc", a ".git" placeholder) once zedod has ended,
  // however soon after the last command it ended.
  std::set<std::string> expected = before;
  expected.insert("inside.txt");
  EXPECT_EQ(EntriesOf(h.project()), expected);
  const std::string results = ToolResultAfterCall(h);
  EXPECT_EQ(h.ReadProjectFile("inside.txt"), "in\n");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_NE(results.find("Read-only file system"), std::string::npos) << results;
  EXPECT_NE(results.find("code=403"), std::string::npos) << results;
  EXPECT_NE(results.find("\\u003csandbox_violations\\u003e"), std::string::npos) << results;
  EXPECT_NE(results.find("network-outbound nowhere.test:80"), std::string::npos) << results;
}

TEST(SandboxE2E, FailIfUnavailableStopsTheStart) {
  Harness h;
  WriteHomeSettings(h, R"({"enabled": true, "failIfUnavailable": true})");
  const RunResult r = h.Run({.args = {"-p", "go"}, .env = {{"PATH", PathWithoutBwrap(h)}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sandbox: dependency missing"), std::string::npos) << r.err;
  EXPECT_TRUE(h.gateway().Requests().empty());
}

TEST(SandboxE2E, WithoutBwrapTheRunWarnsAndGoesOnUnconfined) {
  Harness h;
  WriteHomeSettings(h, R"({"enabled": true, "filesystem": {"allowWrite": ["."]}})");
  const std::string outside = fs::path(h.project()).parent_path() / "outside.txt";
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Bash", "{\"command\": \"echo out > " + JsonEscape(outside) + "\"}"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r = h.Run({.args = {"-p", "go", "--permission-mode", "bypassPermissions"},
                             .env = {{"PATH", PathWithoutBwrap(h)}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: sandbox unavailable; running commands without sandbox: sandbox: "
                       "dependency missing"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace zedod::e2e
