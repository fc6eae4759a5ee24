/*
 * Runs the four task tools against the real file-backed store in a temporary folder of its own for
 * each test. The tools are driven with raw JSON, and what comes back is compared with the exact
 * result or error text. The fixture also records the status updates, so the tests can check when
 * the callback fires and what it carries. Some expectations, such as the numbering and the
 * clearing of a finished list, pin down the store's behaviour, not the tools'.
 */
#include "tool/coretool/task_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/localenv/task_store.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;
const base::Context kTaskCtx = base::Context::Background();

class TaskToolsTest : public ::testing::Test {
 protected:
  TaskToolsTest() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "tasks-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // `dir_` may be set only afterwards.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = std::make_shared<cli::localenv::TaskStore>(dir_);
    // Both changing tools feed the same vector, so updates_ holds their reports in the order they
    // were sent.
    auto record = [this](const TaskStatusUpdate& u) { updates_.push_back(u); };
    create_ = std::make_unique<TaskCreateTool>(store_, record);
    update_ = std::make_unique<TaskUpdateTool>(store_, record);
    get_ = std::make_unique<TaskGetTool>(store_);
    list_ = std::make_unique<TaskListTool>(store_);
  }
  ~TaskToolsTest() override {
    // The overload with an error code does not throw, so a failed clean-up cannot end the test run
    // from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The text after EXPECT_TRUE is evaluated only on failure, so error() is never asked of a
  // successful run.
  std::string Ok(Tool& tool, std::string_view input) {
    auto run = tool.Execute(kTaskCtx, input);
    EXPECT_TRUE(run) << input << ": " << run.error().What();
    return run ? run->Output() : "";
  }
  std::string Err(Tool& tool, std::string_view input) {
    auto run = tool.Execute(kTaskCtx, input);
    EXPECT_FALSE(run) << input;
    return run ? "" : run.error().What();
  }
  // The subject is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  std::string Create(std::string_view subject) {
    return Ok(*create_, R"({"subject":")" + std::string(subject) + R"(","description":"d"})");
  }
  // Goes straight to the store, because TaskCreate can only make planning tasks.
  std::string Background() {
    auto task =
        store_->Create({.kind = "background_shell", .subject = "bg", .status = "in_progress"});
    return task->id;
  }

  std::string dir_;
  std::shared_ptr<cli::localenv::TaskStore> store_;
  std::vector<TaskStatusUpdate> updates_;
  std::unique_ptr<TaskCreateTool> create_;
  std::unique_ptr<TaskUpdateTool> update_;
  std::unique_ptr<TaskGetTool> get_;
  std::unique_ptr<TaskListTool> list_;
};

TEST_F(TaskToolsTest, Definitions) {
  for (Tool* tool :
       std::initializer_list<Tool*>{create_.get(), get_.get(), update_.get(), list_.get()}) {
    tool::Definition def = tool->Definition();
    EXPECT_FALSE(def.supports_parallel) << def.name;
    // Compared as parsed JSON, so the order of the keys in the schema text does not matter.
    auto schema = json::Parse(def.input_schema.text);
    ASSERT_TRUE(schema) << def.name;
    EXPECT_EQ((*schema)["additionalProperties"], false) << def.name;
    EXPECT_EQ((*schema)["$schema"], "https://json-schema.org/draft/2020-12/schema");
  }
  EXPECT_EQ(create_->Definition().name, "TaskCreate");
  auto update_schema = *json::Parse(update_->Definition().input_schema.text);
  EXPECT_EQ(update_schema["required"], json::Json::array({"taskId"}));
  EXPECT_EQ(update_schema["properties"]["status"]["anyOf"][1]["const"], "deleted");
  // Whole-value equality also proves that "required" is absent when nothing is required.
  EXPECT_EQ(*json::Parse(list_->Definition().input_schema.text),
            json::Json({{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                        {"type", "object"},
                        {"additionalProperties", false},
                        {"properties", json::Json::object()}}));
}

TEST_F(TaskToolsTest, CreateGetAndList) {
  EXPECT_EQ(Create("Write tests"), "Task #1 created successfully: Write tests");
  // A blank subject is accepted and kept with its three spaces, while the classifier text for it
  // is trimmed to nothing.
  EXPECT_EQ(Ok(*create_, R"({"subject":"   ","description":"blank","activeForm":"Blanking"})"),
            "Task #2 created successfully:    ");
  EXPECT_EQ(*create_->AutoClassifierInput(R"({"subject":"   ","description":"x"})"), "");
  EXPECT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1], (TaskStatusUpdate{.task_id = "2",
                                           .kind = "planning",
                                           .status = "pending",
                                           .subject = "   ",
                                           .active_form = "Blanking"}));

  EXPECT_EQ(Err(*create_, R"({"description":"d"})"), "subject is required");
  EXPECT_EQ(Err(*create_, R"({"subject":"s"})"), "description is required");
  EXPECT_TRUE(Err(*create_, R"({"subject":1})").starts_with("invalid input: "));

  EXPECT_EQ(Ok(*get_, R"({"taskId":"2"})"),
            "Task #2:    \nStatus: pending\nDescription: blank\nActive form: Blanking\n");
  EXPECT_EQ(Err(*get_, R"({"taskId":"99"})"), "Task not found");
  EXPECT_EQ(Err(*get_, "{}"), "taskId is required");
  EXPECT_EQ(*get_->AutoClassifierInput(R"({"taskId":" 7 "})"), "7");

  EXPECT_EQ(Ok(*list_, "{}"), "#1 [pending] Write tests\n#2 [pending]    \n");
  // The same listing for broken input shows that TaskList ignores what it is sent.
  EXPECT_EQ(Ok(*list_, "not even json"), "#1 [pending] Write tests\n#2 [pending]    \n");
}

