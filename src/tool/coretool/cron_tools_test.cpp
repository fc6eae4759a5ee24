/*
 * Runs the three scheduling tools against a local task manager built over a temporary directory
 * and an in-memory store, and compares their texts word for word. A fixture owns the stores, the
 * manager and the options; the tests pass JSON input through Execute and mostly read the output or
 * the error back as one string. Some checks look past the text into the durable store or the
 * manager's records, to see what was really kept. Expected texts hold a placeholder for a job id
 * or take the id from the manager.
 */
#include "tool/coretool/cron_tools.h"

#include <gtest/gtest.h>

#include "cli/cronintegration/memory_store.h"
#include "cli/localenv/cron_store.h"
#include "cli/localenv/cron_task_manager.h"
#include "cli/localenv/test_util.h"
#include "cron/expression.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::TempDir;

const base::Context kBackground = base::Context::Background();

struct Tools {
  // Without the flag durable_enabled stays null, which means durable scheduling is not allowed.
  // The members below are initialised before this body runs, so the manager already exists when
  // the options take it.
  explicit Tools(bool durable_allowed = false) {
    options.manager = manager;
    if (durable_allowed) options.durable_enabled = [] { return true; };
  }
  // Folds both outcomes into one string, so a table of cases can expect an output or a refusal in
  // the same column.
  std::string Run(Tool& tool, std::string_view input) {
    auto result = tool.Execute(kBackground, input);
    if (!result) return "error: " + result.error().What();
    return result->Output();
  }
  std::string Create(std::string_view input) {
    CronCreateTool tool(options);
    return Run(tool, input);
  }

  // Must stay above the stores: members are built in declaration order, so the directory exists
  // before its path is used and is destroyed after them.
  TempDir tmp;
  std::shared_ptr<cli::localenv::CronStore> durable =
      std::make_shared<cli::localenv::CronStore>(tmp / "project");
  std::shared_ptr<cli::cronintegration::MemorySchedulerStore> session =
      std::make_shared<cli::cronintegration::MemorySchedulerStore>();
  // Works over both stores, which the fixture keeps reachable so that a test can read one
  // directly.
  std::shared_ptr<cli::localenv::LocalCronTaskManager> manager =
      std::make_shared<cli::localenv::LocalCronTaskManager>(durable, session);
  CronToolOptions options;
};

// The text with the first job id (eight hex digits after "job "/"task ")
// replaced by <id>.
std::string WithoutId(std::string text) {
  // For example "job 1a2b3c4d (" becomes "job <id> (". The length test keeps the eight replaced
  // characters inside the text, and a text without either marker comes back unchanged, so refusals
  // are compared whole.
  for (std::string_view marker : {"job ", "task "}) {
    const size_t at = text.find(marker);
    if (at != std::string::npos && text.size() >= at + marker.size() + 8) {
      return text.replace(at + marker.size(), 8, "<id>");
    }
  }
  return text;
}

TEST(CronCreate, ResultsAndRefusals) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The table also pins the order of the checks: "* * * * 9" with a blank prompt is refused for
  // its expression, not its prompt. Asking for a durable job where that is not allowed is no
  // error; it gives the same text as the plain request.
  const std::vector<Case> cases = {
      {R"({"cron":"*/5 * * * *","prompt":"check the build"})",
       "Scheduled recurring job <id> (Every 5 minutes). Host-scoped (not durable). It will run in "
       "the current host session when triggered. Use CronDelete to cancel."},
      {R"({"cron":"*/5 * * * *","prompt":"check the build","durable":true})",
       "Scheduled recurring job <id> (Every 5 minutes). Host-scoped (not durable). It will run in "
       "the current host session when triggered. Use CronDelete to cancel."},
      {R"({"cron":"*/5 * * * *","prompt":"x","recurring":false})",
       "Scheduled one-shot task <id> (Every 5 minutes). Host-scoped (not durable). It will run in "
       "the current host session when triggered. It will fire once then auto-delete."},
      {R"({"cron":"* * * *","prompt":"x"})",
       "error: invalid cron expression \"* * * *\". Expected 5 fields: M H DoM Mon DoW"},
      {R"({"cron":"a\"b\n * * * *","prompt":"x"})",
       "error: invalid cron expression \"a\\\"b\\n * * * *\". Expected 5 fields: M H DoM Mon DoW"},
      {R"({"cron":"0 0 30 2 *","prompt":"x"})",
       "error: cron expression \"0 0 30 2 *\" does not match any calendar date in the next year"},
      {R"({"cron":"* * * * 9","prompt":"   "})",
       "error: invalid cron expression \"* * * * 9\". Expected 5 fields: M H DoM Mon DoW"},
      {R"({"cron":"* * * * *","prompt":" \t "})", "error: prompt is required"},
      {R"({"cron":5})",
       "error: invalid input: json: cannot unmarshal number into field \"cron\" of type string"},
      {"[1]", "error: invalid input: json: expected object, got array"},
      {"not json", "error: invalid input: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    // A new fixture per case, so no job scheduled by one case is present in the next.
    Tools t;
    EXPECT_EQ(WithoutId(t.Create(c.input)), c.want) << c.input;
  }
}

