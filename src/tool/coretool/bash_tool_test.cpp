#include "tool/coretool/bash_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "cli/localenv/background_launcher.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"
#include "tool/coretool/background_task_tools.h"

namespace zedod::tool::coretool {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Carries no tool-call id and is not cancelled; tests that need either derive a context from it.
const base::Context kBashCtx = base::Context::Background();

// The command is quoted as JSON, while `extra` is inserted as it is and has to be valid members
// without the leading comma. BashInput("ls", R"("timeout":200)") gives
// {"command":"ls","timeout":200}.
std::string BashInput(std::string_view command, std::string extra = "") {
  std::string out = "{\"command\":";
  json::AppendQuoted(out, command);
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// A folder of its own for each test, removed with its contents.
class BashTempDir {
 public:
  // mkdtemp replaces the six X characters in the buffer it is given, so the template has to be a
  // writable string and the path is taken from it only after the call.
  BashTempDir() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "bash-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  // The overload with an error code is used so that a failed removal does not throw out of a
  // destructor.
  ~BashTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A shell that cannot run anything, failing with the given error.
class FailingShell final : public env::Shell {
 public:
  // Both ways of running return this same error, so a test can compare the tool's error with the
  // text given here.
  explicit FailingShell(base::Error err) : err_(std::move(err)) {}
  base::Result<env::ShellResult> Execute(const base::Context&, std::string_view,
                                         std::chrono::nanoseconds) override {
    return base::Fail(err_);
  }
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context&, std::string_view,
                                                  std::chrono::nanoseconds,
                                                  env::OutputHandler) override {
    return base::Fail(err_);
  }

 private:
  base::Error err_;
};

// The sandbox's shell as the tool sees it: options and plans; records the
// flag it was given and runs nothing.
class SandboxLikeShell final : public env::Shell,
                               public env::OptionShell,
                               public SandboxExecutionPlanner {
 public:
  base::Result<env::ShellResult> Execute(const base::Context&, std::string_view,
                                         std::chrono::nanoseconds) override {
    return env::ShellResult{.reason = "completed"};
  }
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context&, std::string_view,
                                                  std::chrono::nanoseconds,
                                                  env::OutputHandler) override {
    // Counts runs that came through the plain interface; a test expects 0 to prove that the tool
    // chose the one with options.
    plain_calls++;
    return env::ShellResult{.reason = "completed"};
  }
  base::Result<env::ShellResult> ExecuteStreamingWithOptions(
      const base::Context&, std::string_view, std::chrono::nanoseconds, env::OutputHandler,
      const env::ShellExecutionOptions& options) override {
    // Keeps the flag of the latest run. The field stays unset until then, which separates "not
    // called" from "called with false".
    last_disable = options.dangerously_disable_sandbox;
    return env::ShellResult{.stdout_text = "sandboxed", .reason = "completed"};
  }
  // The plan mirrors the flag it is given, so a test can tell from the answer whether the tool
  // passed the flag on.
  std::optional<tool::SandboxExecutionPlan> PlanSandboxExecution(
      std::string_view, const env::ShellExecutionOptions& options) const override {
    return tool::SandboxExecutionPlan{.enabled = true,
                                      .will_sandbox = !options.dangerously_disable_sandbox,
                                      .will_run_unsandboxed = options.dangerously_disable_sandbox};
  }

  std::optional<bool> last_disable;
  int plain_calls = 0;
};

// A launcher that keeps the specs it is given, or refuses them all.
class RecordingLauncher final : public env::BackgroundLauncher {
 public:
  base::Status Cancel(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status Launch(const base::Context&, const env::BackgroundSpec& spec) override {
    // A refusal returns before the spec is stored, so `specs` lists only accepted launches. The
    // text in `refuse` becomes the error message.
    if (!refuse.empty()) return base::Fail(base::Error(refuse));
    specs.push_back(spec);
    return base::Ok();
  }
  std::vector<env::BackgroundSpec> specs;
  std::string refuse;
};

// The local store with its output path hidden.
class NoPathStore final : public env::TaskStore {
 public:
  // Passes each call except OutputPath on to the wrapped store, so records made through it can
  // also be read from the inner one.
  explicit NoPathStore(std::shared_ptr<env::TaskStore> inner) : inner_(std::move(inner)) {}
  base::Status AddBlockedBy(std::string_view id, const std::vector<std::string>& ids) override {
    return inner_->AddBlockedBy(id, ids);
  }
  base::Status AddBlocks(std::string_view id, const std::vector<std::string>& ids) override {
    return inner_->AddBlocks(id, ids);
  }
  base::Status AppendOutput(std::string_view id, std::string_view text) override {
    return inner_->AppendOutput(id, text);
  }
  base::Result<env::Task> Create(env::Task task) override { return inner_->Create(task); }
  base::Status Delete(std::string_view id) override { return inner_->Delete(id); }
  base::Result<env::Task> Get(std::string_view id) override { return inner_->Get(id); }
  base::Result<std::vector<env::Task>> List() override { return inner_->List(); }
  // An empty path is what makes BackgroundLaunchResult leave out the file name and report the
  // output as unreadable.
  std::string OutputPath(std::string_view) override { return ""; }
  base::Result<std::string> ReadOutput(std::string_view id) override {
    return inner_->ReadOutput(id);
  }
  base::Status Update(std::string_view id, const env::Task& task) override {
    return inner_->Update(id, task);
  }

