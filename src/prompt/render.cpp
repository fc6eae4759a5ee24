// One render function per template, and the start-up check.
#include <fmt/format.h>

#include <ctime>

#include "prompt/machinery.h"
#include "prompt/prompt.h"

namespace zedod::prompt {
namespace {

// Joins the two steps shared by the functions below: find the built-in template by its name, then
// run it with the data. The result is a plain string, so callers get no error value to check. The
// name is an ordinary string, so a misspelled one compiles and only shows when the function runs;
// MustCheckTemplates exists to make that happen at start-up.
std::string Render(std::string_view name, const Value& data) {
  return MustRender(BuiltinTemplate(name), data);
}

// A record with every field a text; most templates take nothing else.
Value Fields(std::string type, std::initializer_list<std::pair<const std::string, Value>> fields) {
  // The type text takes no part in rendering. It appears in execution errors such as "can't
  // evaluate field Foo in type prompt.bodyData". The keys matter: they must match, letter for
  // letter, the names the template writes after the dot, because looking up a field the record
  // lacks is an error, not an empty value.
  return Value::Of(std::move(type), fields);
}

// Formats the local calendar day, not the UTC one. tm_year counts from 1900 and tm_mon from 0, so
// 124, 0 and 5 come out as 2024-01-05. localtime_r fills the caller's own struct, where localtime
// would share one static buffer between threads.
std::string LocalDate(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// Gives the zone abbreviation in force at this moment, such as CET, so it can change with daylight
// saving time. The text is copied because tm_zone points to storage the C library owns. A null
// tm_zone becomes an empty string.
std::string CurrentTimezone() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_zone != nullptr ? std::string(tm.tm_zone) : std::string();
}

// ---- permission classifier ----

std::string RenderAutoClassifierZiruvaMD(std::string_view body) {
  return Render("auto_classifier_ziruva_md", Fields("prompt.bodyData", {{"Body", body}}));
}

// Uses the same record type and field as the function above; only the template differs, so an
// error that names prompt.bodyData doesn't tell which of the two failed, but the template name in
// it does.
std::string RenderAutoClassifierAgentsMD(std::string_view body) {
  return Render("auto_classifier_agents_md", Fields("prompt.bodyData", {{"Body", body}}));
}

std::string RenderAutoClassifierAgentsUpdates(std::string_view prefix, std::string_view updates) {
  return Render("auto_classifier_agents_updates",
                Fields("prompt.agentsUpdatesData", {{"Prefix", prefix}, {"Updates", updates}}));
}

// ---- memory ----

std::string RenderMemoryGuide(std::string_view project_memory_path,
                              std::string_view global_memory_path) {
  // The clock and the zone are read here and nowhere deeper, so RenderMemoryGuideAt depends on its
  // arguments alone. The start-up check calls that one for this reason.
  return RenderMemoryGuideAt(project_memory_path, global_memory_path, CurrentTimezone(),
                             LocalDate(std::time(nullptr)));
}

std::string RenderMemoryGuideAt(std::string_view project_memory_path,
                                std::string_view global_memory_path, std::string_view timezone,
                                std::string_view today) {
  return Render("memory_guide",
                Fields("prompt.memoryGuideData", {{"ProjectMemoryPath", project_memory_path},
                                                  {"GlobalMemoryPath", global_memory_path},
                                                  {"Timezone", timezone},
                                                  {"Today", today}}));
}

std::string RenderMemoryContext(std::span<const InstructionEntry> instructions,
                                std::string_view global, std::string_view project,
                                std::string_view global_dir, std::string_view project_dir,
                                std::string_view today) {
  // With no instructions and no memory text the template isn't run at all and the caller gets an
  // empty string. The two directories and the date don't count as content: passing only those
  // still returns empty.
  if (instructions.empty() && global.empty() && project.empty()) return "";
  Value::List list;
  for (const InstructionEntry& e : instructions) {
    list.push_back(Fields("prompt.InstructionEntry",
                          {{"Path", e.path}, {"Type", e.type}, {"Content", e.content}}));
  }
  // HasMemory is worked out here because the template language has no "or"; eq is its only
  // function. With instructions present but both memory texts empty it is false, and with either
  // text filled it is true.
  return Render(
      "reminder_memory_context",
      Fields("prompt.MemoryContextData", {{"Instructions", std::move(list)},
                                          {"Global", global},
                                          {"Project", project},
                                          {"GlobalDir", global_dir},
                                          {"ProjectDir", project_dir},
                                          {"Today", today},
                                          {"HasMemory", !global.empty() || !project.empty()}}));
}

// An empty span doesn't return early as in RenderMemoryContext: the template still runs, with an
// empty list.
std::string RenderMemoryDiff(std::span<const MemoryDiffEntry> entries) {
  Value::List list;
  for (const MemoryDiffEntry& e : entries) {
    list.push_back(
        Fields("prompt.MemoryDiffEntry", {{"Path", e.path}, {"Kind", e.kind}, {"Body", e.body}}));
  }
  // The list itself is the data, with no record around it. Inside this template the top-level dot
  // is therefore the list, to be ranged over directly, and a field lookup on it would fail.
  return Render("reminder_memory_diff", Value(std::move(list)));
}

// The count goes in as an integer, not as text, so a template condition treats 0 as false. As the
// text "0" it would be true.
std::string RenderMemoryExtract(int new_message_count) {
  return Render("memory_extract",
                Fields("prompt.memoryExtractData", {{"NewMessageCount", new_message_count}}));
}

std::string RenderMemoryReviewInput(std::string_view current_memory, std::string_view logs) {
  return Render("memory_review_input", Fields("prompt.memoryReviewInputData",
                                              {{"CurrentMemory", current_memory}, {"Logs", logs}}));
}

std::string RenderMemoryReviewMerge(std::string_view review_version,
                                    std::string_view agent_version) {
  return Render("memory_review_merge",
                Fields("prompt.memoryReviewMergeData",
                       {{"ReviewVersion", review_version}, {"AgentVersion", agent_version}}));
}

std::string RenderMemoryCrossReviewInput(std::string_view current_global,
                                         std::span<const CrossReviewProject> projects) {
  // The projects become a list of records, in the order given. Inside a range the dot is one such
  // record, so its fields are reached as .Project and .Content, and the outer CurrentGlobal is out
  // of reach there.
  Value::List list;
  for (const CrossReviewProject& p : projects) {
    list.push_back(
        Fields("prompt.CrossReviewProject", {{"Project", p.project}, {"Content", p.content}}));
  }
  return Render("memory_cross_review_input",
                Fields("prompt.crossReviewInputData",
                       {{"CurrentGlobal", current_global}, {"Projects", std::move(list)}}));
}

std::string RenderMemoryCrossReviewMerge(std::string_view review_version,
                                         std::string_view concurrent_version) {
  return Render("memory_cross_review_merge",
                Fields("prompt.crossReviewMergeData", {{"ReviewVersion", review_version},
                                                       {"ConcurrentVersion", concurrent_version}}));
}

// ---- agent runtime ----

std::string RenderInterjectTextReminder(std::string_view texts) {
  return Render("interject_text", Fields("prompt.interjectData", {{"Texts", texts}}));
}

std::string RenderSideQuestion(std::string_view question) {
  return Render("side_question", Fields("prompt.sideQuestionData", {{"Question", question}}));
}

std::string RenderPresenceCreateOrMatch(std::string_view tasks, std::string_view inputs) {
  return Render("presence_create_or_match",
                Fields("prompt.presenceCreateData", {{"Tasks", tasks}, {"Inputs", inputs}}));
}

std::string RenderPresenceTrackOrComplete(std::string_view intent, std::string_view inputs) {
  return Render("presence_track_or_complete",
                Fields("prompt.presenceTrackData", {{"Intent", intent}, {"Inputs", inputs}}));
}

// A skill may have an empty description; the field must still be set, since a lookup of an absent
// field fails. No skills at all gives an empty list, which is false in a condition and sends a
// range to its else branch.
std::string RenderSkills(std::span<const SkillEntry> skills) {
  Value::List list;
  for (const SkillEntry& s : skills) {
    list.push_back(Fields("prompt.SkillEntry", {{"Name", s.name}, {"Description", s.description}}));
  }
  return Render("reminder_skills", Fields("prompt.skillsData", {{"Skills", std::move(list)}}));
}

// Deleted is passed as a bool beside the body, so an empty body and a deleted file stay distinct
// cases for the template.
std::string RenderFileChange(std::string_view path, std::string_view body, bool deleted) {
  return Render(
      "reminder_filechange",
      Fields("prompt.fileChangeData", {{"Path", path}, {"Body", body}, {"Deleted", deleted}}));
}

std::string RenderTaskStalled(std::string_view task_id, std::string_view tail) {
  return Render("reminder_task_stalled",
                Fields("prompt.taskStalledData", {{"TaskID", task_id}, {"Tail", tail}}));
}

std::string RenderTaskSummary(std::string_view label, std::string_view kind, bool is_agent) {
  return Render(
      "reminder_task_summary",
      Fields("prompt.taskSummaryData", {{"Label", label}, {"Kind", kind}, {"IsAgent", is_agent}}));
}

std::string RenderPlanEnter(std::string_view dir, std::string_view last_plan_file) {
  return Render("reminder_plan_enter",
                Fields("prompt.planEnterData", {{"Dir", dir}, {"LastPlanFile", last_plan_file}}));
}

std::string RenderPlanExit(std::string_view last_plan_file) {
  return Render("reminder_plan_exit",
                Fields("prompt.planExitData", {{"LastPlanFile", last_plan_file}}));
}

std::string RenderPlanPeriodic(std::string_view plan_ref) {
  return Render("reminder_plan_periodic",
                Fields("prompt.planPeriodicData", {{"PlanRef", plan_ref}}));
}

// ---- plan-mode tools ----

std::string RenderPlanExitExecute(std::string_view plan_file, std::string_view plan_content) {
  return Render("plan_exit_execute",
                Fields("prompt.planExitExecuteData",
                       {{"PlanFile", plan_file}, {"PlanContent", plan_content}}));
}

std::string RenderPlanExitClear(std::string_view plan_content, std::string_view session_file_path) {
  return Render("plan_exit_clear",
                Fields("prompt.planExitClearData",
                       {{"PlanContent", plan_content}, {"SessionFilePath", session_file_path}}));
}

std::string RenderPlanRejected(std::string_view notes) {
  return Render("plan_rejected", Fields("prompt.planRejectedData", {{"Notes", notes}}));
}

// ---- compaction ----

std::string RenderSummaryTranscriptHint(std::string_view session_file_path) {
  return Render("summary_transcript_hint",
                Fields("prompt.transcriptHintData", {{"SessionFilePath", session_file_path}}));
}

// ---- start-up ----

void MustCheckTemplates() {
  // The function-local static makes the lambda run once, on the first call; other threads that
  // arrive meanwhile wait for it. If it throws, the static stays uninitialised and the next call
  // runs the check again.
  static const bool checked = [] {
    for (std::string_view name : TextNames()) (void)Text(name);
    // Every template through its render function, each branch at least once.
    const InstructionEntry instructions[] = {{"/p/AGENTS.md", "Project", "x"},
                                             {"/p/AGENTS.local.md", "Local", "x"},
                                             {"/h/AGENTS.md", "User", "x"}};
    // One entry for each kind of diff, the removed one with an empty body.
    const MemoryDiffEntry diffs[] = {
        {"a", "new", "x"}, {"b", "modified", "x"}, {"c", "removed", ""}};
    // One skill with a description and one without, so both cases are rendered within one list.
    const SkillEntry skills[] = {{"a", "x"}, {"b", ""}};
    const CrossReviewProject projects[] = {{"p", "x"}};
    // Two passes: the first uses empty texts, empty lists, zero and false, the second filled ones,
    // so conditions on them go both ways. Rendering is needed because parsing doesn't check field
    // names; a wrong one fails only when its branch is executed.
    for (bool on : {false, true}) {
      // RenderMemoryContext is the exception to the shared text. In the first pass its project
      // text is "x", since all-empty input would return before the template runs; in the second it
      // is empty while the global text is "x".
      std::string_view s = on ? "x" : "";
      (void)RenderAutoClassifierZiruvaMD(s);
      (void)RenderAutoClassifierAgentsMD(s);
      (void)RenderAutoClassifierAgentsUpdates(s, s);
      (void)RenderMemoryGuideAt(s, s, s, s);
      (void)RenderMemoryContext(on ? instructions : std::span<const InstructionEntry>{}, s,
                                on ? "" : "x", s, s, s);
      (void)RenderMemoryDiff(on ? diffs : std::span<const MemoryDiffEntry>{});
      (void)RenderMemoryExtract(on ? 7 : 0);
      (void)RenderMemoryReviewInput(s, s);
      (void)RenderMemoryReviewMerge(s, s);
      (void)RenderMemoryCrossReviewInput(s, on ? projects : std::span<const CrossReviewProject>{});
      (void)RenderMemoryCrossReviewMerge(s, s);
      (void)RenderInterjectTextReminder(s);
      (void)RenderSideQuestion(s);
      (void)RenderPresenceCreateOrMatch(s, s);
      (void)RenderPresenceTrackOrComplete(s, s);
      (void)RenderSkills(on ? skills : std::span<const SkillEntry>{});
      (void)RenderFileChange(s, s, on);
      (void)RenderTaskStalled(s, s);
      // Kind is plain text, so the two passes alone can't cover its values. A kind that gets its
      // own branch in the template has to be added here, or that branch isn't rendered at
      // start-up.
      for (std::string_view kind :
           {"task_completed", "task_failed", "task_timeout", "task_stopped", "task_stalled"}) {
        (void)RenderTaskSummary(s, kind, on);
      }
      (void)RenderPlanEnter(s, s);
      (void)RenderPlanExit(s);
      (void)RenderPlanPeriodic(s);
      (void)RenderPlanExitExecute(s, s);
      (void)RenderPlanExitClear(s, s);
      (void)RenderPlanRejected(s);
      (void)RenderSummaryTranscriptHint(s);
      (void)RenderAgentToolFor("", s);
    }
    // Loops over the schemes that exist rather than a fixed list, so a new one is covered without
    // a change here. Each is rendered with empty text and with one sample line.
    for (const auto& [scheme, templates] : BuiltinVariants().templates) {
      (void)RenderAgentToolFor(scheme, "");
      (void)RenderAgentToolFor(scheme, "- x: y");
    }
    // The value carries no result; it only gives the static something to hold.
    return true;
  }();
  (void)checked;
}

}  // namespace zedod::prompt
