/*
 * Lets a caller schedule, cancel and list cron jobs through JSON input, with the jobs themselves
 * held by the manager in the options. Definition publishes a closed JSON schema, and Execute
 * checks its input before it looks for a manager, makes one manager call and turns the result into
 * a short text. Creating and deleting share their decoders with AutoClassifierInput, so both paths
 * read the input alike. The id in the creation reply or in a list line is what deletion takes.
 */
#include "tool/coretool/cron_tools.h"

#include "base/strconv.h"
#include "base/text.h"
#include "cron/expression.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;

constexpr std::string_view kNoManager = "cron task manager not configured";

struct CreateInput {
  std::string cron;
  std::string prompt;
  // Unset is kept apart from false because Execute treats a missing value as true; a plain bool
  // would turn jobs that omit the field into one-shots.
  std::optional<bool> recurring;
  bool durable = false;
};

// Checks only the JSON shape; whether the cron expression and prompt are usable is left to
// Execute. AutoClassifierInput therefore also accepts input that Execute would reject.
base::Result<CreateInput> DecodeCreate(std::string_view input) {
  auto value = json::Parse(input);
  if (!value) return base::Fail(value.error());
  CreateInput in;
  // A JSON null counts as input with no fields set, so the defaults above are returned without an
  // error.
  if (value->is_null()) return in;
  auto read = json::RecordReader(*value)
                  .Str("cron", in.cron)
                  .Str("prompt", in.prompt)
                  .Member("recurring",
                          [&](const json::Json& v, const std::string& path) -> base::Status {
                            // Read into a local first, so that the optional is set only when the
                            // read succeeds.
                            bool recurring = false;
                            auto st = json::detail::ReadBoolAt(&v, path, recurring);
                            if (st) in.recurring = recurring;
                            return st;
                          })
                  .Bool("durable", in.durable)
                  .Done();
  if (!read) return base::Fail(read.error());
  return in;
}

// Both a JSON null and an empty string come back as an empty id, which Execute turns into "id is
// required".
base::Result<std::string> DecodeDeleteId(std::string_view input) {
  auto value = json::Parse(input);
  if (!value) return base::Fail(value.error());
  std::string id;
  if (value->is_null()) return id;
  auto read = json::RecordReader(*value).Str("id", id).Done();
  if (!read) return base::Fail(read.error());
  return id;
}

// Must be called while the "properties" object is open, since it writes a key and its value into
// the writer's current object.
void BoolProperty(json::Writer& w, std::string_view name, std::string_view description) {
  w.Key(name).BeginObject().Key("type").String("boolean");
  w.Key("description").String(description).EndObject();
}

// A draft 2020-12 object schema closed to other properties.
std::string ObjectSchema(const std::function<void(json::Writer&)>& properties,
                         std::initializer_list<std::string_view> required) {
  json::Writer w;
  w.BeginObject();
  w.Key("$schema").String(kSchemaDraft);
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  // The callback writes into the object just opened and must close whatever it opens itself, or
  // the EndObject below would end the wrong level.
  properties(w);
  w.EndObject();
  // With no required names, as for CronList, the key is left out rather than written as an empty
  // array.
  if (required.size() > 0) {
    w.Key("required").BeginArray();
    for (std::string_view name : required) w.String(name);
    w.EndArray();
  }
  w.Key("additionalProperties").Bool(false);
  w.EndObject();
  return std::move(w).Finish().value_or("");  // fixed texts: cannot fail
}

// Falls back to the raw expression when there is no wording for it, so replies and list lines
// never show a blank schedule.
std::string Describe(std::string_view expression) {
  std::string words = cron::CronToHuman(expression);
  return words.empty() ? std::string(expression) : words;
}

// One CronList line, ending in a line feed.
std::string JobLine(const env::CronTaskRecord& record) {
  std::string prompt = record.prompt;
  // The size is in bytes, not characters: an 80-byte prompt is shown whole, while an 81-byte one
  // is cut to a limit of 79 and gets the ellipsis.
  if (prompt.size() > 80) {
    // Cut on a character boundary: the line must stay valid text.
    prompt = std::string(base::TruncateUTF8(prompt, 79)) + "\xe2\x80\xa6";
  }
  // The bracketed tags appear only for jobs that are not durable or that start a new session; a
  // durable recurring job in the current session shows just "(recurring)".
  return record.id + " \xe2\x80\x94 " + Describe(record.cron) + " " +
         (record.recurring ? "(recurring)" : "(one-shot)") +
         (record.durable ? "" : " [host-scoped]") +
         (record.execution_mode == "spawn_new_session" ? " [new-session]" : "") + ": " + prompt +
         "\n";
}

}  // namespace

CronCreateTool::CronCreateTool(CronToolOptions options) : options_(std::move(options)) {
  // Filled in once here so that Execute can pass the mode on without checking for an empty one.
  if (options_.default_execution_mode.empty()) {
    options_.default_execution_mode = env::kDefaultCronExecutionMode;
  }
}

tool::Definition CronCreateTool::Definition() const {
  // Built on the first call and reused afterwards; the schema does not depend on the options, so
  // all instances can share it.
  static const std::string schema = ObjectSchema(
      [](json::Writer& w) {
        StringProperty(w, "cron",
                       "Standard 5-field cron expression in local time: \"M H DoM Mon DoW\" (e.g. "
                       "\"*/5 * * * *\" = every 5 minutes, \"30 14 28 2 *\" = Feb 28 at 2:30pm "
                       "local once).");
        StringProperty(w, "prompt", "The prompt to enqueue at each fire time.");
        BoolProperty(w, "recurring",
                     "true (default) = fire on every cron match until deleted or expired by host "
                     "policy. false = fire once at the next match, then auto-delete.");
        BoolProperty(w, "durable",
                     "true = ask the host to persist the task across restarts. false (default) = "
                     "host-scoped non-durable scheduling.");
      },
      {"cron", "prompt"});
  return {.name = "CronCreate",
          .description = prompt::Text(prompt::kToolCronCreate),
          .input_schema = {schema},
          .supports_parallel = false};
}