 private:
  std::shared_ptr<env::TaskStore> inner_;
};

// Builds a new shell and a new tool for each use. Commands given to it really run on the machine,
// apart from those the tool refuses or hands to a launcher.
std::shared_ptr<BashTool> LocalBash(BashToolOptions options = {}) {
  return std::make_shared<BashTool>(std::make_shared<cli::localenv::Shell>(), std::move(options));
}

// The local shell behind the options interface, as the sandbox's shell
// offers it: honours the bound on what it holds, and records the most it
// held of a stream.
class HoldingShell final : public env::Shell, public env::OptionShell {
 public:
  // All three ways of running end in the same method, so `held` is kept up to date whichever one
  // the tool picks.
  base::Result<env::ShellResult> Execute(const base::Context& ctx, std::string_view command,
                                         std::chrono::nanoseconds timeout) override {
    return ExecuteStreamingWithOptions(ctx, command, timeout, nullptr, {});
  }
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context& ctx,
                                                  std::string_view command,
                                                  std::chrono::nanoseconds timeout,
                                                  env::OutputHandler handler) override {
    return ExecuteStreamingWithOptions(ctx, command, timeout, std::move(handler), {});
  }
  base::Result<env::ShellResult> ExecuteStreamingWithOptions(
      const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
      env::OutputHandler handler, const env::ShellExecutionOptions& options) override {
    // Only the bound on held bytes is taken from the options; the sandbox flag has no effect in
    // this shell.
    auto run = cli::localenv::ExecuteCommandStreaming(
        ctx, timeout, handler, "", {}, std::nullopt, command,
        {.stdin_text = std::nullopt, .dir = {}, .keep_bytes = options.keep_bytes});
    // Takes the larger of the two streams and of earlier runs, and looks at successful runs only,
    // as a failed one has no streams to measure.
    if (run) held = std::max({held, run->stdout_text.size(), run->stderr_text.size()});
    return run;
  }
  size_t held = 0;
};

// Parses the schema text and looks at its values, so the order of keys and the spacing do not
// matter here.
TEST(BashToolTest, DefinitionAndSchema) {
  auto plain = LocalBash();
  tool::Definition def = plain->Definition();
  EXPECT_EQ(def.name, "Bash");
  EXPECT_TRUE(def.supports_parallel);
  auto schema = *json::Parse(def.input_schema.text);
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], json::Json::array({"command"}));
  // The four are the command, the description, the time-out and the sandbox switch; the background
  // field would be a fifth.
  EXPECT_EQ(schema["properties"].size(), 4u);
  EXPECT_EQ(schema["properties"]["timeout"]["type"], "number");
  const std::string description = schema["properties"]["description"]["description"];
  // Guards the long text that is pieced together from many literals: ten line feeds separate its
  // lines, and the last example ends without one.
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 10);
  EXPECT_NE(description.find("-exec rm {} \\; \xe2\x86\x92"), std::string::npos);

  // Background only with both a store and a launcher.
  BashTempDir dir;
  auto store = std::make_shared<cli::localenv::TaskStore>(dir.path());
  // A store without a launcher must not offer the field, because such a call would be refused when
  // it runs.
  EXPECT_FALSE(json::Parse(LocalBash({.task_store = store})->Definition().input_schema.text)
                   ->at("properties")
                   .contains("run_in_background"));
  auto both = LocalBash({.task_store = store, .launcher = std::make_shared<RecordingLauncher>()});
  auto with_bg = *json::Parse(both->Definition().input_schema.text);
  EXPECT_EQ(with_bg["properties"]["run_in_background"]["type"], "boolean");
}

// Execute and PermissionRequest share one decoder, so both are held to the same messages. "null"
// behaves like an empty object: it decodes and then fails for the missing command.
TEST(BashToolTest, BadInputIsRefusedBeforeAnythingRuns) {
  auto bash = LocalBash();
  // The three time-outs cover a fraction, a number in quotes and a value no 64-bit integer can
  // hold. They have to be refused, not rounded or clamped.
  struct {
    std::string input;
    std::string want_prefix;
  } cases[] = {
      {"{", "invalid input: "},
      {"[1]", "invalid input: "},
      {R"({"command":"true","timeout":1.5})", "invalid input: "},
      {R"({"command":"true","timeout":"10"})", "invalid input: "},
      {R"({"command":"true","timeout":1e300})", "invalid input: "},
      {R"({"command":7})", "invalid input: "},
      {R"({"command":""})", "command is required"},
      {"{}", "command is required"},
      {"null", "command is required"},
  };
  // Nesting past the reader's limit, in a field the tool does not know.
  const std::string deep =
      R"({"command":"true","x":)" + std::string(10001, '[') + std::string(10001, ']') + "}";
  // The 10001 nested arrays sit in an unknown field, so this shows that a field the tool does not
  // read can still make the whole input invalid.
  auto too_deep = bash->Execute(kBashCtx, deep);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().What().starts_with("invalid input: ")) << too_deep.error().What();
  for (const auto& c : cases) {
    auto run = bash->Execute(kBashCtx, c.input);
    ASSERT_FALSE(run) << c.input;
    EXPECT_TRUE(run.error().What().starts_with(c.want_prefix))
        << c.input << ": " << run.error().What();
    // The same input is tried as a permission request: a user should not be asked about a call
    // that cannot run.
    auto request = bash->PermissionRequest(c.input);
    ASSERT_FALSE(request) << c.input;
    EXPECT_TRUE(request.error().What().starts_with(c.want_prefix)) << c.input;
  }
}

