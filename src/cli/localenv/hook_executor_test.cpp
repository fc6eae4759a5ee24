/*
 * Runs real shell commands through the executor and checks the outputs, and calls its helpers
 * directly where a command would hide the detail. The fixture gives each test a new executor and a
 * temporary folder, so that files left behind can be inspected. Environment variables belong to
 * the whole process, so tests change them through a guard that restores them when the fixture is
 * destroyed. Commands that report on their surroundings often write to standard error and exit 1,
 * because that text comes back unchanged as the output's reason. The timing checks use real sleeps
 * with wide margins.
 */
#include "cli/localenv/hook_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using testing::kCtx;
using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets environment variables for one test and puts the old values back.
class HookEnv {
 public:
  void Set(const std::string& name, const char* value) {
    // Only the first Set of a name records the old value. A test that changes TMPDIR again after
    // SetUp therefore still gets back the value from before the fixture, not the fixture's folder.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was unset, which the destructor must tell apart from set
      // but empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~HookEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each test gets its own temporary folder as TMPDIR, so env and spill files land there.
class HookExecTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("TMPDIR", tmp_.path().c_str()); }

  // A timeout of 0 means the handler has no limit of its own, so the default for the event
  // applies.
  static hook::Handler Command(std::string command, int64_t timeout = 0) {
    hook::Handler h;
    h.command = std::move(command);
    h.timeout = timeout;
    return h;
  }
  static hook::Input On(std::string_view event) {
    hook::Input in;
    in.hook_event_name = std::string(event);
    in.session_id = "s1";
    return in;
  }
  hook::Output Run(const hook::Handler& h, const hook::Input& in) {
    auto out = exec_.Execute(kCtx, h, in);
    // A failure is recorded without ending the test, and the caller goes on with a blank Output.
    // The error is read only when the expectation fails, since gtest evaluates the streamed
    // message only then.
    EXPECT_TRUE(out) << out.error().What();
    return out.value_or(hook::Output{});
  }
  // A missing hook_specific_output and an empty context both give "", so a test that cares about
  // the difference must check the optional itself.
  static std::string Context(const hook::Output& out) {
    return out.hook_specific_output ? out.hook_specific_output->additional_context : "";
  }

  // Members are destroyed in reverse order, so env_ puts TMPDIR back before the folder it named
  // goes away. Keep tmp_ declared first.
  TempDir tmp_;
  HookEnv env_;
  HookExecutor exec_;
};

TEST_F(HookExecTest, HowCommandOutcomesBecomeOutputs) {
  struct Case {
    const char* command;
    std::string_view event;
    std::string decision, reason, context;
    bool has_specific;
  };
  // Exit 2 blocks with standard error as the reason; another failing exit or a signal gives the
  // reason but no decision. JSON on standard output counts only after exit 0, so the same block
  // answer followed by exit 1 leaves nothing. Plain text becomes context for context events,
  // without its trailing newlines, and is dropped for Stop. JSON whose field has the wrong type,
  // as in "continue": "no", is treated as plain text. The explicit length 8 keeps the zero byte in
  // the expected string.
  const Case cases[] = {
      {"echo no >&2; exit 2", hook::kPreToolUse, "block", "no\n", "", false},
      {"echo oops >&2; exit 1", hook::kPreToolUse, "", "oops\n", "", false},
      {"echo gone >&2; kill -9 $$", hook::kPreToolUse, "", "gone\n", "", false},
      {R"(echo '{"decision":"block","reason":"r"}')", hook::kStop, "block", "r", "", false},
      {R"(echo '{"decision":"block","reason":"r"}'; exit 1)", hook::kStop, "", "", "", false},
      {"echo 'add this'", hook::kUserPromptSubmit, "", "", "add this", true},
      {"printf 'two\\n\\n\\n'", hook::kSessionStart, "", "", "two", true},
      {"echo 'add this'", hook::kStop, "", "", "", false},
      {"true", hook::kPreToolUse, "", "", "", false},
      {"echo null", hook::kPreToolUse, "", "", "", false},
      {R"(echo '{"continue": "no"}')", hook::kPostToolUse, "", "", R"({"continue": "no"})", true},
      {"printf 'bad\\xff\\x00utf'", hook::kPostToolUse, "", "", std::string("bad\xff\0utf", 8),
       true},
  };
  for (const Case& c : cases) {
    hook::Output out = Run(Command(c.command), On(c.event));
    EXPECT_EQ(out.decision, c.decision) << c.command;
    EXPECT_EQ(out.reason, c.reason) << c.command;
    EXPECT_EQ(Context(out), c.context) << c.command;
    EXPECT_EQ(out.hook_specific_output.has_value(), c.has_specific) << c.command;
    // Context made from plain text must also carry the name of the event it answers.
    if (c.has_specific && !c.context.empty()) {
      EXPECT_EQ(out.hook_specific_output->hook_event_name, c.event) << c.command;
    }
  }
}

