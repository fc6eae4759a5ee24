/*
 * Four tools over one task store, each built the same way: decode the JSON input, check the
 * required fields, call the store and put the outcome into text. The Decode functions are shared
 * by Execute and AutoClassifierInput, so both read the input alike. TaskCreate and TaskUpdate also
 * send a TaskStatusUpdate to the callback, always after the store has accepted the change. Since
 * the store holds background tasks as well, a task's kind is checked before it is shown or
 * changed.
 */
#include "tool/coretool/task_tools.h"

#include "base/strconv.h"
#include "base/text.h"
#include "base/time.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;
using json::Json;

// Wall-clock milliseconds, so a later stamp can be smaller than an earlier one if the system clock
// is set back.
int64_t TaskNowMs() { return base::UnixMilli(std::chrono::system_clock::now()); }

struct TaskCreateInput {
  std::string subject;
  std::string description;
  std::string active_form;
};

// An empty text or list means "not given", and TaskUpdateTool::Execute then leaves the stored
// value alone. It follows that this tool cannot clear a subject, description, active form or
// owner.
struct TaskUpdateInput {
  std::string task_id;
  std::string subject;
  std::string description;
  std::string active_form;
  std::string status;
  std::vector<std::string> add_blocks;
  std::vector<std::string> add_blocked_by;
  std::string owner;
  std::optional<json::Json> metadata;  // an object; keys set to null are removed
};