TEST(BashToolTest, RealCommandsAndTheirTexts) {
  auto bash = LocalBash();
  // The fourth text is put together from "out\n", the label "\nSTDERR:\n", "err\n" and "\nExit
  // code: 3", which explains its empty lines. The last expected text is given with its length of
  // 4, because the NUL in the middle would otherwise end it after the "a".
  struct {
    std::string command;
    std::string want;
    tool::Metadata want_meta;
  } cases[] = {
      {"printf a", "a", {}},
      {"true", "", {}},
      {"echo err >&2", "\nSTDERR:\nerr\n", {}},
      {"echo out; echo err >&2; exit 3",
       "out\n\nSTDERR:\nerr\n\nExit code: 3",
       {{"exit_code", 3}, {"shell_reason", "non_zero_exit"}}},
      {"printf 'a\\0b\\377'", std::string("a\0b\xff", 4), {}},
  };
  for (const auto& c : cases) {
    auto run = bash->Execute(kBashCtx, BashInput(c.command));
    ASSERT_TRUE(run) << c.command << ": " << run.error().What();
    EXPECT_EQ(run->Output(), c.want) << c.command;
    EXPECT_EQ(run->metadata, c.want_meta) << c.command;
    // Holds for the command that exits with 3 too: a non-zero exit is reported in the text and the
    // metadata, not by the error flag.
    EXPECT_FALSE(std::get<message::ToolResultBlock>(run->content[0]).is_error);
  }
}

TEST(BashToolTest, OutputLimit) {
  // 8000 lines of 5 bytes: the default keeps 6000 of them.
  auto run = LocalBash()->Execute(kBashCtx, BashInput("yes line | head -c 40000"));
  ASSERT_TRUE(run);
  // The kept part ends with a line feed of its own and the note begins with two more, so two empty
  // lines appear before it.
  std::string want;
  for (int i = 0; i < 6000; ++i) want += "line\n";
  want += "\n\n... [2000 of 8000 lines truncated] ...";
  EXPECT_EQ(run->Output().size(), want.size());
  // Compares with a plain condition and shows only the end on a failure, which keeps 30000 bytes
  // of output out of the test log.
  EXPECT_TRUE(run->Output() == want) << run->Output().substr(29990);
  // The tool's own note stands: the agent must not cut the output again.
  EXPECT_EQ(run->metadata, (tool::Metadata{{"truncated", true}}));

  // The figures describe the command's whole output, not what was kept.
  auto seq = LocalBash()->Execute(kBashCtx, BashInput("seq 1 20000"));
  // The numbers up to 999 take 18 + 270 + 3600 = 3888 bytes. The remaining 26112 hold 5222 numbers
  // of 5 bytes, 1000 to 6221, and the two bytes "62" of the next. So 6221 lines are whole and
  // 20000 - 6221 = 13779 are left out.
  ASSERT_TRUE(seq);
  EXPECT_THAT(seq->Output(), ::testing::EndsWith("\n6221\n62\n\n... [13779 of 20000 lines "
                                                 "truncated] ..."));

  auto exact =
      LocalBash({.max_output_bytes = 10})->Execute(kBashCtx, BashInput("printf 0123456789"));
  // Ten bytes at a limit of ten are not cut, and the truncation mark is missing altogether instead
  // of being false.
  EXPECT_EQ(exact->Output(), "0123456789");
  EXPECT_TRUE(exact->metadata.empty());
  auto cut = LocalBash({.max_output_bytes = 9})->Execute(kBashCtx, BashInput("printf 0123456789"));
  // The only line is cut in the middle and therefore counts as left out, which gives 1 of 1
  // although nine of its bytes are shown.
  EXPECT_EQ(cut->Output(), "012345678\n\n... [1 of 1 lines truncated] ...");
  EXPECT_EQ(cut->metadata, (tool::Metadata{{"truncated", true}}));
  auto failed = LocalBash({.max_output_bytes = 9})->Execute(kBashCtx, BashInput("seq 10; exit 3"));
  // The text is ten numbers, then the exit note, which adds an empty line and its own line: 12 in
  // all. Nine bytes reach the "5", and the byte after them is a line feed, so 5 lines are shown
  // and 7 left out.
  EXPECT_EQ(failed->Output(), "1\n2\n3\n4\n5\n\n... [7 of 12 lines truncated] ...");
  // The cut removed the exit note from the text, so the metadata is the place where the code can
  // still be seen.
  EXPECT_EQ(
      failed->metadata,
      (tool::Metadata{{"exit_code", 3}, {"shell_reason", "non_zero_exit"}, {"truncated", true}}));

  EXPECT_EQ(ClampBashMaxOutput(200000), 150000);
  EXPECT_EQ(ClampBashMaxOutput(-5), 30000);
  EXPECT_EQ(ClampBashMaxOutput(0), 30000);
  EXPECT_EQ(ClampBashMaxOutput(150000), 150000);
  EXPECT_EQ(ClampBashMaxOutput(7), 7);

  // A line whose text is all there, only its line feed cut, is shown.
  EXPECT_EQ(TruncateBashOutput("ab\ncd\n", 2), "ab\n\n... [1 of 2 lines truncated] ...");
  // One byte more than in the case before adds the line feed to the head. The count stays at 1 of
  // 2, since that line already counted as shown; only the spacing before the note grows.
  EXPECT_EQ(TruncateBashOutput("ab\ncd\n", 3), "ab\n\n\n... [1 of 2 lines truncated] ...");
  // The cut falls inside "cd". The head holds one line feed and the next byte is "d", so 1 line is
  // shown and 1 left out.
  EXPECT_EQ(TruncateBashOutput("ab\ncd", 4), "ab\nc\n\n... [1 of 2 lines truncated] ...");
  // Called directly, a limit of 0 means no cut. The tool does not get there, because clamping
  // turns 0 into the default first.
  EXPECT_EQ(TruncateBashOutput("ab", 0), "ab");
}