TEST_F(HookExecTest, HandlerTypesDispatch) {
  hook::Handler h = Command("echo '{\"systemMessage\":\"hi\"}'");
  for (const char* type : {"", "command"}) {
    h.type = type;
    EXPECT_EQ(Run(h, On(hook::kStop)).system_message, "hi") << type;
  }
  // The newline shows that the type is escaped in the message. Execute is called directly because
  // Run would record the expected error as a failure.
  h.type = "websocket\n";
  auto out = exec_.Execute(kCtx, h, On(hook::kStop));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "hook type \"websocket\\n\" not supported");
}

TEST_F(HookExecTest, CommandReadsTheEventOnStandardInputInTheSessionFolder) {
  hook::Input in = On(hook::kPreToolUse);
  in.cwd = tmp_.path();
  in.tool_name = "Bash";
  // The escaped zero and the angle brackets would expose any re-encoding on the way to the
  // command, since the file is compared byte for byte with WriteRecord's result.
  in.tool_input = base::json::RawJson{R"({"command":"ls \u0000 <x>"})"};
  // The relative got.json lands in the folder given as cwd, and the output of pwd comes back as
  // context because PreToolUse is a context event.
  hook::Output out = Run(Command("cat > got.json; pwd"), in);
  EXPECT_EQ(Context(out), tmp_.path());
  auto want = base::json::WriteRecord(in);
  ASSERT_TRUE(want);
  EXPECT_EQ(Slurp(tmp_ / "got.json"), *want);
}

