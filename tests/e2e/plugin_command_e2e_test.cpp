// End to end: `zedod plugin` under a temporary home and project, with a
// local folder marketplace and a local git marketplace (real git), so that
// install, update, uninstall and marketplace removal run for real; configure
// answered through a pipe and, for the hidden value, through a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"
#include "e2e/harness.h"
#include "e2e/terminal_run.h"
#include "testkit/pty_terminal.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;

// Missing parent directories are created first, because ofstream does not make them and would fail
// silently. An existing file is replaced whole.
void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The script is wrapped in single quotes for bash, so it must not contain one itself. Its output
// is discarded, and a failure reports only the script. ASSERT_EQ returns from this helper alone,
// so the calling test carries on after a failed script.
void Sh(const std::string& script) {
  const int rc = std::system(("bash -ec '" + script + "' >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << script;
}

// Name, email and first branch are given on the command line, so commits work on a machine where
// git has no identity configured.
constexpr std::string_view kGit =
    "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main";

class PluginCommandE2E : public ::testing::Test {
 protected:
  // Puts "plugin" in front of the arguments, so a test passes just what follows it on the command
  // line. Without `input`, no stdin text is supplied.
  RunResult Plugin(std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), "plugin");
    return h_.Run({.args = std::move(args), .stdin_text = std::move(input), .anthropic = false});
  }
  // A marketplace "tools" in `dir` listing "fmt" at `version`, whose
  // manifest declares `user_config`.
  static void WriteMarketplace(const std::string& dir, std::string_view version,
                               std::string_view user_config = "{}") {
    // The version stands only in the marketplace entry and not in plugin.json. Calling this again
    // with "1.1.0" is therefore enough to offer an update of a plugin installed at 1.0.0.
    Write(dir + "/.zedod-plugin/marketplace.json",
          R"({"name":"tools","owner":{"name":"o"},"plugins":[{"name":"fmt","source":"./fmt",)"
          R"("version":")" +
              std::string(version) + R"("}]})");
    Write(dir + "/fmt/.zedod-plugin/plugin.json",
          R"({"name":"fmt","userConfig":)" + std::string(user_config) + "}");
  }
  // The parent of the temporary home, where the tests keep their marketplaces and helper scripts
  // outside the home itself.
  std::string Root() const { return fs::path(h_.home()).parent_path().string(); }

  Harness h_;
};

