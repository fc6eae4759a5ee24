/*
 * Runs real shell commands through the sandboxed Shell and judges them by the files left on disk
 * and the output captured. The fixture builds a scratch git project with a sibling folder outside
 * it; Start() then creates the Service that a test wraps in a Shell. Tests that need confinement
 * first skip themselves on hosts where the dependency check reports an error. The last test passes
 * no service and needs neither the fixture nor the check.
 */
#include "cli/sandboxio/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sandbox/test_support.h"
#include "tool/coretool/bash_tool.h"
#include "testkit/paths/paths.h"

namespace zedod::cli::sandboxio {
namespace {

namespace fs = std::filesystem;
using sandbox::testing::ScratchDir;

const base::Context kShellCtx = base::Context::Background();

// Returns the first dependency error, or an empty string when there is none, which the skip macro
// reads as "can run". An unset PATH falls back to the two usual program folders.
std::string ShellBwrapProblem() {
  const char* path = std::getenv("PATH");
  const auto check = sandbox::CheckDependencies(path ? path : "/usr/bin:/bin", "");
  return check.errors.empty() ? "" : check.errors.front();
}

// A macro, not a function: GTEST_SKIP returns from the function it stands in, so inside a helper
// it would leave only the helper and the test would go on.
#define SKIP_WITHOUT_SANDBOX()                                          \
  if (const std::string why = ShellBwrapProblem(); !why.empty()) {      \
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why; \
  }

// Quoting goes through the JSON writer so that quotes or backslashes in a command cannot break the
// document: ls becomes {"command":"ls"}.
std::string Input(const std::string& command) {
  std::string out = "{\"command\":";
  base::json::AppendQuoted(out, command);
  return out + "}";
}

// The real Bash tool in a temporary git project, its commands confined to
// the project.
class SandboxShellTest : public ::testing::Test {
 protected:
  // The "outside" folder must exist, or a write there would fail for want of a folder and prove
  // nothing about the sandbox.
  void SetUp() override {
    fs::create_directories(proj_);
    fs::create_directories(dir_ / "outside");
    ASSERT_EQ(sandbox::testing::RunShell(proj_, sandbox::testing::Git("init -q")).status, 0);
  }
  // Allows writes only to ".", the project. On failure it records the error and returns null, so
  // callers must test the pointer before use.
  std::shared_ptr<Service> Start() {
    settings_.enabled = true;
    settings_.filesystem.emplace().allow_write = std::vector<std::string>{"."};
    sandbox::ManagerOptions m;
    m.host.tmpdir = dir_ / "tmp";
    fs::create_directories(m.host.tmpdir);
    m.helper = {testkit::ProgramDir() + "/zedod-sandbox-exec"};
    auto s = Service::New(kShellCtx, settings_, proj_, {WithManagerOptions(m)});
    EXPECT_TRUE(s.has_value()) << s.error().What();
    return s ? *s : nullptr;
  }
  // Must stay above proj_, whose initialiser reads it: members are initialised in declaration
  // order.
  ScratchDir dir_;
  const std::string proj_ = dir_ / "proj";
  config::SandboxSettings settings_;
};

TEST_F(SandboxShellTest, BashToolCommandsAreConfined) {
  SKIP_WITHOUT_SANDBOX();
  auto service = Start();
  ASSERT_TRUE(service && service->GetStatus().active);
  auto bash = std::make_shared<tool::coretool::BashTool>(std::make_shared<Shell>(service));

  auto request = bash->PermissionRequest(Input("ls"));
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(request->sandbox.has_value());
  EXPECT_TRUE(request->sandbox->will_sandbox);

  const std::string outside = dir_ / "outside/f";
  // The && chain reaches the outside write only if the inside one worked; the semicolon lets the
  // .git/config append run even after that write is refused.
  auto run = bash->Execute(kShellCtx, Input("echo in > inside && cat inside && echo out > " +
                                            outside + "; echo x >> .git/config"));
  ASSERT_TRUE(run.has_value()) << run.error().What();
  const std::string out = run->Output();
  EXPECT_NE(out.find("in"), std::string::npos) << out;
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(proj_ + "/inside"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(out.find("sandbox_violations"), std::string::npos) << out;
}

// Switching the sandbox off while a command runs cleans up at once; the
// command's own clean-up later finds nothing left to do.
TEST_F(SandboxShellTest, ResetDuringARunningCommand) {
  SKIP_WITHOUT_SANDBOX();
  auto service = Start();
  ASSERT_TRUE(service);
  Shell shell(service);
  // Starts as an error, so a run that never assigns it cannot pass. The runner thread writes it
  // without a lock, hence it is read only after join().
  base::Result<env::ShellResult> result = base::Fail(base::Error("not run"));
  // Declared after everything it captures, so on an early return its destructor joins before those
  // locals go away.
  std::jthread runner([&] {
    result = shell.Execute(kShellCtx,
                           "mkdir objects refs && echo ref > HEAD && "
                           "while [ ! -e go ]; do sleep 0.02; done; echo done",
                           std::chrono::seconds(60));
  });
  // HEAD is written after objects and refs, so once it appears the whole bare-repository layout is
  // in place and the command is in its wait loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(proj_ + "/HEAD") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(proj_ + "/HEAD"));
  ASSERT_TRUE(service->UpdateSettings(kShellCtx, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(proj_ + "/HEAD"));  // moved aside by the reset
  // Creating this file ends the command's loop, which proves the command outlived the reset.
  std::ofstream(proj_ + "/go") << "";
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().What();
  EXPECT_EQ(result->exit_code, 0) << result->stderr_text;
  EXPECT_EQ(result->stdout_text, "done\n");
  EXPECT_EQ(result->stderr_text.find("bare git"), std::string::npos);
  // Now plain commands.
  auto plain = shell.Execute(kShellCtx, "echo x > " + dir_ / "outside/g" + " && echo ok",
                             std::chrono::seconds(30));
  // The ok follows && and so shows that the write to the outside folder now succeeds.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->stdout_text, "ok\n");
}

TEST(SandboxShellPlainTest, WithoutAServiceCommandsRunLocally) {
  Shell shell(nullptr);
  EXPECT_FALSE(shell.PlanSandboxExecution("ls", {}).has_value());
  auto r = shell.Execute(kShellCtx, "echo hi; echo err >&2; exit 3", std::chrono::seconds(30));
  // A non-zero exit is still a successful Result: the status is data, not an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "hi\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

}  // namespace
}  // namespace zedod::cli::sandboxio
