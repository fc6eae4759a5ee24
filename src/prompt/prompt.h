// The prompt library: every natural-language text the system sends to a model.
//
// Texts live by name. Fixed texts (the system prompt, tool descriptions,
// sub-agent prompts, classifier, summary, memory and plan-mode texts) are read
// with Text(); texts that need values are templates, each rendered by its own
// Render* function below. The wording itself lives in src/prompt/text/, one
// file per name, compiled into the program.
//
// A few texts may be replaced per model vendor (the part of a model id before
// "/"): a file variants/<scheme>/<name>.md in src/prompt replaces the built-in
// system prompt, a tool description or the Agent tool's template for that
// vendor. The folder ships empty, so every lookup falls back to the built-in.
//
// Callers: the agent runtime (system prompt, tool descriptions, reminders,
// interjections, side questions, task notices), the tools (plan mode, Agent),
// the permission classifier, the compactor and summariser, the memory
// extraction and review, session naming and the built-in commands.
//
// Nothing here returns an error. The texts and templates are built on first
// use and read-only after that; any function may be called from any thread.
// The build runs MustCheckTemplates() on every template, so a template that
// cannot be rendered with its data is a programming error caught there; should
// one slip through, it stops the program with "prompt: render <name>: ...".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zedod::prompt {

// ---- Start-up ----

// Builds every text and template, parses each template and renders it once
// with sample values. A template that fails to parse or render prints the
// error to standard error and aborts. Run by the build and the tests, not at
// start-up. Cheap after the first call.
void MustCheckTemplates();

// ---- Fixed texts, by name ----

// The built-in text of that name, trimmed of surrounding white space. An
// unknown name is a programming error: it prints the name and aborts.
const std::string& Text(std::string_view name);

// Main system prompt (front ends' system blocks; prefer SystemPromptFor).
inline constexpr std::string_view kSystemPrompt = "system_prompt";
// Permission classifier: its system prompt (with the replaceable sections
// between "<user_environment_to_replace>", "<user_deny_rules_to_replace>" and
// "<user_allow_rules_to_replace>" and their closing tags) and the suffixes of
// its fast and thinking stages.
inline constexpr std::string_view kAutoClassifierSystem = "auto_classifier_system";
inline constexpr std::string_view kAutoClassifierFastSuffix = "auto_classifier_fast_suffix";
inline constexpr std::string_view kAutoClassifierThinkingSuffix = "auto_classifier_thinking_suffix";
// Memory review: system prompts of the project and the cross-project review.
inline constexpr std::string_view kMemoryReviewSystem = "memory_review_system";
inline constexpr std::string_view kMemoryCrossReviewSystem = "memory_cross_review_system";
// Compaction: the summariser's instruction and the preamble of the summary message.
inline constexpr std::string_view kSummaryInstruction = "summary_instruction";
inline constexpr std::string_view kSummaryPreamble = "summary_preamble";
// Next-action suggestion and session naming.
inline constexpr std::string_view kSuggestionInstruction = "suggestion_instruction";
inline constexpr std::string_view kSessionNameInstruction = "session_name_instruction";
// The built-in "init" command's prompt.
inline constexpr std::string_view kInitCommand = "init_command";
// Plan-mode tool results and the context-usage reminder.
inline constexpr std::string_view kPlanBeginResult = "plan_begin_result";
inline constexpr std::string_view kPlanAlreadyActive = "plan_already_active";
inline constexpr std::string_view kPlanContinue = "plan_continue";
inline constexpr std::string_view kReminderContextUsage = "reminder_context_usage";
inline constexpr std::string_view kReminderReadOnly = "reminder_read_only";
// Built-in sub-agents. The system prompts hold the placeholders
// "{{.WorkingDir}}", "{{.IsGitRepo}}" and "{{.Platform}}", which the sub-agent
// definitions fill by plain text substitution.
inline constexpr std::string_view kAgentExploreSystem = "agent_explore_system";
inline constexpr std::string_view kAgentGeneralSystem = "agent_general_system";
inline constexpr std::string_view kAgentExploreDescription = "agent_explore_description";
inline constexpr std::string_view kAgentGeneralDescription = "agent_general_description";
// Built-in tool descriptions (prefer ToolDescriptionFor where a vendor applies).
inline constexpr std::string_view kToolRead = "tool_read";
inline constexpr std::string_view kToolWrite = "tool_write";
inline constexpr std::string_view kToolEdit = "tool_edit";
inline constexpr std::string_view kToolBash = "tool_bash";
inline constexpr std::string_view kToolGlob = "tool_glob";
inline constexpr std::string_view kToolGrep = "tool_grep";
inline constexpr std::string_view kToolSkill = "tool_skill";
inline constexpr std::string_view kToolWebFetch = "tool_webfetch";
inline constexpr std::string_view kToolWebSearch = "tool_websearch";
inline constexpr std::string_view kToolTaskCreate = "tool_task_create";
inline constexpr std::string_view kToolTaskGet = "tool_task_get";
inline constexpr std::string_view kToolTaskUpdate = "tool_task_update";
inline constexpr std::string_view kToolTaskList = "tool_task_list";
inline constexpr std::string_view kToolTaskStop = "tool_task_stop";
inline constexpr std::string_view kToolTaskOutput = "tool_task_output";
inline constexpr std::string_view kToolCronCreate = "tool_cron_create";
inline constexpr std::string_view kToolCronDelete = "tool_cron_delete";
inline constexpr std::string_view kToolCronList = "tool_cron_list";
inline constexpr std::string_view kToolEnterPlanMode = "tool_enter_plan_mode";
inline constexpr std::string_view kToolExitPlanMode = "tool_exit_plan_mode";
inline constexpr std::string_view kToolAskUserQuestion = "tool_ask_user_question";
inline constexpr std::string_view kToolSummarize = "tool_summarize";