TEST(CronCreate, DurableOnlyWhenAllowedAndPromptKeptAsGiven) {
  Tools t(/*durable_allowed=*/true);
  const std::string text =
      t.Create(R"({"cron":"0 9 * * 1-5","prompt":"  standup  ","durable":true})");
  EXPECT_NE(text.find("Host-persisted"), std::string::npos) << text;
  auto stored = t.durable->Read();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The prompt is stored with its outer spaces, although one made only of blanks is refused.
  EXPECT_EQ((*stored)[0].prompt, "  standup  ");
  EXPECT_TRUE((*stored)[0].recurring);

  // Empty options carry a null manager; valid input must then end in an error result.
  CronCreateTool no_manager({});
  auto failed = no_manager.Execute(kBackground, R"({"cron":"* * * * *","prompt":"x"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cron task manager not configured");

  auto classified =
      CronCreateTool(t.options).AutoClassifierInput(R"({"cron":"* * * * *","prompt":"p"})");
  ASSERT_TRUE(classified);
  EXPECT_EQ(*classified, "* * * * *: p");
  // An unfinished JSON object must yield an error, not a partial text.
  EXPECT_FALSE(CronCreateTool(t.options).AutoClassifierInput("{"));
}

TEST(CronDeleteAndList, TextsAndOrder) {
  Tools t(true);
  CronListTool list(t.options);
  CronDeleteTool del(t.options);
  EXPECT_EQ(t.Run(list, ""), "No scheduled jobs.");
  EXPECT_EQ(t.Run(del, R"({"id":"nope"})"), "error: no scheduled job with id \"nope\"");
  EXPECT_EQ(t.Run(del, R"({"id":""})"), "error: id is required");
  // Compares only the 21 characters of the prefix "error: invalid input:", which leaves the
  // wording of the JSON error free.
  EXPECT_EQ(t.Run(del, R"({"id":7})").substr(0, 21), "error: invalid input:");

  (void)t.Create(R"({"cron":"*/5 * * * *","prompt":"check the build"})");
  // The two-byte character takes bytes 78 and 79 of a 100-byte prompt. The listing is expected to
  // stop after the 78 letters before it, so shortening must not leave half a character behind.
  const std::string long_prompt = std::string(78, 'a') + "\xc3\xa9" + std::string(20, 'b');
  (void)t.Create(R"({"cron":"0 * * * *","prompt":")" + long_prompt +
                 R"(","recurring":false,"durable":true})");
  const std::string text = t.Run(list, "");
  // The ids come from the manager's records, which must be in the same order as the listed lines.
  const auto records = *t.manager->ListCronTasks(kBackground, {});
  ASSERT_EQ(records.size(), 2u);
  // The escapes are the UTF-8 bytes of a dash and an ellipsis. Only the first job carries the
  // host-scoped mark, as the second was made durable.
  EXPECT_EQ(text, records[0].id +
                      " \xe2\x80\x94 Every 5 minutes (recurring) [host-scoped]: check the build\n" +
                      records[1].id + " \xe2\x80\x94 " + cron::CronToHuman("0 * * * *") +
                      " (one-shot): " + std::string(78, 'a') + "\xe2\x80\xa6");
  EXPECT_EQ(t.Run(del, R"({"id":")" + records[0].id + R"("})"),
            "Cancelled job " + records[0].id + ".");
  EXPECT_EQ(*CronDeleteTool(t.options).AutoClassifierInput(R"({"id":"abc"})"), "abc");
}

TEST(CronTools, DefinitionsAreClosedObjectsAndNotParallel) {
  Tools t;
  CronCreateTool create(t.options);
  CronDeleteTool del(t.options);
  CronListTool list(t.options);
  for (const Tool* tool : std::initializer_list<const Tool*>{&create, &del, &list}) {
    const auto def = tool->Definition();
    EXPECT_FALSE(def.supports_parallel);
    EXPECT_FALSE(def.description.empty());
    auto schema = base::json::Parse(def.input_schema.text);
    ASSERT_TRUE(schema) << def.name;
    EXPECT_EQ((*schema)["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ((*schema)["additionalProperties"], false);
  }
  // Array equality includes order, so "cron" has to come before "prompt".
  EXPECT_EQ(base::json::Parse(create.Definition().input_schema.text)->at("required"),
            base::json::Json::array({"cron", "prompt"}));
}

}  // namespace
}  // namespace zedod::tool::coretool