TEST_F(PluginCommandE2E, UsageMessagesAndAFailedSwitch) {
  auto r = Plugin({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage: zedod plugin <command>\n\nCommands:\n"
            "  list                            List installed plugins\n"
            "  install <name[@marketplace]>    Install a plugin\n"
            "  uninstall <name[@marketplace]>  Uninstall a plugin\n"
            "  update [name[@marketplace]]     Update a plugin (or all)\n"
            "  enable <name[@marketplace]>     Enable a plugin\n"
            "  disable <name[@marketplace]>    Disable a plugin\n"
            "  configure <name[@marketplace]>  Set userConfig values for a plugin\n\n"
            "  marketplace add <source>        Add a marketplace (owner/repo, URL, or path)\n"
            "  marketplace list                List registered marketplaces\n"
            "  marketplace remove <name>       Remove a marketplace\n"
            "  marketplace update [name]       Update a marketplace (or all)\n\n"
            "  validate [path]                 Validate a plugin or marketplace directory\n");
  EXPECT_EQ(r.err, "");

  r = Plugin({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: zedod plugin <command>\n")) << r.out;
  EXPECT_EQ(r.err, "");

  // A project settings file that does not parse: the switch fails and the
  // file keeps every byte.
  const std::string broken = "{\"enabledPlugins\": {\"x\": tru\x01";
  // The text is invalid JSON in several ways: a cut-off literal, a control byte and missing
  // closing braces. A rewrite by the command could hardly reproduce it, which makes the byte
  // comparison below meaningful.
  Write(h_.project() + "/.zedod/settings.json", broken);
  r = Plugin({"enable", "--scope", "project", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start of the message is checked, so the parser's own wording may change freely.
  EXPECT_TRUE(r.err.starts_with("Error: settings file " + h_.project() + "/.zedod/settings.json"))
      << r.err;
  EXPECT_EQ(h_.ReadProjectFile(".zedod/settings.json"), broken);
}

TEST_F(PluginCommandE2E, GitMarketplaceLifecycle) {
  const std::string work = Root() + "/tools.work";
  const std::string bare = Root() + "/tools.git";
  WriteMarketplace(work, "1.0.0");
  // The work tree is committed and pushed to a bare repository as main. The bare one is created by
  // plain git, whose default branch may differ, so its HEAD is pointed at main; otherwise a clone
  // could find no branch to check out.
  Sh("cd " + work + " && " + std::string(kGit) + " init -q && git add -A && " + std::string(kGit) +
     " commit -qm one && git init -q --bare " + bare + " && git push -q " + bare +
     " HEAD:main && git -C " + bare + " symbolic-ref HEAD refs/heads/main");
  const std::string url = "file://" + bare;

  auto r = Plugin({"marketplace", "add", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added marketplace: tools\n");
  r = Plugin({"marketplace", "list"});
  EXPECT_EQ(r.out, "  tools  [git] " + url + "\n");

  r = Plugin({"install", "fmt", "--scope", "project"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed fmt@tools\n");
  // The comparison is exact, so it also fixes the two-space indentation and the final newline of
  // the settings file.
  EXPECT_EQ(h_.ReadProjectFile(".zedod/settings.json"),
            "{\n  \"enabledPlugins\": {\n    \"fmt@tools\": true\n  }\n}\n");
  EXPECT_EQ(Plugin({"list"}).out, "  fmt@tools  v1.0.0  [project] installed\n");

  // The new version reaches the program only through the bare repository, so the change must be
  // committed and pushed before the update runs.
  WriteMarketplace(work, "1.1.0");
  Sh("cd " + work + " && git add -A && " + std::string(kGit) + " commit -qm two && git push -q " +
     bare + " HEAD:main");
  // Without a name, update goes through what is installed. It must also refresh the marketplace
  // itself, since no separate `marketplace update` is run before it.
  r = Plugin({"update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Updating fmt@tools [project]...\n  Updated to 1.1.0\nDone.\n");
  EXPECT_EQ(r.err, "");
  // The cache path is built from marketplace, plugin and version, so the new version gets a
  // directory of its own.
  EXPECT_TRUE(fs::exists(h_.home() + "/.zedod/plugins/cache/tools/fmt/1.1.0"));

  // This spells the option as --scope=project and puts it before the name, while the install above
  // used two separate words after it; both forms have to parse.
  r = Plugin({"uninstall", "--scope=project", "fmt@tools"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled fmt@tools\n");
  r = Plugin({"marketplace", "remove", "tools"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed marketplace: tools\n");
  EXPECT_FALSE(fs::exists(h_.home() + "/.zedod/plugins/marketplaces/tools"));
}

// A bare name stands for the id it resolves to in every command, which names
// that id; an install enables the dependencies it brought in, so the session
// runs what was asked for.
TEST_F(PluginCommandE2E, BareNamesAndDependenciesInAGitMarketplace) {
  const std::string work = Root() + "/deps.work";
  const std::string bare = Root() + "/deps.git";
  // Plugin a names its dependency as a bare "b", which has to resolve within the same marketplace
  // to b@tools.
  Write(work + "/.zedod-plugin/marketplace.json",
        R"({"name":"tools","owner":{"name":"o"},"plugins":[)"
        R"({"name":"fmt","source":"./fmt","version":"1.0.0"},)"
        R"({"name":"a","source":"./a","version":"1.0.0"},)"
        R"({"name":"b","source":"./b","version":"1.0.0"}]})");
  Write(work + "/fmt/.zedod-plugin/plugin.json", R"({"name":"fmt","version":"1.0.0"})");
  Write(work + "/a/.zedod-plugin/plugin.json",
        R"({"name":"a","version":"1.0.0","dependencies":["b"]})");
  Write(work + "/b/.zedod-plugin/plugin.json", R"({"name":"b","version":"1.0.0"})");
  Sh("cd " + work + " && " + std::string(kGit) + " init -q && git add -A && " + std::string(kGit) +
     " commit -qm one && git init -q --bare " + bare + " && git push -q " + bare +
     " HEAD:main && git -C " + bare + " symbolic-ref HEAD refs/heads/main");
  ASSERT_EQ(Plugin({"marketplace", "add", "file://" + bare}).status, 0);

  const std::string settings = h_.home() + "/.zedod/settings.json";
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The steps share one home and depend on their order: fmt must be installed before it can be
  // disabled, and is enabled again so that the settings checked afterwards have it on. No new
  // commit is pushed, so the update finds 1.0.0 to be the latest.
  for (const Step& step : std::vector<Step>{
           {{"install", "fmt"}, "Installed fmt@tools\n"},
           {{"install", "a@tools"},
            "Installed a@tools\nInstalled and enabled its dependencies: b@tools\n"},
           {{"disable", "fmt"}, "Disabled fmt@tools\n"},
           {{"enable", "fmt"}, "Enabled fmt@tools\n"},
           {{"update", "fmt"}, "fmt@tools [user] already at latest (1.0.0)\n"},
       }) {
    auto r = Plugin(step.args);
    EXPECT_EQ(r.status, 0) << step.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << step.args[0];
  }
  // The keys come out sorted, not in order of installation: fmt was installed first but stands
  // last. b@tools is present although no step named it.
  EXPECT_EQ(Slurp(settings),
            "{\n  \"enabledPlugins\": {\n    \"a@tools\": true,\n    \"b@tools\": true,\n"
            "    \"fmt@tools\": true\n  }\n}\n");

  // The session runs all three: none disabled, no dependency unsatisfied.
  auto term =
      StartInTerminal(h_, {.args = {"--dangerously-skip-permissions"}, .rows = 30, .cols = 100});
  ASSERT_TRUE(term);
  ASSERT_TRUE(WaitIdle(*term)) << TerminalText(*term);
  ASSERT_TRUE(TypeLine(*term, "/plugin manage"));
  for (std::string_view row :
       {"fmt v1.0.0 [enabled]", "a v1.0.0 [enabled]", "b v1.0.0 [enabled]"}) {
    EXPECT_TRUE(ScreenShows(*term, row)) << row << "\n" << TerminalText(*term);
  }
  // The rows above could match while another plugin is off, so the whole screen is searched for
  // the word as well.
  EXPECT_EQ(TerminalText(*term).find("disabled"), std::string::npos) << TerminalText(*term);
  // Escape is sent to the plugin view before the session is asked to quit.
  term->Write("\x1b");
  EXPECT_EQ(QuitWithCtrlC(*term), 0) << TerminalText(*term);

  auto r = Plugin({"uninstall", "fmt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled fmt@tools\n");
  // Removing fmt leaves a and its dependency b installed.
  EXPECT_EQ(Plugin({"list"}).out,
            "  a@tools  v1.0.0  [user] installed\n  b@tools  v1.0.0  [user] installed\n");
  // Once uninstalled, the bare name no longer resolves to an id, so the error repeats it as typed
  // and not as fmt@tools.
  r = Plugin({"uninstall", "fmt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: plugin fmt is not installed\n");
}

// Eight `marketplace add` of eight git marketplaces run at once. Each one's
// git clone ends at a barrier (a git on the PATH that runs the real one and
// then waits), and the barrier opens only when all eight have cloned: the
// eight then record their marketplace together. Every add succeeds and every
// marketplace is listed, so an install from any of them finds it.
TEST_F(PluginCommandE2E, EightParallelAddsAreAllListed) {
  constexpr int kAdds = 8;
  const std::string barrier = Root() + "/barrier";
  const std::string bin = Root() + "/gitbin";
  fs::create_directories(barrier);
  fs::create_directories(bin);
  // The real git is located before the wrapper exists on any PATH, and its full path is written
  // into the wrapper. Calling plain `git` from there would find the wrapper again and never end.
  RunResult real = RunPython("import shutil; print(shutil.which('git'))", {});
  ASSERT_EQ(real.status, 0);
  const std::string real_git = std::string(base::TrimSpace(real.out));
  // Any call with an argument `clone` runs the real git, leaves a file named after its own process
  // id and then waits for `go`. The id keeps the eight markers apart. A clone that fails exits
  // with git's status and leaves no marker, and other git calls pass straight through.
  Write(bin + "/git",
        "#!/bin/bash\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$a\" = clone ]; then\n"
        "    " +
            real_git +
            " \"$@\" || exit $?\n"
            "    : > " +
            barrier +
            "/arrived.$$\n"
            "    while [ ! -e " +
            barrier +
            "/go ]; do sleep 0.01; done\n"
            "    exit 0\n"
            "  fi\n"
            "done\n"
            "exec " +
            real_git + " \"$@\"\n");
  // A file written through ofstream is not executable, and the wrapper must be for it to be run
  // from the PATH.
  fs::permissions(bin + "/git", fs::perms::owner_all);
  std::vector<std::string> urls;
  // The names mk0 to mk7 must differ, since the check at the end expects one listed entry for
  // each.
  for (int i = 0; i < kAdds; ++i) {
    const std::string work = Root() + "/mk" + std::to_string(i) + ".work";
    const std::string bare = Root() + "/mk" + std::to_string(i) + ".git";
    Write(work + "/.zedod-plugin/marketplace.json",
          R"({"name":"mk)" + std::to_string(i) +
              R"(","owner":{"name":"o"},"plugins":[{"name":"fmt","source":"./fmt"}]})");
    Write(work + "/fmt/.zedod-plugin/plugin.json", R"({"name":"fmt","version":"1.0.0"})");
    Sh("cd " + work + " && " + std::string(kGit) + " init -q && git add -A && " +
       std::string(kGit) + " commit -qm one && git init -q --bare " + bare + " && git push -q " +
       bare + " HEAD:main && git -C " + bare + " symbolic-ref HEAD refs/heads/main");
    urls.push_back("file://" + bare);
  }

  // The wrapper's directory comes first so that it hides the real git; the rest of the PATH stays
  // for bash and sleep.
  const std::string path = bin + ":" + std::getenv("PATH");
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<RunResult> results(kAdds);
  std::atomic<int> ended{0};
  {
    // The jthreads join when this block ends. The `go` file must therefore be written inside it,
    // or the clones would wait for the barrier while the block waits for them.
    std::vector<std::jthread> adds;
    for (int i = 0; i < kAdds; ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference.
      adds.emplace_back([&, i] {
        results[i] = h_.Run({.args = {"plugin", "marketplace", "add", urls[i]},
                             .env = {{"PATH", path}},
                             .anthropic = false});
        // Counted only after the result is stored. While the barrier is closed a successful clone
        // cannot finish, so a count above zero here means an add ended early.
        ++ended;
      });
    }
    // Opens the barrier once all eight wait there, or once an add ended
    // without reaching it (its result then says why).
    auto arrived = [&] {
      int n = 0;
      // Each comparison adds 1 for a marker and 0 for `go`, so the count is the number of clones
      // that have arrived.
      for (const auto& e : fs::directory_iterator(barrier)) n += e.path().filename() != "go";
      return n;
    };
    while (arrived() < kAdds && ended == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This is EXPECT and not ASSERT on purpose of control flow: an early return would skip writing
    // `go`, and the joins would then wait on clones still held at the barrier.
    EXPECT_EQ(arrived(), kAdds);
    Write(barrier + "/go", "");
  }
  // All threads have been joined by now, so the results can be read without synchronisation.
  for (int i = 0; i < kAdds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    EXPECT_EQ(results[i].out, "Added marketplace: mk" + std::to_string(i) + "\n");
  }
  const RunResult list = Plugin({"marketplace", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Each line is searched for on its own, because the order in which parallel adds are recorded is
  // not fixed.
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_NE(list.out.find("  mk" + std::to_string(i) + "  [git] " + urls[i] + "\n"),
              std::string::npos)
        << list.out;
  }
  // All eight marketplaces offer a plugin called fmt, so the id has to name one of them, here mk7.
  const RunResult install = Plugin({"install", "fmt@mk" + std::to_string(kAdds - 1)});
  EXPECT_EQ(install.status, 0) << install.err;
}

TEST_F(PluginCommandE2E, ConfigureThroughAPipeAndATerminal) {
  const std::string folder = Root() + "/mkt";
  // The two fields cover different paths: region has a title and a default, while token is
  // sensitive and required, has neither, and is therefore prompted for by its key alone.
  WriteMarketplace(folder, "1.0.0",
                   R"({"region":{"type":"string","title":"Region","default":"eu"},)"
                   R"("token":{"type":"string","sensitive":true,"required":true}})");
  ASSERT_EQ(Plugin({"marketplace", "add", folder}).status, 0);
  ASSERT_EQ(Plugin({"install", "fmt@tools"}).status, 0);

  // The two piped lines answer the questions in order, "west" for region and "t0k" for token.
  // Neither value appears in the expected output, as a pipe has no terminal to echo it.
  auto r = Plugin({"configure", "fmt@tools"}, "west\nt0k\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Configuring fmt@tools\n(press Enter to keep default; values are stored in "
            "~/.zedod/settings.json or credentials.json)\n\n"
            "  Region (region)\n    value [eu]: \n"
            "  token\n    value (hidden): \n"
            "Configured fmt@tools (2 field(s)).\n"
            "Run /reload-plugins (or restart zedod) for changes to take effect.\n");
  const std::string credentials = h_.home() + "/.zedod/plugins/credentials.json";
  // The sensitive value is looked for in the credentials file, while the plain region value is
  // checked in settings.json further down.
  EXPECT_NE(Slurp(credentials).find("t0k"), std::string::npos);

  // On a terminal the hidden value is read without echo, and the terminal
  // is left as it was.
  const testkit::PtyTerminal::Options configure{
      .argv = {"/bin/sh", "-c",
               "cd '" + h_.project() + "' && exec '" + ZedodBinary() +
                   "' plugin configure fmt@tools"},
      .env = {"HOME=" + h_.home()}};
  auto pty = testkit::PtyTerminal::Start(configure);
  ASSERT_TRUE(pty) << pty.error().What();
  auto& term = **pty;
  ASSERT_TRUE(term.WaitForText("value [eu]:"));
  // Enter on a terminal sends a carriage return, unlike the newlines used through the pipe.
  term.Write("north\r");
  // Waiting for this prompt matters: text typed earlier could still be echoed, and the check for a
  // hidden value would fail.
  ASSERT_TRUE(term.WaitForText("value (hidden):"));
  term.Write("s3cr3t\r");
  auto status = term.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << term.raw_log();
  // The visible answer must be in the log. This shows that the log records echoed input, so the
  // absence of the token in the next check means something.
  EXPECT_NE(term.raw_log().find("north"), std::string::npos);
  EXPECT_EQ(term.raw_log().find("s3cr3t"), std::string::npos) << term.raw_log();
  EXPECT_NE(term.raw_log().find("Configured fmt@tools (2 field(s))."), std::string::npos);
  // Echo is switched off for the hidden question, so the terminal's state at exit is compared with
  // the one it started with.
  EXPECT_EQ(term.TtyState(), term.initial_tty_state());
  EXPECT_NE(Slurp(credentials).find("s3cr3t"), std::string::npos);
  EXPECT_NE(Slurp(h_.home() + "/.zedod/settings.json").find("\"region\": \"north\""),
            std::string::npos);

  // An interrupt at the hidden question ends the command and gives the
  // terminal its echo back.
  pty = testkit::PtyTerminal::Start(configure);
  ASSERT_TRUE(pty) << pty.error().What();
  auto& again = **pty;
  ASSERT_TRUE(again.WaitForText("value [eu]:"));
  // An empty answer is enough to move past region. The prompt still shows the manifest's default
  // "eu", although "north" was saved by the previous run.
  again.Write("\r");
  ASSERT_TRUE(again.WaitForText("value (hidden):"));
  // Byte 3 is what Ctrl-C sends.
  again.Write("\x03");
  status = again.WaitExit();
  ASSERT_TRUE(status.has_value());
  // WIFEXITED requires an ordinary exit with status 1. Being killed by the signal would fail here,
  // and would also leave no chance to restore the terminal.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << again.raw_log();
  EXPECT_NE(again.raw_log().find("Error reading value: context canceled"), std::string::npos)
      << again.raw_log();
  EXPECT_EQ(again.TtyState(), again.initial_tty_state());
  // The token saved by the previous run survives, so an interrupted configure does not clear
  // stored values.
  EXPECT_NE(Slurp(credentials).find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace zedod::e2e