TEST_F(HookExecTest, TimeLimits) {
  // SessionEnd without a limit of its own: 1.5 s, even with a grandchild
  // holding the output pipes open.
  auto start = Clock::now();
  hook::Output out = Run(Command("echo bye >&2; sleep 30 & sleep 30"), On(hook::kSessionEnd));
  auto took = Clock::now() - start;
  // What was written before the limit struck is kept as the reason, and running out of time does
  // not block.
  EXPECT_EQ(out.reason, "bye\n");
  EXPECT_EQ(out.decision, "");
  // The lower bound leaves 100 ms of slack under the 1.5 s limit; the upper one is far below the
  // 30 s sleeps, so waiting for either would fail.
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, seconds(5));

  // Its own limit wins, here longer than 1.5 s.
  out = Run(Command("sleep 2; echo '{\"reason\":\"finished\"}'", 4), On(hook::kSessionEnd));
  EXPECT_EQ(out.reason, "finished");

  // A grandchild keeping the pipes open does not hold a finished hook.
  start = Clock::now();
  out = Run(Command("sleep 30 & echo '{\"decision\":\"block\"}'", 20), On(hook::kStop));
  EXPECT_EQ(out.decision, "block");
  // Five seconds is below both the grandchild's 30 s and the hook's own limit of 20 s, so the run
  // must have ended with the shell itself.
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST_F(HookExecTest, ScrubbedEnvironment) {
  // The names mix capitals and small letters and carry the telling word at different places, to
  // show that the default patterns ignore case. env_scrub_patterns is left at nullopt, which
  // selects that list.
  for (const char* name :
       {"OPENAI_API_KEY", "github_token", "DB_PASSWORD_FILE", "AWS_SESSION_TOKEN",
        "AWS_SECRET_ACCESS_KEY", "ZEDOD_AUTH_X", "My_Secret"}) {
    env_.Set(name, "hidden");
  }
  env_.Set("KEEP_ME", "1");
  // An inherited value must be replaced, not joined by a second entry; "/old" is searched for
  // below.
  env_.Set("ZIRUVA_PROJECT_DIR", "/old");
  exec_.project_dir = "/proj";
  hook::Output out = Run(Command("env >&2; exit 1"), On(hook::kPreToolUse));
  const std::string& env = out.reason;
  for (const char* gone :
       {"OPENAI_API_KEY=", "github_token=", "DB_PASSWORD_FILE=", "AWS_SESSION_TOKEN=",
        "AWS_SECRET_ACCESS_KEY=", "ZEDOD_AUTH_X=", "My_Secret=", "/old"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  for (const char* kept : {"\nPATH=", "\nHOME=", "\nKEEP_ME=1\n", "\nZIRUVA_PROJECT_DIR=/proj\n",
                           "\nZEDOD_PROJECT_DIR=/proj\n"}) {
    // The newline put in front lets the first variable match too, while the newline in each
    // pattern stops HOME= from matching the end of a longer name.
    EXPECT_NE(("\n" + env).find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(env.find("ZIRUVA_PLUGIN"), std::string::npos);
}

// Covers the three answers a provisioner can give: a folder built from the plugin id, "" for a
// handler without one, and an error. The folders need not exist, since the test only builds
// environments and runs no command.
class FakeHomes final : public SandboxHomeProvisioner {
 public:
  base::Result<std::string> SandboxHomeFor(const hook::Handler& h) override {
    if (h.plugin_id == "broken@m") return base::Fail(base::Error("no sandbox"));
    return h.plugin_id.empty() ? std::string() : "/sandbox/" + h.plugin_id;
  }
};

TEST_F(HookExecTest, PluginEnvironment) {
  env_.Set("MY_TOKEN", "t");
  env_.Set("CUSTOM_HIDE", "c");
  env_.Set("HOME", "/real/home");
  // A pattern in small letters hides CUSTOM_HIDE because names and patterns are both compared in
  // capitals.
  exec_.env_scrub_patterns = std::vector<std::string>{"custom_*"};
  exec_.sandbox_home_provisioner = std::make_shared<FakeHomes>();

  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  // The added "=" keeps a name from matching a longer one that begins with it.
  auto has_name = [](const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(name + "="); });
  };

  hook::Handler user;
  auto env = exec_.BuildEnv(user, "");
  EXPECT_FALSE(has_name(env, "CUSTOM_HIDE"));
  EXPECT_TRUE(has(env, "MY_TOKEN=t"));  // the executor's own list replaces the default
  EXPECT_TRUE(has(env, "HOME=/real/home"));

  hook::Handler plugin;
  plugin.source = "plugin";
  plugin.plugin_id = "p@m";
  plugin.plugin_path = "/plugins/p";
  plugin.plugin_data_path = "/data/p";
  // Option names are put in capitals and otherwise kept, so Api-Url becomes API-URL with its
  // hyphen.
  plugin.plugin_user_config = {{"region", "eu"}, {"Api-Url", "u"}};
  env = exec_.BuildEnv(plugin, "/tmp/e.env");
  EXPECT_FALSE(has_name(env, "CUSTOM_HIDE"));
  EXPECT_FALSE(has_name(env, "MY_TOKEN"));  // the default list always applies to plugins
  for (const char* entry :
       {"ZIRUVA_PLUGIN_ROOT=/plugins/p", "ZEDOD_PLUGIN_ROOT=/plugins/p",
        "ZIRUVA_PLUGIN_DATA=/data/p", "ZEDOD_PLUGIN_DATA=/data/p", "ZIRUVA_PLUGIN_OPTION_REGION=eu",
        "ZIRUVA_PLUGIN_OPTION_API-URL=u", "HOME=/sandbox/p@m", "USERPROFILE=/sandbox/p@m",
        "ZIRUVA_CONFIG_DIR=/sandbox/p@m/.ziruva", "ZIRUVACODE=1", "ZIRUVA_ENV_FILE=/tmp/e.env"}) {
    EXPECT_TRUE(has(env, entry)) << entry;
  }
  // The inherited HOME must be gone, not merely followed by the sandbox one: with two entries,
  // which value a program sees would depend on how it reads its environment.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("HOME="); }),
            1);

  plugin.plugin_id = "broken@m";
  env = exec_.BuildEnv(plugin, "");
  EXPECT_TRUE(has(env, "HOME=/real/home"));
  EXPECT_FALSE(has_name(env, "ZIRUVACODE"));

  // An empty list is not the same as nullopt: it withholds nothing from a user's hook instead of
  // selecting the defaults.
  exec_.env_scrub_patterns = std::vector<std::string>{};
  env = exec_.BuildEnv(user, "");
  EXPECT_TRUE(has(env, "MY_TOKEN=t"));
  EXPECT_TRUE(has(env, "CUSTOM_HIDE=c"));
}

TEST_F(HookExecTest, EnvironmentFileLivesAsLongAsTheRun) {
  // Removes any inherited value, so that "none" further down can only mean the executor added no
  // variable.
  env_.Set("ZIRUVA_ENV_FILE", nullptr);
  // The path is printed only if the file exists and is empty, so a failed check leaves the reason
  // empty. printf without a newline makes the reason exactly the path.
  const char* probe =
      "test -f \"$ZIRUVA_ENV_FILE\" && test ! -s \"$ZIRUVA_ENV_FILE\" && "
      "printf %s \"${ZIRUVA_ENV_FILE-none}\" >&2; exit 1";
  hook::Output out = Run(Command(probe), On("CwdChanged"));
  const std::string path = out.reason;
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp_.path());
  EXPECT_TRUE(name.starts_with("zedod-hook-env-CwdChanged-") && name.ends_with(".env")) << name;
  EXPECT_FALSE(std::filesystem::exists(path));

  // The form ${NAME-none} gives "none" only for an unset variable, so this also rules out one set
  // to an empty string.
  out = Run(Command("printf %s \"${ZIRUVA_ENV_FILE-none}\" >&2; exit 1"), On(hook::kPreToolUse));
  EXPECT_EQ(out.reason, "none");

  // A temporary folder that cannot take the file: the command does not run.
  env_.Set("TMPDIR", (tmp_ / "missing").c_str());
  // Unlike SpillContext, which creates a missing temporary folder, this path reports an error
  // naming the file. The absent "ran" proves that the command was never started.
  auto failed = exec_.Execute(kCtx, Command("touch " + tmp_ / "ran"), On(hook::kSessionStart));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("zedod-hook-env-SessionStart-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ran"));
}