// A shell that holds only what can be shown gives the model exactly the text
// of one that holds everything: the figures of the note, the line cut at the
// limit, a blank beginning before a time-out, both streams, output beyond
// the shell's own cap.
TEST(BashToolTest, LongOutputIsHeldOnlyAsFarAsItIsShown) {
  // Limits of 0 stand for the default. The case of ten digits and a line feed at limit 10 needs
  // the extra held byte: the byte after the cut is the line feed, so the line counts as shown and
  // the note says 0 of 1.
  struct {
    std::string command;
    int64_t limit;
    std::string extra;
  } cases[] = {
      {"seq 1 300000", 0, ""},
      {"yes line | head -c 40000", 0, ""},
      {"printf 0123456789", 9, ""},
      {"printf 0123456789", 10, ""},
      {"printf 01234567890", 10, ""},
      {"printf '0123456789\\n'", 10, ""},
      {"seq 10; exit 3", 9, ""},
      {"seq 1 200000 >&2", 0, ""},
      {"seq 1 5000; seq 1 100000 >&2; exit 4", 0, ""},
      {"printf a; seq 1 100000 >&2", 100, ""},
      // The time-out leaves room for the output to be all written first,
      // even on a loaded machine, so both runs cut it at the same place.
      {"head -c 40000 /dev/zero | tr '\\0' '\\n'; sleep 30", 0, "\"timeout\":2000"},
      {"head -c 40000 /dev/zero | tr '\\0' ' '; printf x; sleep 30", 0, "\"timeout\":2000"},
      {"head -c 40000 /dev/zero | tr '\\0' '\\n'; exit 2", 0, ""},
      {"head -c 34000000 /dev/zero | tr '\\0' '\\n'", 0, ""},
      {"printf '\\377\\0'; head -c 200000 /dev/zero | tr '\\0' '\\377'", 150000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " / limit " + std::to_string(c.limit));
    const std::string input = BashInput(c.command, c.extra);
    // The plain local shell supplies the reference. Each command runs twice, once per shell, so
    // its output has to be the same on both runs for the comparison to mean anything.
    auto all = LocalBash({.max_output_bytes = c.limit})->Execute(kBashCtx, input);
    auto shell = std::make_shared<HoldingShell>();
    auto held = BashTool(shell, {.max_output_bytes = c.limit}).Execute(kBashCtx, input);
    ASSERT_TRUE(all && held);
    EXPECT_EQ(held->Output().size(), all->Output().size());
    // On a mismatch the last 200 bytes of both are printed, where the note stands. Taking the
    // larger of size and 200 before subtracting keeps a short text from wrapping the unsigned
    // result around.
    EXPECT_TRUE(held->Output() == all->Output())
        << held->Output().substr(std::max<size_t>(held->Output().size(), 200) - 200) << "\n---\n"
        << all->Output().substr(std::max<size_t>(all->Output().size(), 200) - 200);
    EXPECT_EQ(held->metadata, all->metadata);
    // Equal texts alone would also be reached by holding everything; this shows that the tool
    // passed the bound and that the shell was given one byte beyond the limit.
    EXPECT_LE(shell->held, static_cast<size_t>(ClampBashMaxOutput(c.limit)) + 1);
  }
}

