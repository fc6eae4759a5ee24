// The tool registry: the built-in tools an agent gets from its roles (file
// system, shell, task store, cron task manager, handlers, skill loader), the
// host's tools, the allow/disallow filter and the definitions offered to the
// model.
#include <algorithm>
#include <set>
#include <utility>

#include "agent/agent.h"
#include "agent/file_changes.h"
#include "agent/subagent_runner.h"
#include "checkpoint/tracker.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/coretool/ask_user_question_tool.h"
#include "tool/coretool/background_task_tools.h"
#include "tool/coretool/bash_tool.h"
#include "tool/coretool/plan_mode_tools.h"
#include "tool/coretool/cron_tools.h"
#include "tool/coretool/edit_tool.h"
#include "tool/coretool/file_time.h"
#include "tool/coretool/glob_tool.h"
#include "tool/coretool/grep_tool.h"
#include "tool/coretool/handoff_tool.h"
#include "tool/coretool/read_tool.h"
#include "tool/coretool/skill_tool.h"
#include "tool/coretool/task_tools.h"
#include "tool/coretool/web_fetch_tool.h"
#include "tool/coretool/web_fetcher.h"
#include "tool/coretool/web_search_tool.h"
#include "tool/coretool/write_tool.h"

namespace zedod::agent {

namespace ct = tool::coretool;

// The tool's own definition supplies the key, so a tool with a name already taken replaces the
// earlier one. The name is copied out before `t` is moved from. The filter is not applied here;
// RegisterTool does that.
void Agent::PutTool(std::shared_ptr<tool::Tool> t) {
  if (!t) return;
  std::string name = t->Definition().name;
  tools_[std::move(name)] = std::move(t);
  InvalidateToolDefinitions();
}

// Filtering after each registration means that a tool the filter excludes is gone again before
// this returns, however late it was added.
void Agent::RegisterTool(std::shared_ptr<tool::Tool> t) {
  PutTool(std::move(t));
  ApplyToolFilter();
}

// Swaps the whole set of tools whose names start with "mcp__". The old ones are erased first
// because a tool missing from the new list would not be overwritten by anything.
void Agent::SetMCPTools(const std::vector<std::shared_ptr<tool::Tool>>& tools) {
  for (auto it = tools_.begin(); it != tools_.end();) {
    if (it->first.size() >= 5 && it->first.starts_with("mcp__")) {
      it = tools_.erase(it);
    } else {
      ++it;
    }
  }
  // The loop above erases from the map directly, so the cached definitions must be dropped here.
  // With an empty `tools` no registration follows to do it.
  InvalidateToolDefinitions();
  for (const auto& t : tools) RegisterTool(t);
  ApplyToolFilter();
}

// The caller shares ownership, so the configuration it got stays valid when SetSubAgentConfig
// swaps in another.
std::shared_ptr<const SubAgentConfig> Agent::SubAgents() const {
  std::lock_guard lock(sub_agent_mu_);
  return sub_agent_config_;
}

// Replaces an existing configuration but never introduces the first one: an agent built without
// sub-agents stays that way. The tools are registered again after the lock is released, as
// SubAgents takes the same lock.
void Agent::SetSubAgentConfig(std::shared_ptr<const SubAgentConfig> config) {
  if (!config) return;
  {
    std::lock_guard lock(sub_agent_mu_);
    if (!sub_agent_config_) return;
    sub_agent_config_ = std::move(config);
  }
  SubAgentRunner::RegisterTools(*this);
}

// Tools keep the store they were built with, so changing the member is not enough and they are
// built anew. A null store takes the task tools away and leaves a Bash tool without task tracking.
void Agent::SetTaskStore(std::shared_ptr<env::TaskStore> store) {
  {
    std::lock_guard lock(task_store_mu_);
    task_store_ = std::move(store);
  }
  // These names stand for the tools of RegisterTaskTools. One added there needs its name here as
  // well, or a null store would leave it behind, still tied to the old store.
  for (std::string_view name : {"TaskCreate", "TaskGet", "TaskUpdate", "TaskList",
                                "BackgroundTaskStop", "BackgroundTaskOutput"}) {
    tools_.erase(std::string(name));
  }
  InvalidateToolDefinitions();
  // Registering under the same name replaces the earlier Bash tool, which still points to the
  // previous store.
  if (shell_) RegisterBashTool();
  if (task_store_) RegisterTaskTools();
  // Background children need the store.
  SubAgentRunner::RegisterTools(*this);
  ApplyToolFilter();
}

std::vector<std::string> Agent::ToolNames() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, t] : tools_) names.push_back(name);
  return names;
}