TEST_F(HookExecTest, HandlersOfOneEventRunAtOnceThroughTheEngine) {
  std::vector<hook::Handler> handlers = {Command("sleep 1; echo one >&2; exit 1"),
                                         Command("sleep 1; echo two >&2; exit 2"),
                                         Command("sleep 1; echo '{\"systemMessage\":\"three\"}'")};
  hook::TrustAll trust;
  const auto start = Clock::now();
  auto results = hook::RunGroup(kCtx, &exec_, handlers, On(hook::kStop), trust);
  // One after another the three sleeps would take at least 3 s, so staying under 2.5 s requires
  // them to overlap.
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  ASSERT_EQ(results.size(), 3u);
  // Results stand in the order of the handlers, whichever finishes first. Exits 1 and 2 are
  // outputs, so err stays unset for each.
  EXPECT_EQ(results[0].output.reason, "one\n");
  EXPECT_EQ(results[1].output.decision, "block");
  EXPECT_EQ(results[2].output.system_message, "three");
  for (const auto& r : results) EXPECT_FALSE(r.err);
}

TEST_F(HookExecTest, ShellSelection) {
  hook::Handler h = Command("Get-Date");
  h.shell = "powershell";
  TempDir bin;
  // An empty folder as PATH hides any PowerShell installed on the machine, so the fallback name is
  // returned and running it then fails.
  env_.Set("PATH", bin.path().c_str());
  auto [program, args] = hookexec::SelectShell(h);
  EXPECT_EQ(program, "powershell");
  EXPECT_EQ(args, (std::vector<std::string>{"-Command", "Get-Date"}));
  auto missing = exec_.Execute(kCtx, h, On(hook::kPreToolUse));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), R"(exec: "powershell": executable file not found in $PATH)");

  // Once an executable pwsh is on PATH it is preferred over powershell. The inner braces close the
  // stream, so the file is complete before it is looked up.
  const std::string pwsh = bin / "pwsh";
  { std::ofstream(pwsh) << "#!/bin/sh\n"; }
  ::chmod(pwsh.c_str(), 0755);
  EXPECT_EQ(hookexec::SelectShell(h).first, "pwsh");

  // The shell name is matched with its letter case, so "PowerShell" gets the default, bash.
  h.shell = "PowerShell";
  EXPECT_EQ(hookexec::SelectShell(h),
            (std::pair<std::string, std::vector<std::string>>{"bash", {"-c", "Get-Date"}}));
}