TEST_F(TaskToolsTest, UpdateMergesAndReports) {
  Create("A");
  Create("B");
  Create("C");
  // Drops the three reports from the creations, so the counts below cover the updates alone.
  updates_.clear();

  // Only an id: rewritten, no callback.
  const int64_t before = store_->Get("1")->updated_at;
  EXPECT_EQ(Ok(*update_, R"({"taskId":"1"})"), "Updated task #1: A");
  // Not a strict comparison: both stamps may fall within the same millisecond.
  EXPECT_GE(store_->Get("1")->updated_at, before);
  EXPECT_TRUE(updates_.empty());

  EXPECT_EQ(Ok(*update_, R"({"taskId":"1","status":"in_progress","addBlocks":["2"]})"),
            "Updated task #1 status\nUpdated task #1 blocks");
  // Only task 1 was updated; the store wrote the other end of the link into task 2.
  EXPECT_EQ(store_->Get("2")->blocked_by, std::vector<std::string>{"1"});
  EXPECT_EQ(Ok(*update_, R"({"taskId":"3","addBlockedBy":["1","2"],"owner":"me"})"),
            "Updated task #3 blockedBy");
  // One report for task 1's status and one for task 3's blockers; the call with only an id sent
  // none.
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1].blocked_by, (std::vector<std::string>{"1", "2"}));

  // A status outside the schema's list is stored as given: the tool itself does not check the
  // value.
  EXPECT_EQ(Ok(*update_, R"({"taskId":"2","status":"done"})"), "Updated task #2 status");
  EXPECT_EQ(store_->Get("2")->status, "done");

  ASSERT_TRUE(Ok(*update_, R"({"taskId":"2","metadata":{"a":1,"b":{"c":[true]}}})").size());
  ASSERT_TRUE(Ok(*update_, R"({"taskId":"2","metadata":{"a":null,"b":2}})").size());
  EXPECT_EQ(store_->Get("2")->metadata, (env::TaskMetadata{{"b", 2}}));

  // A completed blocker leaves the list's "[blocked by]" but not TaskGet's.
  Ok(*update_, R"({"taskId":"1","status":"completed"})");
  // Task 2 was blocked by 1 alone, so its bracket is gone; task 3 was blocked by 1 and 2 and keeps
  // only #2.
  EXPECT_EQ(Ok(*list_, "{}"),
            "#1 [completed] A\n#2 [done] B\n#3 [pending] C [owner: me] "
            "[blocked by #2]\n");
  EXPECT_NE(Ok(*get_, R"({"taskId":"3"})").find("Blocked by: #1, #2\n"), std::string::npos);

  EXPECT_EQ(*update_->AutoClassifierInput(R"({"taskId":" 3","status":"completed ","subject":" "})"),
            "taskId=3 status=completed");
  EXPECT_TRUE(Err(*update_, R"({"taskId":"2","metadata":[1]})").starts_with("invalid input: "));
  EXPECT_TRUE(Err(*update_, R"({"taskId":"2","addBlocks":"3"})").starts_with("invalid input: "));
}

TEST_F(TaskToolsTest, DeleteAndFinishingTheList) {
  Create("A");
  Create("B");
  updates_.clear();
  // The subject sent along must not show up: the report below still carries "B".
  EXPECT_EQ(Ok(*update_, R"({"taskId":"2","status":"deleted","subject":"ignored"})"),
            "Updated task #2 deleted");
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(
      updates_[0],
      (TaskStatusUpdate{.task_id = "2", .kind = "planning", .status = "deleted", .subject = "B"}));
  // The text appears twice because the tool's prefix is wrapped around the store's own error,
  // which reads the same.
  EXPECT_EQ(Err(*update_, R"({"taskId":"2","status":"deleted"})"),
            "task not found: task not found");
  EXPECT_EQ(Err(*update_, R"({"taskId":"2"})"), "task not found: task not found");

  // The last open task completed: the list is cleared and numbering goes on.
  EXPECT_EQ(Ok(*update_, R"({"taskId":"1","status":"completed"})"), "Updated task #1 status");
  EXPECT_EQ(Ok(*list_, "{}"), "No tasks found");
  // Number 3 follows although the list is empty: ids of removed tasks are not used again.
  EXPECT_EQ(Create("C"), "Task #3 created successfully: C");
}

TEST_F(TaskToolsTest, BackgroundTasksAreNotPlanningTasks) {
  const std::string id = Background();
  EXPECT_EQ(Ok(*list_, "{}"), "No tasks found");
  EXPECT_EQ(Err(*get_, R"({"taskId":")" + id + R"("})"),
            "task " + id + " is not a planning task; use BackgroundTaskOutput with task_id=\"" +
                id + "\" for background tasks");
  EXPECT_EQ(Err(*update_, R"({"taskId":")" + id + R"(","status":"deleted"})"),
            "background task " + id + " is managed by BackgroundTaskOutput and BackgroundTaskStop");
  // The refused deletion must leave the background task in the store.
  EXPECT_TRUE(store_->Get(id).has_value());
  EXPECT_EQ(FormatTaskRefs({"1", "4"}), "#1, #4");
}

}  // namespace
}  // namespace zedod::tool::coretool