// Erases from the map and keeps no record of what it removed, so a tool filtered out must be
// registered again to return. Names are trimmed first: "Read " and " " leave just "Read".
void Agent::ApplyToolFilter() {
  if (tools_.empty() || tool_filter_.tools.empty()) return;
  std::set<std::string, std::less<>> names;
  for (const auto& n : tool_filter_.tools) {
    std::string trimmed(base::TrimSpace(n));
    if (!trimmed.empty()) names.insert(std::move(trimmed));
  }
  size_t before = tools_.size();
  if (tool_filter_.mode == kToolFilterAllow) {
    // An allow list made up of blanks counts as no list; otherwise it would remove every tool.
    if (names.empty()) return;
    std::erase_if(tools_, [&](const auto& kv) { return !names.contains(kv.first); });
  } else if (tool_filter_.mode == kToolFilterDisallow) {
    std::erase_if(tools_, [&](const auto& kv) { return names.contains(kv.first); });
  }
  if (tools_.size() != before) InvalidateToolDefinitions();
}

void Agent::InvalidateToolDefinitions() {
  std::lock_guard lock(defs_mu_);
  tool_defs_.reset();
}

// Builds the list on first use and keeps it until InvalidateToolDefinitions drops it. The
// descriptions depend on the model's vendor, so a change of vendor needs that call as much as a
// change of tools does. Callers get a copy of their own.
std::vector<tool::Definition> Agent::ToolDefinitions() const {
  std::lock_guard lock(defs_mu_);
  if (!tool_defs_) {
    // The map is ordered by name, so the list comes out sorted.
    std::string vendor;
    {
      // model_mu_ is taken while defs_mu_ is held. Code that holds model_mu_ must therefore not
      // call InvalidateToolDefinitions, which would take the two in the opposite order and could
      // deadlock.
      std::lock_guard model_lock(model_mu_);
      vendor = VendorOf(model_);
    }
    auto defs = std::make_shared<std::vector<tool::Definition>>();
    defs->reserve(tools_.size());
    for (const auto& [name, t] : tools_) {
      tool::Definition d = t->Definition();
      // A text for this vendor replaces the tool's own description; without one the tool's stays.
      if (auto text = prompt::ToolDescriptionFor(name, vendor)) d.description = std::move(*text);
      defs->push_back(std::move(d));
    }
    tool_defs_ = std::move(defs);
  }
  return *tool_defs_;
}

// Returns what the handoff tool's callback stored last, or nothing before its first call.
std::optional<std::string> Agent::HandoffSummary() const {
  std::lock_guard lock(handoff_mu_);
  return handoff_summary_;
}

// Needs shell_ to be set, which the callers check. The options are copied from the members as they
// stand now, so a later change of store or launcher takes effect only when the tool is registered
// again.
void Agent::RegisterBashTool() {
  ct::BashToolOptions options;
  if (background_launcher_) {
    options.launcher = background_launcher_;
    options.session_id = agent_ctx_.session_id;
    options.owner_id = owner_id_;
  }
  // Zero or less leaves the tool's own default limit in place.
  if (bash_max_output_length_ > 0) options.max_output_bytes = bash_max_output_length_;
  if (task_store_) {
    options.task_store = task_store_;
    // The callbacks capture the agent itself, so the tool must not run on after the agent is gone.
    options.on_task_status = [this](const ct::TaskStatusUpdate& u) {
      Emit(event::TaskStatusEvent{Base(event::kTypeTaskStatus), u.task_id, u.kind, u.status,
                                  u.subject, u.active_form, u.blocked_by});
    };
  }
  // The views are copied into strings, so the event does not depend on the tool's buffers.
  options.on_output = [this](std::string_view tool_call_id, std::string_view delta) {
    Emit(event::ToolCallOutputEvent{Base(event::kTypeToolCallOutput), std::string(tool_call_id),
                                    std::string(delta)});
  };
  RegisterTool(std::make_shared<ct::BashTool>(shell_, std::move(options)));
}

// Needs task_store_ to be set. The create and update tools get the status callback; the others are
// given none.
void Agent::RegisterTaskTools() {
  auto on_status = [this](const ct::TaskStatusUpdate& u) {
    Emit(event::TaskStatusEvent{Base(event::kTypeTaskStatus), u.task_id, u.kind, u.status,
                                u.subject, u.active_form, u.blocked_by});
  };
  RegisterTool(std::make_shared<ct::TaskCreateTool>(task_store_, on_status));
  RegisterTool(std::make_shared<ct::TaskGetTool>(task_store_));
  RegisterTool(std::make_shared<ct::TaskUpdateTool>(task_store_, on_status));
  RegisterTool(std::make_shared<ct::TaskListTool>(task_store_));
  RegisterTool(std::make_shared<ct::BackgroundTaskStopTool>(task_store_, background_launcher_));
  RegisterTool(std::make_shared<ct::BackgroundTaskOutputTool>(task_store_));
}