// The names of all fixed texts, in the order above.
std::span<const std::string_view> TextNames();

// ---- Per-vendor texts (agent runtime, Agent tool) ----

// The scheme's variant of the system prompt, else the built-in one.
std::string SystemPromptFor(std::string_view scheme);

// The scheme's variant description of a built-in tool ("Read", "Bash", ...);
// nothing for a tool without a key (the cron tools, Agent, outside tools) or
// without a variant, and the tool then keeps its own description.
std::optional<std::string> ToolDescriptionFor(std::string_view tool_name, std::string_view scheme);

// The Agent tool's description for the scheme; `agent_types` is the list of
// "- name: description" lines, and when empty the list part is left out.
std::string RenderAgentToolFor(std::string_view scheme, std::string_view agent_types);

// ---- Template data ----

struct InstructionEntry {
  std::string path;
  std::string type;  // "Project", "Local" or "User"
  std::string content;
};

struct MemoryDiffEntry {
  std::string path;
  std::string kind;  // "new", "modified" or "removed"
  std::string body;
};

struct SkillEntry {
  std::string name;
  std::string description;
};

struct CrossReviewProject {
  std::string project;
  std::string content;
};

// ---- Permission classifier ----

std::string RenderAutoClassifierZiruvaMD(std::string_view body);
std::string RenderAutoClassifierAgentsMD(std::string_view body);
std::string RenderAutoClassifierAgentsUpdates(std::string_view prefix, std::string_view updates);

// ---- Memory ----

// The "Auto memory" section of the system prompt, with the local time zone and
// today's local date.
std::string RenderMemoryGuide(std::string_view project_memory_path,
                              std::string_view global_memory_path);
// The same with the zone and date given (YYYY-MM-DD).
std::string RenderMemoryGuideAt(std::string_view project_memory_path,
                                std::string_view global_memory_path, std::string_view timezone,
                                std::string_view today);
// The memory reminder; empty when there are no instructions and both memories
// are empty.
std::string RenderMemoryContext(std::span<const InstructionEntry> instructions,
                                std::string_view global, std::string_view project,
                                std::string_view global_dir, std::string_view project_dir,
                                std::string_view today);
std::string RenderMemoryDiff(std::span<const MemoryDiffEntry> entries);
std::string RenderMemoryExtract(int new_message_count);
std::string RenderMemoryReviewInput(std::string_view current_memory, std::string_view logs);
std::string RenderMemoryReviewMerge(std::string_view review_version,
                                    std::string_view agent_version);
std::string RenderMemoryCrossReviewInput(std::string_view current_global,
                                         std::span<const CrossReviewProject> projects);
std::string RenderMemoryCrossReviewMerge(std::string_view review_version,
                                         std::string_view concurrent_version);

// ---- Agent runtime: reminders, interjections, side questions ----

std::string RenderInterjectTextReminder(std::string_view texts);
std::string RenderSideQuestion(std::string_view question);
// Team presence: whether the user works on a development task, given their
// open tasks (a JSON array, or "none") and recent inputs; and, while a task
// is tracked, whether it is done and what it is now.
std::string RenderPresenceCreateOrMatch(std::string_view tasks, std::string_view inputs);
std::string RenderPresenceTrackOrComplete(std::string_view intent, std::string_view inputs);
std::string RenderSkills(std::span<const SkillEntry> skills);
std::string RenderFileChange(std::string_view path, std::string_view body, bool deleted);
std::string RenderTaskStalled(std::string_view task_id, std::string_view tail);
std::string RenderTaskSummary(std::string_view label, std::string_view kind, bool is_agent);
std::string RenderPlanEnter(std::string_view dir, std::string_view last_plan_file);
std::string RenderPlanExit(std::string_view last_plan_file);
std::string RenderPlanPeriodic(std::string_view plan_ref);

// ---- Plan-mode tools ----

std::string RenderPlanExitExecute(std::string_view plan_file, std::string_view plan_content);
std::string RenderPlanExitClear(std::string_view plan_content, std::string_view session_file_path);
std::string RenderPlanRejected(std::string_view notes);

// ---- Compaction ----

std::string RenderSummaryTranscriptHint(std::string_view session_file_path);

// ---- Clock helpers ----

// The abbreviated name of the local time zone now ("UTC", "CET", ...).
std::string CurrentTimezone();

}  // namespace zedod::prompt
