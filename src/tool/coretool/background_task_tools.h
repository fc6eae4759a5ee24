// The background task tools: BackgroundTaskStop asks the background launcher
// to stop a running background shell or sub-agent; BackgroundTaskOutput
// reports a background task's state, diagnostics and captured output,
// optionally waiting until it ends or needs attention. Planning tasks are
// refused. Both put "backgroundTaskNotifiedTaskID" in the metadata once the
// model has seen a task's final state, so the agent sends no separate
// notification for it.
//
// Registered by the agent beside the task list tools whenever its host gives
// it a task store; BackgroundTaskStop also gets the agent's launcher, which
// may be null. The interactive front end's stop command runs
// BackgroundTaskStop's Execute with {"task_id": id}. Neither runs beside
// other calls; a blocking BackgroundTaskOutput polls the store on the calling
// thread until the call's context ends at the latest.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "env/env.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

class BackgroundTaskStopTool final : public Tool, public AutoClassifierInputProvider {
 public:
  BackgroundTaskStopTool(std::shared_ptr<env::TaskStore> store,
                         std::shared_ptr<env::BackgroundLauncher> launcher)
      : store_(std::move(store)), launcher_(std::move(launcher)) {}
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The task id, trimmed.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::TaskStore> store_;
  std::shared_ptr<env::BackgroundLauncher> launcher_;
};

class BackgroundTaskOutputTool final : public Tool, public AutoClassifierInputProvider {
 public:
  // `poll` is how often a blocking call reads the task again.
  explicit BackgroundTaskOutputTool(std::shared_ptr<env::TaskStore> store,
                                    std::chrono::milliseconds poll = std::chrono::milliseconds(100))
      : store_(std::move(store)), poll_(poll) {}
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The task id, trimmed.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::TaskStore> store_;
  std::chrono::milliseconds poll_;
};

// How long a blocking call waits for `timeout_ms`: whole milliseconds, 30
// seconds when that is 0 or less, clamped to the longest duration.
std::chrono::nanoseconds BackgroundOutputWait(double timeout_ms);

// Whether a blocking wait may end: the task has ended, or a background task
// is marked stalled on a prompt.
bool TaskOutputReady(const env::Task& task);

// The task's report: its lines, activity and diagnosis lines, the output
// file and the output (cut to 30,000 bytes).
std::string FormatTaskOutput(std::string_view output, std::string_view path, const env::Task& task);

}  // namespace zedod::tool::coretool
