// The task list tools: TaskCreate, TaskGet, TaskUpdate and TaskList keep the
// model's to-do list ("planning" tasks) in the session's task store. They
// check the input and leave the work to the store; background tasks in the
// same store are refused (TaskGet, TaskUpdate) or left out (TaskList).
//
// Registered by the agent, with the background task tools, whenever its host
// gives it a task store; the status callback, when given, turns every
// creation, deletion and status or dependency change into a task-status
// event. None of them runs beside other calls; the callback runs on the
// thread that executes the call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/task.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

// A task's state as the user interface shows it.
struct TaskStatusUpdate {
  std::string task_id;
  std::string kind;
  std::string status;
  std::string subject;
  std::string active_form;
  std::vector<std::string> blocked_by;
  friend bool operator==(const TaskStatusUpdate&, const TaskStatusUpdate&) = default;
};

using TaskStatusCallback = std::function<void(const TaskStatusUpdate&)>;

// The update of `task` as it stands.
TaskStatusUpdate StatusUpdateOf(const env::Task& task);

class TaskCreateTool final : public Tool, public AutoClassifierInputProvider {
 public:
  explicit TaskCreateTool(std::shared_ptr<env::TaskStore> store, TaskStatusCallback on_status = {})
      : store_(std::move(store)), on_status_(std::move(on_status)) {}
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The subject, trimmed.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::TaskStore> store_;
  TaskStatusCallback on_status_;
};

class TaskGetTool final : public Tool, public AutoClassifierInputProvider {
 public:
  explicit TaskGetTool(std::shared_ptr<env::TaskStore> store) : store_(std::move(store)) {}
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The task id, trimmed.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::TaskStore> store_;
};

class TaskUpdateTool final : public Tool, public AutoClassifierInputProvider {
 public:
  explicit TaskUpdateTool(std::shared_ptr<env::TaskStore> store, TaskStatusCallback on_status = {})
      : store_(std::move(store)), on_status_(std::move(on_status)) {}
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // "taskId=… status=… subject=…", each part only when given.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::TaskStore> store_;
  TaskStatusCallback on_status_;
};

class TaskListTool final : public Tool {
 public:
  explicit TaskListTool(std::shared_ptr<env::TaskStore> store) : store_(std::move(store)) {}
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;

 private:
  std::shared_ptr<env::TaskStore> store_;
};

// "#1, #4".
std::string FormatTaskRefs(const std::vector<std::string>& ids);

// "Task #<id>: <subject>", "Status: ", "Description: ", then the owner,
// active form, blocks and blocked-by lines when present; each line ends "\n".
std::string FormatTask(const env::Task& task);

}  // namespace zedod::tool::coretool
