// The three scheduling tools the model uses: CronCreate schedules a prompt on
// a five-field cron expression (recurring or once, optionally kept across
// restarts), CronDelete cancels a job and CronList lists them. They check the
// input, describe schedules in words and hand the work to the cron task
// manager; the scheduler fires the jobs later. None runs beside other calls.
// The agent registers them when its host gives it a cron task manager.
#pragma once

#include <functional>
#include <memory>

#include "env/env.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

struct CronToolOptions {
  std::shared_ptr<env::CronTaskManager> manager;  // may be null: every call then fails
  // The mode of every new job; empty means "inline_current_session".
  env::CronExecutionMode default_execution_mode;
  // Whether durable scheduling is allowed; null means it is not.
  std::function<bool()> durable_enabled;
};

class CronCreateTool final : public Tool, public AutoClassifierInputProvider {
 public:
  explicit CronCreateTool(CronToolOptions options);
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // "<cron>: <prompt>".
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  CronToolOptions options_;
};

class CronDeleteTool final : public Tool, public AutoClassifierInputProvider {
 public:
  explicit CronDeleteTool(CronToolOptions options);
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The job id.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  CronToolOptions options_;
};

class CronListTool final : public Tool {
 public:
  explicit CronListTool(CronToolOptions options);
  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;

 private:
  CronToolOptions options_;
};

}  // namespace zedod::tool::coretool