// Every check comes before CreateCronTask, so a rejected input leaves no job behind.
base::Result<ToolResult> CronCreateTool::Execute(const base::Context& ctx, std::string_view input) {
  auto in = DecodeCreate(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (!cron::ParseExpression(in->cron)) {
    return base::Fail(base::Errorf("invalid cron expression {}. Expected 5 fields: M H DoM Mon DoW",
                                   base::Quote(in->cron)));
  }
  // Zero means no run was found. An expression can have five valid fields and still name no date,
  // such as "0 0 30 2 *" for 30 February.
  if (cron::NextCronRunMs(in->cron, cron::NowMs()) == 0) {
    return base::Fail(
        base::Errorf("cron expression {} does not match any calendar date in the next year",
                     base::Quote(in->cron)));
  }
  // Trimming serves only this test; the manager receives the prompt with its whitespace intact.
  if (base::TrimSpace(in->prompt).empty()) return base::Fail(base::Error("prompt is required"));
  if (!options_.manager) return base::Fail(base::Error(std::string(kNoManager)));
  // Persistence needs both the request and a host callback that returns true at this moment.
  // Otherwise the job is still created, but asked for as non-durable, without an error.
  const bool durable = in->durable && options_.durable_enabled && options_.durable_enabled();
  auto record =
      options_.manager->CreateCronTask(ctx, {.cron = in->cron,
                                             .prompt = in->prompt,
                                             .recurring = in->recurring.value_or(true),
                                             .durable = durable,
                                             .execution_mode = options_.default_execution_mode});
  if (!record) return base::Fail(base::Wrap(record.error(), "failed to create scheduled job"));
  // The reply is built from the returned record rather than the request, so it reports the scope
  // and mode the manager actually gave the job.
  const std::string scope = record->durable ? "Host-persisted" : "Host-scoped (not durable)";
  const std::string delivery = record->execution_mode == "spawn_new_session"
                                   ? "It will run in a new session when triggered"
                                   : "It will run in the current host session when triggered";
  if (record->recurring) {
    return TextResult(
        fmt::format("Scheduled recurring job {} ({}). {}. {}. Use CronDelete to cancel.",
                    record->id, Describe(record->cron), scope, delivery));
  }
  return TextResult(
      fmt::format("Scheduled one-shot task {} ({}). {}. {}. It will fire once then auto-delete.",
                  record->id, Describe(record->cron), scope, delivery));
}

base::Result<json::Json> CronCreateTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeCreate(input);
  if (!in) return base::Fail(in.error());
  return json::Json(in->cron + ": " + in->prompt);
}

CronDeleteTool::CronDeleteTool(CronToolOptions options) : options_(std::move(options)) {}

tool::Definition CronDeleteTool::Definition() const {
  static const std::string schema = ObjectSchema(
      [](json::Writer& w) { StringProperty(w, "id", "Job ID returned by CronCreate."); }, {"id"});
  return {.name = "CronDelete",
          .description = prompt::Text(prompt::kToolCronDelete),
          .input_schema = {schema},
          .supports_parallel = false};
}

base::Result<ToolResult> CronDeleteTool::Execute(const base::Context& ctx, std::string_view input) {
  auto id = DecodeDeleteId(input);
  if (!id) return base::Fail(base::Wrap(id.error(), "invalid input"));
  if (id->empty()) return base::Fail(base::Error("id is required"));
  if (!options_.manager) return base::Fail(base::Error(std::string(kNoManager)));
  auto removed = options_.manager->DeleteCronTask(ctx, *id);
  // An error means the deletion itself failed, while a false result means no job had that id; each
  // gets its own message.
  if (!removed) return base::Fail(base::Wrap(removed.error(), "failed to delete scheduled job"));
  if (!*removed) return base::Fail(base::Errorf("no scheduled job with id {}", base::Quote(*id)));
  return TextResult(fmt::format("Cancelled job {}.", *id));
}

base::Result<json::Json> CronDeleteTool::AutoClassifierInput(std::string_view input) const {
  auto id = DecodeDeleteId(input);
  if (!id) return base::Fail(id.error());
  return json::Json(*id);
}

CronListTool::CronListTool(CronToolOptions options) : options_(std::move(options)) {}

tool::Definition CronListTool::Definition() const {
  static const std::string schema = ObjectSchema([](json::Writer&) {}, {});
  return {.name = "CronList",
          .description = prompt::Text(prompt::kToolCronList),
          .input_schema = {schema},
          .supports_parallel = false};
}

// The input is ignored and not even parsed, so malformed JSON does not make listing fail.
base::Result<ToolResult> CronListTool::Execute(const base::Context& ctx, std::string_view) {
  if (!options_.manager) return base::Fail(base::Error(std::string(kNoManager)));
  auto records = options_.manager->ListCronTasks(ctx, {});
  if (!records) return base::Fail(base::Wrap(records.error(), "failed to list scheduled jobs"));
  if (records->empty()) return TextResult("No scheduled jobs.");
  std::string text;
  // Each JobLine ends in a line feed; the loop below strips those at the end so that the text
  // closes on the last job.
  for (const env::CronTaskRecord& record : *records) text += JobLine(record);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return TextResult(std::move(text));
}

}  // namespace zedod::tool::coretool