TEST_F(HookExecTest, LargeAdditionalContextIsClampedAndSpilled) {
  // Produces exactly 20000 letters with no newline, so the sizes in the note are exact: 20000 -
  // 1024 = 18976.
  hook::Output out = Run(Command("head -c 20000 /dev/zero | tr '\\0' a"), On(hook::kPostToolUse));
  const std::string text = Context(out);
  const std::string head(1024, 'a');
  const std::string note = "\n\n[truncated: 18976 bytes; original size 20000]\n[full content: ";
  ASSERT_TRUE(text.starts_with(head + note)) << text.substr(1000, 200);
  ASSERT_TRUE(text.ends_with("]"));
  // Takes what lies between the note and the closing bracket, which accounts for the final - 1.
  const std::string path =
      text.substr(head.size() + note.size(), text.size() - head.size() - note.size() - 1);
  EXPECT_EQ(Slurp(path), std::string(20000, 'a'));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp_ / "zedod-hook-spill");
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("PostToolUse-user-"));
  EXPECT_EQ(ModeOf(tmp_ / "zedod-hook-spill"), 0700u);

  // The limit is on bytes: exactly 10,240 stays; one more is cut, even inside
  // a character; only hookSpecificOutput's text is touched.
  auto with = [](std::string ctx) {
    // The top-level text is also over the limit, so its unchanged size at the end shows that
    // clamping leaves it alone.
    hook::Output o;
    o.additional_context = std::string(20000, 't');
    o.hook_specific_output.emplace();
    o.hook_specific_output->additional_context = std::move(ctx);
    return o;
  };
  hook::Handler plugin;
  plugin.plugin_id = "p@m";
  EXPECT_EQ(
      Context(hookexec::ClampAdditionalContext("Stop", plugin, with(std::string(10240, 'x')))),
      std::string(10240, 'x'));
  // Grows two bytes at a time: 10240 is still below the bound, so the text ends at 10242 bytes, or
  // 5121 characters.
  std::string utf8;
  while (utf8.size() < 10241) utf8 += "\xc3\xa9";  // é
  hook::Output cut = hookexec::ClampAdditionalContext("Stop", plugin, with(utf8));
  EXPECT_EQ(Context(cut).substr(0, 1024), utf8.substr(0, 1024));
  EXPECT_NE(Context(cut).find("[full content: " + tmp_.path() + "/zedod-hook-spill/Stop-p@m-"),
            std::string::npos);
  EXPECT_EQ(cut.additional_context.size(), 20000u);
}

TEST_F(HookExecTest, SpillOnlyIntoAPrivateFolderOfOurs) {
  const std::string spill = tmp_ / "zedod-hook-spill";
  hook::Handler h;

  // An existing folder of ours that others could read is made private.
  ASSERT_EQ(::mkdir(spill.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod makes sure the folder really starts at 0755.
  ASSERT_EQ(::chmod(spill.c_str(), 0755), 0);
  std::string path = hookexec::SpillContext("Stop", "full", h);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(Slurp(path), "full");
  EXPECT_EQ(ModeOf(spill), 0700u);

  // A link in its place, even to a folder of ours: no spill, nothing written there.
  std::filesystem::remove_all(spill);
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), spill);
  EXPECT_EQ(hookexec::SpillContext("Stop", "full", h), "");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  // A name that would leave the folder: no spill.
  std::filesystem::remove(spill);
  // The file name would be "Stop-../../escape-<nanos>.txt"; its slashes get it refused before any
  // folder is created.
  h.plugin_id = "../../escape";
  EXPECT_EQ(hookexec::SpillContext("Stop", "full", h), "");
  h.plugin_id.clear();

  // Clamping without a spill keeps the note and leaves the path out.
  { std::ofstream(spill) << "a file in the way"; }
  // With a plain file at the folder's path, mkdir reports EEXIST and the open with O_DIRECTORY
  // fails, so SpillContext returns "".
  hook::Output o;
  o.hook_specific_output.emplace();
  // One byte over the limit, the smallest text that is cut: 10241 - 1024 = 9217.
  o.hook_specific_output->additional_context = std::string(10241, 'z');
  EXPECT_EQ(Context(hookexec::ClampAdditionalContext("Stop", h, o)),
            std::string(1024, 'z') + "\n\n[truncated: 9217 bytes; original size 10241]");
  std::filesystem::remove(spill);

  // Someone else's folder is not used.
  ASSERT_EQ(::mkdir(spill.c_str(), 0700), 0);
  // Giving a folder away needs privileges, and under that same user id it would still be ours. The
  // check stands last so that skipping it loses none of the others.
  if (::chown(spill.c_str(), 65534, 65534) != 0 || ::geteuid() == 65534) {
    GTEST_SKIP() << "cannot give the folder to another user here";
  }
  // The folder is real and was created with mode 0700, so its owner is the only ground for
  // refusing it.
  EXPECT_EQ(hookexec::SpillContext("Stop", "full", h), "");
}

}  // namespace
}  // namespace zedod::cli::localenv