// A time-out and a cancellation are both successful calls here: the local shell returns a result
// with a reason and an exit code, and no error.
TEST(BashToolTest, TimeOutsAndCancellation) {
  auto bash = LocalBash();
  auto quiet = bash->Execute(kBashCtx, BashInput("sleep 5", R"("timeout":200)"));
  ASSERT_TRUE(quiet);
  // There was no output, so the note starts at once without a line feed in front of it.
  EXPECT_EQ(quiet->Output(), "Command timed out after 200ms.\nExit code: 124");
  EXPECT_EQ(quiet->metadata, (tool::Metadata{{"exit_code", 124}, {"shell_reason", "timed_out"}}));

  // The shell prints its own process id, which the test then uses as the id of the command's
  // process group.
  auto loud = bash->Execute(kBashCtx, BashInput("echo $$; sleep 5", R"("timeout":300)"));
  ASSERT_TRUE(loud);
  const pid_t group = std::atoi(loud->Output().c_str());
  // Parsing stops at the first character that is no digit and gives 0 when there is no number, so
  // this also checks that output written before the time-out was kept.
  ASSERT_GT(group, 0);
  EXPECT_EQ(loud->Output(),
            std::to_string(group) + "\n\nCommand timed out after 300ms.\nExit code: 124");
  // Waits for the whole group and not just the shell, because the "sleep" is a process of its own
  // that could outlive it.
  EXPECT_TRUE(cli::localenv::testing::WaitGroupGone(group));

  // The second thread cancels after 200 ms while the command would take five seconds. It is joined
  // when it goes out of scope, after the checks that need the context.
  auto [ctx, cancel] = base::WithCancel(kBashCtx);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = bash->Execute(ctx, BashInput("sleep 5"));
  ASSERT_TRUE(cancelled);
  // A cancellation adds no note of its own. The empty output is followed by the exit line alone,
  // whose leading line feed becomes the first character.
  EXPECT_EQ(cancelled->Output(), "\nExit code: 130");
  EXPECT_EQ(cancelled->metadata,
            (tool::Metadata{{"exit_code", 130}, {"shell_reason", "user_cancelled"}}));

  EXPECT_EQ(BashTimeout(0), 120s);
  EXPECT_EQ(BashTimeout(-4), 120s);
  EXPECT_EQ(BashTimeout(900000), 15min);
  // The largest whole number of milliseconds that fits into a 64-bit count of nanoseconds has to
  // pass through unchanged; the next one is the first to be clamped.
  EXPECT_EQ(BashTimeout(9'223'372'036'854), std::chrono::milliseconds(9'223'372'036'854));
  EXPECT_EQ(BashTimeout(9'223'372'036'855), std::chrono::nanoseconds::max());  // clamped
  EXPECT_EQ(BashTimeout(std::numeric_limits<int64_t>::max()), std::chrono::nanoseconds::max());

  // The formatter is called directly with a prepared result, so the wording for long time-outs can
  // be checked without waiting for them.
  env::ShellResult timed_out{.exit_code = 124, .reason = "timed_out"};
  struct {
    std::chrono::nanoseconds timeout;
    std::string want;
  } notes[] = {{120s, "2m0s"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {1h, "1h0m0s"}};
  for (const auto& n : notes) {
    EXPECT_EQ(FormatBashOutput(timed_out, n.timeout),
              "Command timed out after " + n.want + ".\nExit code: 124");
  }
  timed_out.stdout_text = " \n";  // blank output: no line break before the note
  EXPECT_EQ(FormatBashOutput(timed_out, 1s), " \nCommand timed out after 1s.\nExit code: 124");
}

TEST(BashToolTest, OutputStreamsWithTheCallsId) {
  // Chunks may arrive from several reader threads, so the lock guards both the text and the set of
  // ids.
  std::mutex mu;
  std::string streamed;
  std::set<std::string> ids;
  auto bash = LocalBash({.on_output = [&](std::string_view id, std::string_view chunk) {
    std::lock_guard lock(mu);
    ids.emplace(id);
    streamed.append(chunk);
  }});
  auto ctx = tool::WithToolCallID(kBashCtx, "toolu_1");
  auto run = bash->Execute(ctx, BashInput("echo one; sleep 0.1; echo two"));
  ASSERT_TRUE(run);
  // The joined text is compared, not the chunks, since how the output is divided is up to the
  // reading side.
  EXPECT_EQ(streamed, "one\ntwo\n");
  // The set collapses repeats: a single entry means that each chunk that arrived carried this
  // call's id.
  EXPECT_EQ(ids, std::set<std::string>{"toolu_1"});
}

// The two halves differ in the kind of error. A ShellError keeps its own reason and exit code 0; a
// plain error becomes "spawn_failed" with exit code 1. In both cases the message reaches the
// caller unchanged.
TEST(BashToolTest, ShellFailuresAreErrorsWithTheirMetadata) {
  auto spawn = std::make_shared<BashTool>(std::make_shared<FailingShell>(env::NewShellError(
      {std::string(env::kShellSpawnFailed), base::Error("fork/exec: no such file")})));
  auto run = spawn->Execute(kBashCtx, BashInput("ls"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().What(), "fork/exec: no such file");
  // The partial result travels inside the error, so it has to be fetched from there; the pointer
  // refers into an error that is still held by `run`.
  const ToolResult* partial = tool::PartialResult(run.error());
  ASSERT_NE(partial, nullptr);
  // The message is not repeated as content: the partial result carries only metadata.
  EXPECT_TRUE(partial->content.empty());
  EXPECT_EQ(partial->metadata,
            (tool::Metadata{{"exit_code", 0}, {"shell_reason", "spawn_failed"}}));

  auto other = std::make_shared<BashTool>(
      std::make_shared<FailingShell>(base::Error("sandbox: wrap failed")));
  run = other->Execute(kBashCtx, BashInput("ls"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().What(), "sandbox: wrap failed");
  EXPECT_EQ(tool::PartialResult(run.error())->metadata,
            (tool::Metadata{{"exit_code", 1}, {"shell_reason", "spawn_failed"}}));

  // The error is wrapped here, which shows that the deadline is recognised through added context
  // and not only as the bare value.
  EXPECT_EQ(ShellResultFromError(base::Wrap(base::kDeadlineExceeded, "run")).reason, "timed_out");
  EXPECT_EQ(ShellResultFromError(base::kCanceled).reason, "user_cancelled");
  EXPECT_EQ(ShellResultFromError(base::kCanceled).exit_code, 0);
}

TEST(BashToolTest, SandboxShellGetsTheFlagAndPlans) {
  auto shell = std::make_shared<SandboxLikeShell>();
  BashTool bash(shell);
  auto run = bash.Execute(kBashCtx, BashInput("ls", R"("dangerouslyDisableSandbox":true)"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Output(), "sandboxed");
  // Comparing the optional with true fails both when the flag was false and when the method was
  // not called at all.
  EXPECT_EQ(shell->last_disable, true);
  EXPECT_EQ(shell->plain_calls, 0);

  auto request = bash.PermissionRequest(BashInput("ls", R"("dangerouslyDisableSandbox":true)"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tool_name, "Bash");
  // No description was sent, so the fixed text stands in for it.
  EXPECT_EQ(request->description, "Execute shell command");
  EXPECT_EQ(request->params,
            (tool::Params{{"command", "ls"}, {"dangerouslyDisableSandbox", true}}));
  // Asserted before use, because the lines below read through the optional.
  ASSERT_TRUE(request->sandbox.has_value());
  EXPECT_TRUE(request->sandbox->will_run_unsandboxed);
  EXPECT_FALSE(request->passthrough);
  EXPECT_FALSE(request->requires_approval);

  // The local shell plans nothing; a blank description is used as it is.
  auto local = LocalBash()->PermissionRequest(BashInput("ls", R"("description":"  ")"));
  // The parameters of this request hold the command alone; the sandbox switch is left out when it
  // is off instead of being listed as false.
  ASSERT_TRUE(local);
  EXPECT_EQ(local->description, "  ");
  EXPECT_EQ(local->params, (tool::Params{{"command", "ls"}}));
  EXPECT_FALSE(local->sandbox.has_value());

  EXPECT_EQ(*bash.AutoClassifierInput(BashInput("git status")), "git status");
  // Input that cannot be decoded is an error here too, and not an empty command.
  EXPECT_FALSE(bash.AutoClassifierInput("{"));
}

TEST(BashToolTest, ReadOnlyFilter) {
  // The allowed commands check that an entry inside a longer word is passed over: "rm " in "firm "
  // follows an "i". The blocked ones put the command word behind each kind of separator, at the
  // start of the text or in capitals.
  struct {
    std::string command;
    std::string blocked;  // the entry named, "" when allowed
  } cases[] = {
      {"ls -la | grep foo", ""},
      {"git status", ""},
      {"cat README.md", ""},
      {"grep -rn 'firm ' src", ""},  // "rm " inside a word
      {"echo confirm", ""},
      {"sudo rm -rf /", "rm"},
      {"RM -rf x", "rm"},
      {"rmdir build", "rmdir"},
      {"ls;rm x", "rm"},
      {"ls|rm x", "rm"},
      // Word starts the filter used to miss.
      {"ls&&rm -rf x", "rm"},
      {"ls & rm -rf x", "rm"},
      {"(rm x)", "rm"},
      {"echo $(rm x)", "rm"},
      {"echo `rm x`", "rm"},
      {"bash -c \"rm x\"", "rm"},
      {"bash -c 'rm x'", "rm"},
      {"ls\nrm x", "rm"},
      {"ls\r\nrm x", "rm"},
      {"true;\trm x", "rm"},
      {"ls&&git commit -m x", "git commit"},
      {"x=`touch f`", "touch"},
      {"cat a &&dd if=/dev/zero of=x", "dd"},
  };
  for (const auto& c : cases) {
    // The expected message is built from the bare name, so the blank at the end of a list entry
    // must not show up in it.
    const std::string want =
        c.blocked.empty() ? ""
                          : "Command contains blocked operation: " + c.blocked +
                                ". The Explore subagent cannot modify files or system state.";
    EXPECT_EQ(CheckBashReadOnly(c.command), want) << c.command;
  }
  // The redirection is refused for its character alone, whatever the target is.
  EXPECT_EQ(CheckBashReadOnly("ls 2>/dev/null"),
            "Output redirection (>) is not allowed in read-only mode");
  EXPECT_EQ(CheckBashReadOnly("ls | tee out"), "Pipe to tee is not allowed in read-only mode");
  // Capitals are lowered before the search for tee, and the missing blank after the pipe is the
  // second spelling it looks for.
  EXPECT_EQ(CheckBashReadOnly("ls |TEE out"), "Pipe to tee is not allowed in read-only mode");

  // A refused command is an ordinary result and runs nothing.
  BashTempDir dir;
  const std::string file = dir.path() + "/made";
  auto bash = LocalBash({.command_filter = CheckBashReadOnly});
  // "touch " follows a blank, so the filter matches it even though the command begins with a
  // permitted "ls".
  auto run = bash->Execute(kBashCtx, BashInput("ls && touch " + file));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Output(),
            "Error: Command contains blocked operation: touch. The Explore subagent cannot modify "
            "files or system state.");
  // The missing file proves that the command did not run; the text alone would only show that a
  // refusal was reported.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(BashToolTest, BackgroundTaskIDs) {
  std::set<std::string> seen;
  // With 36 to the power of 8, about 2.8 million million, possible ids, a repeat among 200 is so
  // unlikely that it would point to a broken generator.
  for (int i = 0; i < 200; ++i) {
    auto id = NewBackgroundTaskID("b", 8);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 9u);
    EXPECT_EQ((*id)[0], 'b');
    // The search starts at 1 so that it looks only at the random characters behind the prefix.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 1), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(NewBackgroundTaskID("shadow", 16)->size(), 22u);
  // The shape is checked in both parts: an empty prefix fails with a good length, and the two
  // calls below fail on the length with a good prefix.
  EXPECT_EQ(NewBackgroundTaskID("", 8).error().What(), "invalid background task ID shape");
  EXPECT_EQ(NewBackgroundTaskID("a", 0).error().What(), "invalid background task ID shape");
  EXPECT_EQ(NewBackgroundTaskID("a", -3).error().What(), "invalid background task ID shape");
}

// The order of the members matters. The folder comes first because the store is built from its
// path, and it is destroyed last, after the store has gone.
class BashBackgroundTest : public ::testing::Test {
 protected:
  BashTempDir dir_;
  std::shared_ptr<cli::localenv::TaskStore> store_ =
      std::make_shared<cli::localenv::TaskStore>(dir_.path() + "/tasks");
  // Launches handed to this object run no command, so a test can look at the record exactly as the
  // tool created it.
  std::shared_ptr<RecordingLauncher> recorder_ = std::make_shared<RecordingLauncher>();
  std::vector<TaskStatusUpdate> updates_;

  // Uses the fixture's store unless another is given. The callback keeps a pointer to the fixture,
  // so a tool made here must not be used after the test object is gone.
  std::shared_ptr<BashTool> Tool(std::shared_ptr<env::TaskStore> store = nullptr) {
    return LocalBash(
        {.task_store = store ? store : store_,
         .launcher = recorder_,
         .session_id = "s1",
         .owner_id = "o1",
         .on_task_status = [this](const TaskStatusUpdate& u) { updates_.push_back(u); }});
  }
};

TEST_F(BashBackgroundTest, TheRecordTheSpecAndTheResult) {
  auto ctx = tool::WithToolCallID(kBashCtx, "toolu_9");
  // Each optional input is set to something other than its default, apart from the time-out, so a
  // value lost on the way would show up below.
  auto run = Tool()->Execute(
      ctx, BashInput("sleep 1 && echo done", R"("run_in_background":true,"description":"  Wait  ",)"
                                             R"("dangerouslyDisableSandbox":true)"));
  ASSERT_TRUE(run) << run.error().What();
  ASSERT_EQ(recorder_->specs.size(), 1u);
  const env::BackgroundSpec& spec = recorder_->specs[0];
  // The id is random, so it is read from the recorded spec, and the texts and the stored record
  // are then compared against it.
  const std::string id = spec.task_id;
  EXPECT_EQ(run->Output(), "Command running in background with ID: " + id +
                               ". Output is being written to: " + store_->OutputPath(id));
  EXPECT_EQ(run->metadata, (tool::Metadata{{"status", "async_launched"},
                                           {"task_id", id},
                                           {"description", "Wait"},
                                           {"can_read_output_file", true},
                                           {"output_file", store_->OutputPath(id)}}));
  EXPECT_EQ(spec.kind, "background_shell");
  EXPECT_EQ(spec.session_id, "s1");
  EXPECT_EQ(spec.owner_id, "o1");
  EXPECT_EQ(spec.tool_use_id, "toolu_9");
  ASSERT_TRUE(spec.shell.has_value());
  EXPECT_EQ(spec.shell->command, "sleep 1 && echo done");
  // No time-out was sent; the default has to be filled in before the launch, and the record's
  // 120000 ms below must agree with it.
  EXPECT_EQ(spec.shell->timeout, 120s);
  EXPECT_TRUE(spec.shell->options.dangerously_disable_sandbox);
  EXPECT_FALSE(spec.agent.has_value());

  // Read back from the store and not from the tool, which checks what was really saved under the
  // id the launcher received.
  env::Task task = *store_->Get(id);
  EXPECT_EQ(task.kind, "background_shell");
  EXPECT_EQ(task.subject, "Wait");
  EXPECT_EQ(task.active_form, "Wait");
  EXPECT_EQ(task.description, "sleep 1 && echo done");
  EXPECT_EQ(task.status, "in_progress");
  EXPECT_EQ(task.created_at, task.updated_at);
  EXPECT_EQ(task.metadata.at("timeout_ms"), 120000);
  // The times are compared with each other and not with the clock, as they come from a single
  // reading.
  EXPECT_EQ(task.metadata.at("started_at"), task.created_at);
  EXPECT_EQ(task.metadata.at("last_activity_at"), task.created_at);
  EXPECT_EQ(task.metadata.at("last_activity_summary"), "Started background command.");
  EXPECT_EQ(task.metadata.at("shell_reason"), "");
  EXPECT_EQ(task.metadata.at("notified"), false);
  EXPECT_EQ(task.metadata.at("tool_use_id"), "toolu_9");
  // The keys have to exist and hold null: at() would throw for one that is missing.
  for (const char* key : {"finished_at", "exit_code", "notified_at", "notification_queued_at"}) {
    EXPECT_TRUE(task.metadata.at(key).is_null()) << key;
  }
  // A successful launch reports one status, the one sent when the record was created.
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0], (TaskStatusUpdate{.task_id = id,
                                           .kind = "background_shell",
                                           .status = "in_progress",
                                           .subject = "Wait",
                                           .active_form = "Wait"}));

  // A blank description and a given time-out.
  auto again = Tool()->Execute(kBashCtx, BashInput("true", R"("run_in_background":true,)"
                                                           R"("description":" ","timeout":5000)"));
  ASSERT_TRUE(again);
  // The recorder keeps the first launch as well, so the new one is at index 1.
  ASSERT_EQ(recorder_->specs.size(), 2u);
  EXPECT_EQ(recorder_->specs[1].shell->timeout, 5s);
  env::Task second = *store_->Get(recorder_->specs[1].task_id);
  // The blank description is replaced in the record and, as checked below, in the metadata of the
  // result.
  EXPECT_EQ(second.subject, "Run background shell command");
  EXPECT_EQ(second.metadata.at("timeout_ms"), 5000);
  EXPECT_EQ(again->metadata.at("description"), "Run background shell command");
}

TEST_F(BashBackgroundTest, WithoutAnOutputPathTheTextIsShort) {
  // The wrapper stores into the fixture's store; only the path is hidden, so the launch itself
  // goes through as usual.
  auto run = Tool(std::make_shared<NoPathStore>(store_))
                 ->Execute(kBashCtx, BashInput("true", R"("run_in_background":true)"));
  ASSERT_TRUE(run);
  const std::string id = recorder_->specs.at(0).task_id;
  EXPECT_EQ(run->Output(), "Command running in background with ID: " + id + ".");
  EXPECT_EQ(run->metadata.at("can_read_output_file"), false);
  // The key must be missing, not present with an empty string.
  EXPECT_FALSE(run->metadata.contains("output_file"));
}

TEST_F(BashBackgroundTest, RefusedLaunchAndMissingParts) {
  // Set before the call, so the record is created first and the launch fails afterwards.
  recorder_->refuse = "launcher is shutting down";
  auto run = Tool()->Execute(kBashCtx, BashInput("true", R"("run_in_background":true)"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().What(), "failed to launch background task: launcher is shutting down");
  auto tasks = *store_->List();
  // The record of the failed launch is kept and not deleted, so the task list can still tell what
  // happened.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "failed");
  // The stored text is the launcher's own message, while the error returned to the caller has the
  // "failed to launch" context in front of it.
  EXPECT_EQ(tasks[0].metadata.at("error"), "launcher is shutting down");
  // The null from the creation has been replaced by a time.
  EXPECT_TRUE(tasks[0].metadata.at("finished_at").is_number_integer());
  EXPECT_EQ(updates_.size(), 1u);  // only the creation was reported

  // A sub-agent's tool: no store, although the schema never offered the field.
  auto bare = LocalBash();
  // This tool lacks both parts, and the message names the store because that is checked first. The
  // next tool has a store and so gets as far as the launcher check.
  EXPECT_EQ(
      bare->Execute(kBashCtx, BashInput("true", R"("run_in_background":true)")).error().What(),
      "background bash execution requires a task store");
  auto no_launcher = LocalBash({.task_store = store_});
  EXPECT_EQ(no_launcher->Execute(kBashCtx, BashInput("true", R"("run_in_background":true)"))
                .error()
                .What(),
            "background bash execution requires a BackgroundLauncher (configure "
            "aio.BackgroundLauncher on the host)");
}

// The whole way: the Bash tool launches a real command through the real
// launcher; a blocking BackgroundTaskOutput returns when it ends.
TEST_F(BashBackgroundTest, BlockingOutputReturnsWhenTheCommandEnds) {
  // The launcher and the output tool below work on the same store, which is the only link between
  // the running command and the report.
  auto launcher = std::make_shared<cli::localenv::BackgroundLauncher>(
      std::make_shared<cli::localenv::Shell>(), store_);
  auto bash = LocalBash({.task_store = store_, .launcher = launcher});
  // The half second between the two lines lets the tool return and the blocking read begin while
  // the command is likely still running.
  auto run = bash->Execute(
      kBashCtx, BashInput("echo started; sleep 0.5; echo finished", R"("run_in_background":true)"));
  ASSERT_TRUE(run) << run.error().What();
  const std::string id = run->metadata.at("task_id");

  BackgroundTaskOutputTool output(store_);
  const auto start = std::chrono::steady_clock::now();
  // The id can be placed between the quotes without escaping, because it consists of digits and
  // lower-case letters only.
  auto report = output.Execute(kBashCtx, R"({"task_id":")" + id + R"(","block":true})");
  ASSERT_TRUE(report) << report.error().What();
  // A generous bound for a command of about half a second: it catches a read that hangs without
  // failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string text = report->Output();
  EXPECT_NE(text.find("Status: completed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exit code: 0\n"), std::string::npos) << text;
  // Both lines have to be there in order; a read that returned before the end would lack the
  // second.
  EXPECT_NE(text.find("Output:\nstarted\nfinished\n"), std::string::npos) << text;
  EXPECT_EQ(report->metadata, (tool::Metadata{{"backgroundTaskNotifiedTaskID", id}}));
  // Shut down while the fixture still exists, so this happens before the store's folder is
  // removed.
  launcher->Shutdown();
}

}  // namespace
}  // namespace zedod::tool::coretool