// The argument decides whether the task tools are registered, but they are built from task_store_,
// so the member must be set before the call.
void Agent::RegisterBuiltinTools(const std::shared_ptr<env::TaskStore>& task_store) {
  if (file_system_) {
    // Read, Write and Edit must share this one tracker: with separate ones the writing tools would
    // know nothing of what Read recorded.
    file_time_tracker_ = std::make_shared<ct::FileTimeTracker>(file_system_);
    RegisterTool(ct::NewReadTool(file_system_, {ct::WithReadFileTimeTracker(file_time_tracker_)}));
    RegisterTool(ct::NewGlobTool(file_system_, cwd_));
    RegisterTool(ct::NewGrepTool(file_system_, cwd_));
    std::vector<ct::WriteOption> write{ct::WithWriteFileTimeTracker(file_time_tracker_)};
    std::vector<ct::EditOption> edit{ct::WithEditFileTimeTracker(file_time_tracker_)};
    if (checkpoint_tracker_) {
      write.push_back(ct::WithWriteCheckpointTracker(checkpoint_tracker_));
      edit.push_back(ct::WithEditCheckpointTracker(checkpoint_tracker_));
    }
    if (file_content_store_) {
      write.push_back(ct::WithWriteFileContentTracker(file_content_store_));
      edit.push_back(ct::WithEditFileContentTracker(file_content_store_));
    }
    RegisterTool(ct::NewWriteTool(file_system_, std::move(write)));
    RegisterTool(ct::NewEditTool(file_system_, std::move(edit)));
  }
  if (shell_) RegisterBashTool();
  if (task_store) RegisterTaskTools();
  RegisterTool(std::make_shared<ct::WebFetchTool>(std::make_shared<ct::DefaultWebFetcher>()));
  RegisterTool(std::make_shared<ct::WebSearchTool>(web_searcher_));
}

// Order matters because a later tool replaces an earlier one of the same name. The host's tools
// come after the built-in and cron ones and can override them, while the question, skill, plan and
// handoff tools come later still. Some fields of `config` are moved from, so it should not be used
// to register a second time.
void Agent::RegisterConfiguredTools(Config& config) {
  RegisterBuiltinTools(task_store_);
  if (config.cron_task_manager) {
    ct::CronToolOptions base{
        .manager = config.cron_task_manager,
        .default_execution_mode = config.cron_default_execution_mode.empty()
                                      ? std::string(env::kDefaultCronExecutionMode)
                                      : config.cron_default_execution_mode,
        .durable_enabled = {}};
    ct::CronToolOptions create = base;
    // A durable task fires in later sessions, out of plan mode: while
    // planning, a task is kept for this session only.
    create.durable_enabled = [enabled = std::move(config.cron_durable_enabled),
                              engine = perm_engine_] {
      // Evaluated when asked, not at registration, so it follows the plan mode of that moment.
      // With no host callback the answer is false.
      if (engine && engine->IsInPlanMode()) return false;
      return enabled && enabled();
    };
    RegisterTool(std::make_shared<ct::CronCreateTool>(std::move(create)));
    RegisterTool(std::make_shared<ct::CronDeleteTool>(base));
    RegisterTool(std::make_shared<ct::CronListTool>(base));
  }
  for (auto& t : config.tools) RegisterTool(std::move(t));
  if (config.user_question_handler) {
    RegisterTool(std::make_shared<ct::AskUserQuestionTool>(config.user_question_handler));
  }
  if (config.skill_loader) {
    // Stays empty when the agent has no sub-agents, which leaves the skill tool without a way to
    // fork.
    ct::ForkedSkillRunner fork;
    if (SubAgents()) {
      fork = [this](const base::Context& ctx, const skill::Skill& skill, std::string_view args) {
        return RunForkedSkill(ctx, skill, args, {});
      };
    }
    RegisterTool(std::make_shared<ct::SkillTool>(config.skill_loader, std::move(fork)));
  }
  RegisterTool(std::make_shared<ct::EnterPlanModeTool>(PlanController()));
  // Kept in the agent because SetSessionFilePath has to build the exit tool again after `config`
  // is gone.
  plan_approval_handler_ = config.plan_approval_handler;
  if (config.plan_approval_handler) {
    RegisterTool(std::make_shared<ct::ExitPlanModeTool>(
        PlanController(), config.plan_approval_handler, file_system_, config.session_file_path));
  }
  SubAgentRunner::RegisterTools(*this);
  RegisterTool(std::make_shared<ct::HandoffTool>([this](std::string_view text) {
    std::lock_guard lock(handoff_mu_);
    handoff_summary_ = std::string(text);
  }));
  ApplyToolFilter();
}

// The exit tool takes its path at construction, so a new path means a new tool, registered over
// the old one. Without an approval handler no such tool is made. The hook engine gets the path
// first, before it is moved away.
void Agent::SetSessionFilePath(std::string path) {
  if (hook_engine_) hook_engine_->SetSessionFilePath(path);
  if (plan_approval_handler_) {
    RegisterTool(std::make_shared<ct::ExitPlanModeTool>(
        PlanController(), plan_approval_handler_, file_system_, std::move(path)));
  }
}

}  // namespace zedod::agent