// Fails on malformed input or a wrong type, such as a number for "subject". Missing fields are
// left empty for Execute to report by name.
base::Result<TaskCreateInput> DecodeTaskCreate(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  TaskCreateInput in;
  auto st = json::RecordReader(*value)
                .Str("subject", in.subject)
                .Str("description", in.description)
                .Str("activeForm", in.active_form)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// A missing id comes back as an empty string, not as an error; TaskGetTool::Execute makes that
// check.
base::Result<std::string> DecodeTaskID(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  std::string id;
  if (auto st = json::RecordReader(*value).Str("taskId", id).Done(); !st) {
    return base::Fail(st.error());
  }
  return id;
}

// The whole input is read before Execute touches the store, so a wrong type in a late field, such
// as a text for "addBlocks", changes nothing.
base::Result<TaskUpdateInput> DecodeTaskUpdate(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  TaskUpdateInput in;
  auto st = json::RecordReader(*value)
                .Str("taskId", in.task_id)
                .Str("subject", in.subject)
                .Str("description", in.description)
                .Str("activeForm", in.active_form)
                .Str("status", in.status)
                .StrList("addBlocks", in.add_blocks)
                .StrList("addBlockedBy", in.add_blocked_by)
                .Str("owner", in.owner)
                .Member("metadata",
                        [&](const Json& v, const std::string& path) -> base::Status {
                          // Only the outer value must be an object; its members may be of any
                          // type, since null has a meaning of its own in the merge. The doubled
                          // braces in the message are fmt's escape and print as one pair.
                          if (!v.is_object()) {
                            return base::Fail(
                                base::Errorf("json: cannot unmarshal {} into field \"{}\" of type "
                                             "map[string]interface {{}}",
                                             v.type_name(), path));
                          }
                          in.metadata = v;
                          return base::Ok();
                        })
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

Json StringProp(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

// Extra properties are ruled out in every schema built here. "required" is left out altogether
// when the list is empty, as for TaskList, instead of being written as an empty array.
std::string ObjectSchemaText(Json properties, std::initializer_list<std::string_view> required) {
  Json schema = {{"$schema", kSchemaDraft},
                 {"type", "object"},
                 {"additionalProperties", false},
                 {"properties", std::move(properties)}};
  if (required.size() > 0) {
    Json list = Json::array();
    for (std::string_view name : required) list.push_back(name);
    schema["required"] = std::move(list);
  }
  return json::Write(schema).value_or("");  // fixed texts: cannot fail
}

constexpr std::string_view kActiveFormText =
    "Present continuous form shown in spinner when in_progress (e.g., \"Running tests\")";

// The separator depends on `out` being non-empty, so an empty first part would get none after it.
// The callers here pass no empty parts.
std::string JoinWith(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The callback is optional, and calling an empty std::function would throw.
void Notify(const TaskStatusCallback& on_status, TaskStatusUpdate update) {
  if (on_status) on_status(update);
}

}  // namespace

// Copies the fields, so the update stays valid after the task is changed or deleted. TaskUpdate
// relies on this when it reports a deletion from the copy read beforehand.
TaskStatusUpdate StatusUpdateOf(const env::Task& task) {
  return {.task_id = task.id,
          .kind = task.kind,
          .status = task.status,
          .subject = task.subject,
          .active_form = task.active_form,
          .blocked_by = task.blocked_by};
}

std::string FormatTaskRefs(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += "#" + id;
  }
  return out;
}

// The first three lines are written even when their value is empty; the rest appear only when
// there is something to show. Blockers are listed just as the given task holds them, with no look
// at their status.
std::string FormatTask(const env::Task& task) {
  std::string out = fmt::format("Task #{}: {}\nStatus: {}\nDescription: {}\n", task.id,
                                task.subject, task.status, task.description);
  if (!task.owner.empty()) out += fmt::format("Owner: {}\n", task.owner);
  if (!task.active_form.empty()) out += fmt::format("Active form: {}\n", task.active_form);
  if (!task.blocks.empty()) out += fmt::format("Blocks: {}\n", FormatTaskRefs(task.blocks));
  if (!task.blocked_by.empty()) {
    out += fmt::format("Blocked by: {}\n", FormatTaskRefs(task.blocked_by));
  }
  return out;
}

// --- TaskCreate ---

tool::Definition TaskCreateTool::Definition() const {
  // A function-local static: the schema text is built on the first call and copied into each
  // definition after that.
  static const std::string schema = ObjectSchemaText(
      {{"subject", StringProp("A brief title for the task")},
       {"description", StringProp("A detailed description of what needs to be done")},
       {"activeForm", StringProp(kActiveFormText)}},
      {"subject", "description"});
  return {.name = "TaskCreate",
          .description = prompt::Text(prompt::kToolTaskCreate),
          .input_schema = {schema},
          .supports_parallel = false};
}

base::Result<ToolResult> TaskCreateTool::Execute(const base::Context&, std::string_view input) {
  auto in = DecodeTaskCreate(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  // Only an empty text is refused. A subject of three spaces passes and is stored untrimmed.
  if (in->subject.empty()) return base::Fail(base::Error("subject is required"));
  if (in->description.empty()) return base::Fail(base::Error("description is required"));
  // Read once, so that a new task has equal created and updated times.
  const int64_t now = TaskNowMs();
  // No id is given: the store assigns it, which is why the callback and the result text below read
  // from `created` and not from the input.
  auto created = store_->Create({.kind = std::string(env::kTaskKindPlanning),
                                 .subject = in->subject,
                                 .description = in->description,
                                 .status = std::string(env::kTaskPending),
                                 .active_form = in->active_form,
                                 .created_at = now,
                                 .updated_at = now});
  if (!created) return base::Fail(base::Wrap(created.error(), "failed to create task"));
  Notify(on_status_, StatusUpdateOf(*created));
  return TextResult(
      fmt::format("Task #{} created successfully: {}", created->id, created->subject));
}

// Does not apply Execute's checks, so a missing or blank subject gives an empty string here, not
// an error.
base::Result<Json> TaskCreateTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeTaskCreate(input);
  if (!in) return base::Fail(in.error());
  return Json(std::string(base::TrimSpace(in->subject)));
}

// --- TaskGet ---

tool::Definition TaskGetTool::Definition() const {
  static const std::string schema =
      ObjectSchemaText({{"taskId", StringProp("The ID of the task to retrieve")}}, {"taskId"});
  return {.name = "TaskGet",
          .description = prompt::Text(prompt::kToolTaskGet),
          .input_schema = {schema},
          .supports_parallel = false};
}

base::Result<ToolResult> TaskGetTool::Execute(const base::Context&, std::string_view input) {
  auto id = DecodeTaskID(input);
  if (!id) return base::Fail(base::Wrap(id.error(), "invalid input"));
  if (id->empty()) return base::Fail(base::Error("taskId is required"));
  auto task = store_->Get(*id);
  // Every failure of Get is reported with this one text; the store's own error is dropped.
  // TaskUpdate, by contrast, wraps that error.
  if (!task) return base::Fail(base::Error("Task not found"));
  // The id alone does not tell the kind, so the task has to be fetched first. The message names
  // the id twice, the second time quoted, ready to be used as the argument of the other tool.
  if (task->kind != env::kTaskKindPlanning) {
    return base::Fail(base::Errorf(
        "task {} is not a planning task; use BackgroundTaskOutput with task_id={} for background "
        "tasks",
        *id, base::Quote(*id)));
  }
  return TextResult(FormatTask(*task));
}

base::Result<Json> TaskGetTool::AutoClassifierInput(std::string_view input) const {
  auto id = DecodeTaskID(input);
  if (!id) return base::Fail(id.error());
  return Json(std::string(base::TrimSpace(*id)));
}

// --- TaskUpdate ---

tool::Definition TaskUpdateTool::Definition() const {
  // "deleted" stands apart from the three listed statuses because it is a command: Execute removes
  // the task on it and never stores it as a status.
  static const std::string schema = ObjectSchemaText(
      {{"taskId", StringProp("The ID of the task to update")},
       {"subject", StringProp("New subject for the task")},
       {"description", StringProp("New description for the task")},
       {"activeForm", StringProp(kActiveFormText)},
       {"status",
        {{"anyOf", Json::array({{{"type", "string"},
                                 {"enum", Json::array({"pending", "in_progress", "completed"})}},
                                {{"type", "string"}, {"const", "deleted"}}})},
         {"description", "New status for the task"}}},
       {"addBlocks",
        {{"type", "array"},
         {"items", {{"type", "string"}}},
         {"description", "Task IDs that this task blocks"}}},
       {"addBlockedBy",
        {{"type", "array"},
         {"items", {{"type", "string"}}},
         {"description", "Task IDs that block this task"}}},
       {"owner", StringProp("New owner for the task")},
       {"metadata",
        {{"type", "object"},
         {"propertyNames", {{"type", "string"}}},
         {"additionalProperties", Json::object()},
         {"description",
          "Metadata keys to merge into the task. Set a key to null to delete it."}}}},
      {"taskId"});
  return {.name = "TaskUpdate",
          .description = prompt::Text(prompt::kToolTaskUpdate),
          .input_schema = {schema},
          .supports_parallel = false};
}

// Works in a fixed order: check the kind, handle deletion, add the links, read the task again,
// merge the fields, write, then notify. Each error returns at once, so the callback hears only of
// changes the store has accepted.
base::Result<ToolResult> TaskUpdateTool::Execute(const base::Context&, std::string_view input) {
  auto in = DecodeTaskUpdate(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  // A reference into `in`, which lives until the end of the function. The lambda below captures it
  // by reference too.
  const std::string& id = in->task_id;
  if (id.empty()) return base::Fail(base::Error("taskId is required"));
  auto not_planning = [&] {
    return base::Fail(base::Errorf(
        "background task {} is managed by BackgroundTaskOutput and BackgroundTaskStop", id));
  };
  auto before = store_->Get(id);
  // This first read lets a background task be refused before anything is written. It also keeps
  // the kind and subject for the deletion report, as they can no longer be read once the task is
  // gone.
  if (!before) return base::Fail(base::Wrap(before.error(), "task not found"));
  if (before->kind != env::kTaskKindPlanning) return not_planning();

  // Deletion wins over everything else in the input: a subject or link sent along with it is
  // ignored.
  if (in->status == env::kTaskDeleted) {
    if (auto st = store_->Delete(id); !st)
      return base::Fail(base::Wrap(st.error(), "task not found"));
    // The copy still carries the status from before the deletion, so it has to be overwritten.
    TaskStatusUpdate update = StatusUpdateOf(*before);
    update.task_id = id;
    update.status = std::string(env::kTaskDeleted);
    Notify(on_status_, std::move(update));
    return TextResult(fmt::format("Updated task #{} deleted", id));
  }
  // Links go through store calls of their own because they concern two tasks: after task 1 adds 2
  // to its blocks, task 2 lists 1 among its blockers.
  if (!in->add_blocks.empty()) {
    if (auto st = store_->AddBlocks(id, in->add_blocks); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to add blocks"));
    }
  }
  if (!in->add_blocked_by.empty()) {
    if (auto st = store_->AddBlockedBy(id, in->add_blocked_by); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to add blockedBy"));
    }
  }
  // Read again after the links were added. `before` predates them, and writing that copy back
  // would put the old link lists into the update.
  auto task = store_->Get(id);
  if (!task) return base::Fail(base::Wrap(task.error(), "task not found"));
  // The kind is tested on the fresh copy too, since this is the one that gets written.
  if (task->kind != env::kTaskKindPlanning) return not_planning();

  if (!in->subject.empty()) task->subject = in->subject;
  if (!in->description.empty()) task->description = in->description;
  if (!in->active_form.empty()) task->active_form = in->active_form;
  if (!in->status.empty()) task->status = in->status;
  if (!in->owner.empty()) task->owner = in->owner;
  // Merges at the top level only. With {"a":1,"b":{"c":[true]}} stored, {"a":null,"b":2} removes
  // "a" and replaces the whole of "b", leaving {"b":2}. Keys that are not mentioned stay.
  if (in->metadata) {
    for (const auto& [key, value] : in->metadata->items()) {
      if (value.is_null()) {
        task->metadata.erase(key);
      } else {
        task->metadata.insert_or_assign(key, value);
      }
    }
  }
  // Stamped on every update, even when the input holds nothing but the id.
  task->updated_at = TaskNowMs();
  if (auto st = store_->Update(id, *task); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to update task"));
  }
  // Only a status or a new blocker counts as news for the callback. Changing the subject or owner,
  // or adding to the tasks this one blocks, sends nothing by itself.
  if (!in->status.empty() || !in->add_blocked_by.empty()) {
    TaskStatusUpdate update = StatusUpdateOf(*task);
    update.task_id = id;
    Notify(on_status_, std::move(update));
  }

  std::vector<std::string> lines;
  // One line for each of these three kinds of change, in this order whatever the order of the
  // input. Other fields get no line when one of these is present.
  if (!in->status.empty()) lines.push_back(fmt::format("Updated task #{} status", id));
  if (!in->add_blocked_by.empty()) lines.push_back(fmt::format("Updated task #{} blockedBy", id));
  if (!in->add_blocks.empty()) lines.push_back(fmt::format("Updated task #{} blocks", id));
  // Reached when only other fields, or none, were given. The subject comes from the merged task,
  // so a new one shows at once.
  if (lines.empty()) return TextResult(fmt::format("Updated task #{}: {}", id, task->subject));
  return TextResult(JoinWith(lines, "\n"));
}

base::Result<Json> TaskUpdateTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeTaskUpdate(input);
  if (!in) return base::Fail(in.error());
  std::vector<std::string> parts;
  // Blank values are skipped after trimming, so a subject of one space adds no "subject=" part.
  auto add = [&](std::string_view name, std::string_view value) {
    const std::string_view trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) parts.push_back(fmt::format("{}={}", name, trimmed));
  };
  // The order of these calls is the order in the text, whatever the order of the input's keys.
  add("taskId", in->task_id);
  add("status", in->status);
  add("subject", in->subject);
  return Json(JoinWith(parts, " "));
}

// --- TaskList ---

tool::Definition TaskListTool::Definition() const {
  static const std::string schema = ObjectSchemaText(Json::object(), {});
  return {.name = "TaskList",
          .description = prompt::Text(prompt::kToolTaskList),
          .input_schema = {schema},
          .supports_parallel = false};
}

// The input is not decoded at all, so even text that is not JSON lists the tasks.
base::Result<ToolResult> TaskListTool::Execute(const base::Context&, std::string_view) {
  auto tasks = store_->List();
  if (!tasks) return base::Fail(base::Wrap(tasks.error(), "failed to list tasks"));
  std::string out;
  for (const env::Task& task : *tasks) {
    // Background tasks share the store but are not part of the to-do list.
    if (task.kind != env::kTaskKindPlanning) continue;
    out += fmt::format("#{} [{}] {}", task.id, task.status, task.subject);
    if (!task.owner.empty()) out += fmt::format(" [owner: {}]", task.owner);
    // Printed as List returned it. The store's List can hold fewer blockers than Get, as completed
    // ones are left out there, so this line and TaskGet's may differ.
    if (!task.blocked_by.empty())
      out += fmt::format(" [blocked by {}]", FormatTaskRefs(task.blocked_by));
    out += "\n";
  }
  // Tests the text and not the task count, so a store with nothing but background tasks reads as
  // empty too.
  if (out.empty()) return TextResult("No tasks found");
  return TextResult(std::move(out));
}

}  // namespace zedod::tool::coretool
