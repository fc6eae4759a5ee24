/*
 * Exercises the sandbox service from start to close without running a wrapped command. The fixture
 * builds each service over a scratch folder with manager options that either fake a passing
 * dependency probe or make bwrap impossible to find, and the tests then compare the plan, the
 * wrapped command and the status for the same settings. The network tests go further: they take
 * the proxy port from a wrapped command's environment, send raw HTTP requests to it, and let a
 * scripted or recording checker stand where a person would answer. The excluded-command and glob
 * tables need no service and call the free functions directly.
 */
#include "cli/sandboxio/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "permission/engine.h"
#include "sandbox/proxy_test_support.h"
#include "sandbox/test_support.h"

namespace zedod::cli::sandboxio {
namespace {

namespace fs = std::filesystem;
using sandbox::testing::ScratchDir;

const base::Context kBg = base::Context::Background();

config::SandboxSettings Enabled() {
  config::SandboxSettings s;
  s.enabled = true;
  return s;
}

// Manager options that need no bwrap (the wrap steps are not run here).
sandbox::ManagerOptions NoBwrap(const std::string& tmp) {
  sandbox::ManagerOptions o;
  o.host.tmpdir = tmp;
  o.helper = {"/bin/true"};
  // A default-constructed result counts as nothing missing, so the service becomes active even on
  // a machine without bwrap. Tests that expect an active sandbox depend on this.
  o.check_dependencies = [](const std::string&) { return sandbox::DependencyCheck{}; };
  return o;
}
// Builds on NoBwrap but drops its fake probe, so the manager's real dependency check runs. The
// search path points at a folder that does not exist, which makes the check fail the same way on
// every machine, whether or not bwrap is installed.
sandbox::ManagerOptions MissingBwrap(const std::string& tmp) {
  sandbox::ManagerOptions o = NoBwrap(tmp);
  o.check_dependencies = nullptr;
  o.path_env = tmp + "/no-such-folder";
  return o;
}

class ServiceTest : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<Service>> Make(const std::optional<config::SandboxSettings>& s,
                                              sandbox::ManagerOptions m,
                                              std::shared_ptr<permission::Checker> checker = {}) {
    std::vector<ServiceOption> opts = {WithManagerOptions(std::move(m))};
    // The option is added only when a checker was given, so the other tests run a service that was
    // never handed one.
    if (checker) opts.push_back(WithNetworkPermissionChecker(checker));
    return Service::New(kBg, s, dir_.path(), opts);
  }
  // Serves as both working folder and temporary folder. As a fixture member it outlives the
  // services, which are locals of the test bodies.
  ScratchDir dir_;
};

TEST_F(ServiceTest, DisabledSettingsRunPlainCommands) {
  auto s = Make(std::nullopt, NoBwrap(dir_.path()));
  ASSERT_TRUE(s.has_value());
  const auto plan = (*s)->PlanCommand({.command = "ls"});
  // The whole plan is compared, so any field not named here, such as the bypass reason, must keep
  // its default: a sandbox that is switched off is not reported as bypassed or unavailable.
  EXPECT_EQ(plan, (tool::SandboxExecutionPlan{.will_run_unsandboxed = true,
                                              .allow_unsandboxed_commands = true,
                                              .auto_allow_bash_if_sandboxed = true}));
  auto c = (*s)->WrapCommand(kBg, {.command = "ls"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->program, "bash");
  EXPECT_EQ(c->args, (std::vector<std::string>{"-c", "ls"}));
  EXPECT_FALSE(c->env.has_value());
  const Status st = (*s)->GetStatus();
  EXPECT_FALSE(st.enabled);
  EXPECT_EQ(st.platform, "linux");
}

TEST_F(ServiceTest, PlatformGate) {
  struct Case {
    std::optional<std::vector<std::string>> platforms;
    bool active;
  };
  // "Linux" against the platform "linux" shows that the comparison ignores case. An empty list and
  // an absent one both mean no restriction, so only the list naming just another platform turns
  // the sandbox off.
  for (const Case& c : {Case{std::vector<std::string>{"darwin"}, false},
                        Case{std::vector<std::string>{"Linux"}, true},
                        Case{std::vector<std::string>{}, true}, Case{std::nullopt, true}}) {
    auto settings = Enabled();
    settings.enabled_platforms = c.platforms;
    auto s = Make(settings, NoBwrap(dir_.path()));
    ASSERT_TRUE(s.has_value());
    const Status st = (*s)->GetStatus();
    EXPECT_EQ(st.active, c.active);
    if (c.active) {
      EXPECT_EQ((*s)->PlanCommand({.command = "ls"}).will_sandbox, true);
      EXPECT_EQ(st.log_monitor.requested, false);
      // Even when no log monitor was requested, the status must say why there is none.
      EXPECT_FALSE(st.log_monitor.reason.empty());
      continue;
    }
    EXPECT_EQ(st.unavailable_reason, "sandbox disabled for platform: linux");
    // An enabled sandbox that cannot run here still yields a plan: the command runs outside it,
    // and the plan carries the same reason text as the status.
    const auto plan = (*s)->PlanCommand({.command = "ls"});
    EXPECT_EQ(plan.bypass_reason, "sandboxUnavailableFallback");
    EXPECT_TRUE(plan.will_run_unsandboxed);
    EXPECT_EQ(plan.unavailable_reason, st.unavailable_reason);
  }
}

// The same missing program is met twice: with fail_if_unavailable set it makes New fail, without
// it New succeeds and the failure survives only as the unavailable reason, while commands fall
// back to plain bash.
TEST_F(ServiceTest, MissingBwrap) {
  auto settings = Enabled();
  settings.fail_if_unavailable = true;
  auto fatal = Make(settings, MissingBwrap(dir_.path()));
  ASSERT_FALSE(fatal.has_value());
  EXPECT_TRUE(base::Is(fatal.error(), sandbox::kErrDependencyMissing)) << fatal.error().What();

  auto soft = Make(Enabled(), MissingBwrap(dir_.path()));
  ASSERT_TRUE(soft.has_value());
  const Status st = (*soft)->GetStatus();
  EXPECT_FALSE(st.active);
  EXPECT_NE(st.unavailable_reason.find("bwrap"), std::string::npos) << st.unavailable_reason;
  auto c = (*soft)->WrapCommand(kBg, {.command = "ls"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->program, "bash");

  // Asking to fail later keeps the previous settings when the start fails.
  ASSERT_FALSE((*soft)->UpdateSettings(kBg, settings).has_value());
  // The refused settings differ from the earlier ones only in fail_if_unavailable, so equality
  // with Enabled() proves that the failed update left nothing behind.
  EXPECT_EQ((*soft)->EffectiveConfig(), Enabled());
  // An invalid configuration is fatal whatever the settings say.
  auto invalid = Enabled();
  // A bare "*" is not accepted as an allowed domain. The dependency probe passes here and
  // fail_if_unavailable is unset, so the error can only come from the configuration itself.
  invalid.network.emplace().allowed_domains = std::vector<std::string>{"*"};
  auto bad = Make(invalid, NoBwrap(dir_.path()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), sandbox::kErrInvalidConfig));
}

TEST_F(ServiceTest, Bypass) {
  auto settings = Enabled();
  settings.excluded_commands = std::vector<std::string>{"docker"};
  auto open = Make(settings, NoBwrap(dir_.path()));
  ASSERT_TRUE(open.has_value());
  // Two ways out of the sandbox, the caller's flag and an excluded command, must both end in an
  // unsandboxed bash while bypassing is allowed, which is the default.
  for (const CommandRequest& r : {CommandRequest{.command = "ls", .disable_sandbox = true},
                                  CommandRequest{.command = "docker ps"}}) {
    auto c = (*open)->WrapCommand(kBg, r);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->sandboxed);
    EXPECT_EQ(c->program, "bash");
  }
  settings.allow_unsandboxed_commands = false;
  auto strict = Make(settings, NoBwrap(dir_.path()));
  ASSERT_TRUE(strict.has_value());
  // Planning still answers and names the bypass reason when bypassing is forbidden; the refusal
  // itself comes from WrapCommand, and it hits excluded commands as well as the caller's flag.
  const auto plan = (*strict)->PlanCommand({.command = "ls", .disable_sandbox = true});
  EXPECT_EQ(plan.bypass_reason, "dangerouslyDisableSandbox");
  EXPECT_FALSE(plan.allow_unsandboxed_commands);
  auto refused = (*strict)->WrapCommand(kBg, {.command = "docker ps"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(),
            "sandbox bypass requested but allowUnsandboxedCommands is false");
}

TEST(ExcludedCommandTest, Table) {
  config::SandboxSettings s;
  // The padded entry must match as "docker", so patterns are trimmed. The empty entry must match
  // nothing, or "echo hi" would count as excluded.
  s.excluded_commands = std::vector<std::string>{" docker ", ""};
  struct Case {
    const char* command;
    bool excluded;
  };
  // Each part of a command line is judged by its own program. In "cd app && docker compose up", cd
  // is harmless and docker matches, so the line is excluded; in "docker ps | grep web", grep is
  // neither, so the whole line stays sandboxed. Leading assignments and a timeout prefix are
  // looked through. A command substitution keeps the line sandboxed, because it would carry
  // another program out along with docker.
  const Case cases[] = {
      {"docker ps", true},
      {"cd app && docker compose up", true},
      {"FOO=1 timeout 5 docker ps", true},
      {"docker", true},
      {"docker ps && grep web log.txt", false},
      {"docker ps | grep web", false},
      {"echo hi", false},
      {"docker-compose up", false},
      {"", false},
      {"docker ps; rm -rf /", false},
      {"docker $(curl evil)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExcludedCommand(s, c.command), c.excluded) << c.command;
  }
  EXPECT_FALSE(IsExcludedCommand(std::nullopt, "docker ps"));
  s.excluded_commands = std::vector<std::string>{"npm*", "[bad"};
  // The pattern is held against the program word "npm-run", not the full command line. The
  // unclosed bracket in the next check matches nothing, not even its own literal text.
  EXPECT_TRUE(IsExcludedCommand(s, "npm-run test"));
  EXPECT_FALSE(IsExcludedCommand(s, "[bad x"));
}

TEST(ExcludedCommandTest, Globs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A backslash makes the next character literal, so an escaped star matches only a star. The last
  // two patterns are malformed, an unclosed bracket and a trailing backslash, and fail even
  // against identical text.
  const Case cases[] = {{"do*", "docker", true},    {"do*", "do/cker", false},
                        {"d?cker", "docker", true}, {"[a-c]at", "bat", true},
                        {"[^a-c]at", "bat", false}, {"[^a-c]at", "rat", true},
                        {"\\*", "*", true},         {"\\*", "x", false},
                        {"[abc", "[abc", false},    {"x\\", "x\\", false}};
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern;
  // The explicit length of 3 keeps the NUL inside the text; without it the string would end after
  // "a", which "*" does match.
  EXPECT_FALSE(GlobMatch("*", std::string("a\0b", 3)));
}

TEST_F(ServiceTest, EmptyNetworkSectionIsolates) {
  auto settings = Enabled();
  // A section that is present but names no domains isolates the network, while a missing section
  // leaves it open.
  settings.network.emplace();
  auto s = Make(settings, NoBwrap(dir_.path()));
  ASSERT_TRUE(s.has_value()) << s.error().What();
  EXPECT_TRUE((*s)->PlanCommand({.command = "ls"}).network_isolated);
  auto open = Make(Enabled(), NoBwrap(dir_.path()));
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE((*open)->PlanCommand({.command = "ls"}).network_isolated);
}

// A checker that holds questions about one host until the test answers.
class ScriptedChecker final : public permission::Checker {
 public:
  base::Result<bool> Check(const base::Context& ctx, const permission::Request& r) override {
    std::unique_lock lock(mu_);
    // Recorded and announced before any waiting, so WaitAsked can return while the question is
    // still unanswered.
    asked_.push_back(r);
    changed_.notify_all();
    const auto* domain = permission::StringParam(r.params, "domain");
    if (domain == nullptr || *domain != "slow.test") return false;
    // Waiting gives up the mutex, so Release and asked can get in meanwhile. If time runs out or
    // the context is cancelled before the release, the answer is no.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ || ctx.Err(); });
    return released_;
  }
  bool WaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return asked_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<permission::Request> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;  // guards asked_, released_
  std::condition_variable changed_;
  std::vector<permission::Request> asked_;
  bool released_ = false;
};

int ProxyPortOf(const Command& c) {
  for (const std::string& e : c.env.value_or(std::vector<std::string>{})) {
    // The prefix is 28 characters long, so the rest of the entry starts with the port number.
    // Without such an entry the result is 0, which no listening proxy has.
    if (e.starts_with("HTTP_PROXY=http://127.0.0.1:")) return std::stoi(e.substr(28));
  }
  return 0;
}

// A question waits for its answer on its own connection: another connection
// goes on, and the settings may change meanwhile.
TEST_F(ServiceTest, NetworkQuestionsWaitAlone) {
  sandbox::testing::LoopbackOrigin origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  sandbox::ManagerOptions m = NoBwrap(dir_.path());
  m.proxy_options = {
      sandbox::WithDialer(std::make_shared<sandbox::testing::LoopbackDialer>(origin.port()))};
  auto checker = std::make_shared<ScriptedChecker>();
  auto settings = Enabled();
  settings.network.emplace().allowed_domains = std::vector<std::string>{"allowed.test"};
  auto s = Make(settings, m, checker);
  ASSERT_TRUE(s.has_value()) << s.error().What();
  auto c = (*s)->WrapCommand(kBg, {.command = "curl"});
  ASSERT_TRUE(c.has_value()) << c.error().What();
  const int port = ProxyPortOf(*c);
  ASSERT_GT(port, 0);

  // Declared before the thread that writes it, so it is still alive when an early return makes the
  // jthread join. It is read only after the explicit join.
  std::string slow_answer;
  std::jthread slow([&] {
    sandbox::testing::RawClient client(port);
    client.Send("GET http://slow.test/ HTTP/1.1\r\nHost: slow.test\r\nConnection: close\r\n\r\n");
    slow_answer = client.ReadAll();
  });
  // Without this wait the later steps could run before the question is pending, and the test would
  // prove nothing about waiting.
  ASSERT_TRUE(checker->WaitAsked(1));
  {
    sandbox::testing::RawClient other(port);
    other.Send(
        "GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\nConnection: close\r\n\r\n");
    EXPECT_NE(other.ReadAll().find("hello"), std::string::npos);
  }
  // If the update had to wait for the pending question, the checker would time out with a no and
  // the slow request would not get its "hello".
  settings.network->allowed_domains->push_back("more.test");
  EXPECT_TRUE((*s)->UpdateSettings(kBg, settings).has_value());
  checker->Release();
  slow.join();
  EXPECT_NE(slow_answer.find("hello"), std::string::npos) << slow_answer;

  const auto asked = checker->asked();
  // One question in all: the host on the allow list went through without asking.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "sandbox-network-1");
  EXPECT_EQ(asked[0].tool_name, "WebFetch");
  EXPECT_EQ(asked[0].description, "Sandbox network access to slow.test:80");
  EXPECT_EQ(asked[0].params.at("port"), 80);
  EXPECT_EQ(asked[0].params.at("sandbox_network"), true);
  ASSERT_TRUE(c->cleanup);
  EXPECT_TRUE(c->cleanup(kBg).has_value());
}

// The person's prompt at the end of the engine: records what it is asked.
class RecordingPrompt final : public permission::Checker {
 public:
  // Says yes to everything, so a host that is not reached was stopped by the engine and not by the
  // person.
  base::Result<bool> Check(const base::Context&, const permission::Request& r) override {
    std::lock_guard lock(mu_);
    asked_.push_back(r);
    return true;
  }
  std::vector<permission::Request> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;  // guards asked_
  std::vector<permission::Request> asked_;
};

// A named allow list binds in every mode: a host on neither list is refused
// where nobody would be asked (bypass mode, headless runs) and otherwise
// needs a person's yes, never the mode's. Without a named list the engine
// decides as for any question.
TEST_F(ServiceTest, NamedAllowListBindsInEveryMode) {
  sandbox::testing::LoopbackOrigin origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  struct Case {
    const char* name;
    bool named;  // allowedDomains names a domain; else an empty network section
    const char* mode;
    bool headless;
    bool reached;
    bool person_asked;
  };
  // In the refused rows nobody is asked, even where a prompt is attached. The last row is reached
  // without a question because no named list binds and the mode decides alone.
  const Case cases[] = {
      {"bypass, named", true, "bypassPermissions", false, false, false},
      {"headless bypass, named", true, "bypassPermissions", true, false, false},
      {"headless default, named", true, "default", true, false, false},
      {"auto, named", true, "auto", false, true, true},
      {"default, named", true, "default", false, true, true},
      {"bypass, none named", false, "bypassPermissions", false, true, false},
  };
  for (const Case& c : cases) {
    sandbox::ManagerOptions m = NoBwrap(dir_.path());
    m.proxy_options = {
        sandbox::WithDialer(std::make_shared<sandbox::testing::LoopbackDialer>(origin.port()))};
    auto prompt = std::make_shared<RecordingPrompt>();
    permission::ToolPermissionContext ctx;
    ctx.mode = c.mode;
    ctx.is_bypass_available = true;
    ctx.should_avoid_prompts = c.headless;
    auto engine = std::make_shared<permission::Engine>(
        ctx, permission::SourceRoots{}, dir_.path(), dir_.path(),
        c.headless ? nullptr : std::shared_ptr<permission::Checker>(prompt));
    auto settings = Enabled();
    // The section is created in every case; an empty one still isolates the network, so the
    // unnamed row goes through the proxy too.
    auto& net = settings.network.emplace();
    if (c.named) net.allowed_domains = std::vector<std::string>{"allowed.test"};
    auto s = Make(settings, m, engine);
    ASSERT_TRUE(s.has_value()) << s.error().What();
    auto cmd = (*s)->WrapCommand(kBg, {.command = "curl"});
    ASSERT_TRUE(cmd.has_value()) << cmd.error().What();
    sandbox::testing::RawClient client(ProxyPortOf(*cmd));
    client.Send("GET http://other.test/ HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.find("hello") != std::string::npos, c.reached) << c.name << ": " << answer;
    const auto asked = prompt->asked();
    EXPECT_EQ(asked.size(), c.person_asked ? 1u : 0u) << c.name;
    if (c.named && !asked.empty()) {
      EXPECT_TRUE(asked[0].requires_approval) << c.name;
    }
    ASSERT_TRUE(cmd->cleanup);
    EXPECT_TRUE(cmd->cleanup(kBg).has_value());
  }
}

// The start-up warning says what happens to commands.
TEST_F(ServiceTest, StartupNoticeSaysWhatHappens) {
  auto darwin_only = Enabled();
  darwin_only.enabled_platforms = std::vector<std::string>{"darwin"};
  auto unconfined = Make(darwin_only, NoBwrap(dir_.path()));
  ASSERT_TRUE(unconfined.has_value());
  EXPECT_EQ((*unconfined)->StartupNotice(),
            "Warning: sandbox unavailable; running commands without sandbox: sandbox disabled "
            "for platform: linux\n");
  darwin_only.fail_if_unavailable = true;
  auto refused = Make(darwin_only, NoBwrap(dir_.path()));
  // Unlike a missing bwrap, an unlisted platform does not make New fail under fail_if_unavailable;
  // the service exists and refuses each command instead.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)->StartupNotice(),
            "Warning: sandbox unavailable; commands will be refused: sandbox disabled for "
            "platform: linux\n");
  EXPECT_FALSE((*refused)->WrapCommand(kBg, {.command = "ls"}).has_value());
  auto active = Make(Enabled(), NoBwrap(dir_.path()));
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ((*active)->StartupNotice(), "");
}

TEST_F(ServiceTest, UpdateSettingsMovesBetweenStates) {
  auto s = Make(std::nullopt, NoBwrap(dir_.path()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->UpdateSettings(kBg, Enabled()).has_value());
  EXPECT_TRUE((*s)->GetStatus().active);
  auto darwin_only = Enabled();
  darwin_only.enabled_platforms = std::vector<std::string>{"darwin"};
  ASSERT_TRUE((*s)->UpdateSettings(kBg, darwin_only).has_value());
  EXPECT_FALSE((*s)->GetStatus().active);
  ASSERT_TRUE((*s)->UpdateSettings(kBg, std::nullopt).has_value());
  // Switching the sandbox off also clears the reason left by the platform mismatch.
  EXPECT_EQ((*s)->GetStatus().unavailable_reason, "");
  auto [cctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_FALSE((*s)->UpdateSettings(cctx, Enabled()).has_value());
  // A Close that fails on a cancelled context leaves the service in a state where a second Close
  // can still succeed.
  EXPECT_FALSE((*s)->Close(cctx).has_value());
  EXPECT_TRUE((*s)->Close(kBg).has_value());
}

}  // namespace
}  // namespace zedod::cli::sandboxio
