// Sub-agents (see subagent_runner.h): definition lookup, the child agent,
// foreground runs, background launches and runs, and their task records.
#include "agent/subagent_runner.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "agent/file_changes.h"
#include "agent/suggestion.h"
#include "agent/task_delivery.h"
#include "agent/trace_content.h"
#include "base/crypto.h"
#include "base/text.h"
#include "checkpoint/tracker.h"
#include "hook/frontmatter.h"
#include "otelutil/trace.h"
#include "permission/engine.h"
#include "permission/permission.h"
#include "prompt/prompt.h"
#include "provider/model_config.h"
#include "tool/coretool/bash_tool.h"
#include "tool/coretool/edit_tool.h"
#include "tool/coretool/file_time.h"
#include "tool/coretool/skill_tool.h"
#include "tool/coretool/write_tool.h"

namespace zedod::agent {

namespace {

namespace ct = tool::coretool;
namespace trace = platform::trace;

// Runs sub-agents: child agents that work on one prompt apart from the parent's conversation and
// hand back their final text. A request is resolved to a definition, then either run at once or
// recorded as a task and given to the launcher, with RunBackground doing the later run.
// Foreground, background and forked-skill runs meet in Invoke, which builds the child, forwards
// its events under the agent's id and measures the run. Parent and child share the session id,
// launcher, clock and checkpoint tracker. The task record ties a launch to its run, so it must
// exist before the launch.
constexpr std::string_view kSubAgentTracer = "zedod_agent_sdk";

// The tools a child registers afresh; everything else the agent's
// construction adds is removed again.
const std::set<std::string, std::less<>>& ChildBuiltinTools() {
  // Built once, on first use, also when several threads ask at the same time. A tool whose name is
  // absent here is removed in BuildChild even when a definition allows it, unless the front end's
  // configuration adds it back.
  static const std::set<std::string, std::less<>> names{
      "Read", "Glob", "Grep", "Write", "Edit", "Bash", "WebFetch", "WebSearch"};
  return names;
}

// Wall-clock time for the stamps in task records; Invoke measures durations with the steady clock
// instead, since wall time can jump.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 18 lowercase hexadecimal digits from 9 random bytes.
base::Result<std::string> NewSubAgentID() { return base::RandomHex(9); }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

provider::MetricTags SubAgentMetricTags(const subagent::AgentDefinition* def,
                                        const std::string& model, std::string_view variant) {
  // Names that are not built in and models without a table entry are reported as "custom", which
  // keeps the number of distinct tag values bounded and user-chosen names out of the metrics. A
  // user's own definition on a listed model gives builtin=false, subagent_name=custom and the
  // model's real name; an empty model gives "unknown".
  const bool builtin = def != nullptr && def->source == subagent::kSourceBuiltin;
  std::string model_tag = model.empty()                                ? "unknown"
                          : provider::GetModelConfig(model) != nullptr ? model
                                                                       : "custom";
  return {{"builtin", builtin ? "true" : "false"},
          {"subagent_name", builtin && !def->name.empty() ? def->name : "custom"},
          {"model", std::move(model_tag)},
          {"variant", std::string(variant)}};
}

bool IsSubAgentCancelled(const base::Context& ctx, const base::Error& err) {
  // The context is asked first: once it has ended, whatever error the child returned counts as a
  // stop and not a failure. The two error tests cover a cancellation reported while this context
  // is still live; they must see through the wrapping that Invoke adds.
  return ctx.Done() || base::Is(err, kErrCancelledByUser) || base::Is(err, base::kCanceled);
}

std::string StoppedOutput(std::string_view result) {
  std::string_view trimmed = base::TrimSpace(result);
  if (trimmed.empty()) return "Background agent task was stopped.\n";
  return "Background agent task was stopped.\n\nPartial result:\n" + std::string(trimmed) + "\n";
}

std::string FailedOutput(const base::Error& err, std::string_view result) {
  std::string out = fmt::format("Background agent task failed: {}\n", err.What());
  std::string_view trimmed = base::TrimSpace(result);
  if (!trimmed.empty()) out += "\nPartial result:\n" + std::string(trimmed) + "\n";
  return out;
}

std::string LaunchResult(std::string_view task_id, std::string_view output_path) {
  // Text for the parent's model, not for the user. The output file is mentioned only when the
  // store has a path for it.
  std::string out = fmt::format(
      "Async agent launched successfully.\nagentId: {}\nThe agent is working in the background. "
      "You will be notified automatically when it completes.\nDo not duplicate this agent's work "
      "- avoid working with the same files or topics it is using. Work on non-overlapping tasks, "
      "or briefly tell the user what you launched and end your response.",
      task_id);
  if (!output_path.empty()) {
    out += fmt::format(
        "\noutput_file: {}\nIf asked, you can check progress before completion by using Read or "
        "Bash tail on the output file.",
        output_path);
  }
  return out;
}

// Records a background child's activity on its task while it runs.
void RecordActivity(env::TaskStore* store, std::string_view task_id, const std::string& summary) {
  // Events without a summary, text deltas among them, end here and cost no store access.
  if (store == nullptr || base::TrimSpace(summary).empty()) return;
  const int64_t now = NowMs();
  (void)env::ModifyTask(*store, task_id, [&](env::Task& t) {
    // The status is tested inside the update, so an event arriving after the task has ended cannot
    // make it look active again. Returning false leaves the record as it is.
    if (t.status != env::kTaskInProgress) return false;
    t.updated_at = now;
    t.metadata[std::string(env::kMetaLastActivityAt)] = base::json::Json(now);
    t.metadata[std::string(env::kMetaLastActivitySummary)] = base::json::Json(summary);
    t.metadata[std::string(env::kMetaIdleDetected)] = base::json::Json(false);
    return true;
  });
}

}  // namespace

base::Result<ReminderResult> ReadOnlyReminderProvider::Provide(int, const ReminderContext&) {
  return ReminderResult{prompt::Text(prompt::kReminderReadOnly), ""};
}

// The pointer leads into definitions and lives only as long as this configuration, so callers keep
// the shared pointer to it for the whole run. Of two definitions with one name the first is found;
// the match is exact.
const subagent::AgentDefinition* SubAgentConfig::Find(std::string_view name) const {
  for (const auto& d : definitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::vector<std::string> SubAgentConfig::Names() const {
  std::vector<std::string> names;
  names.reserve(definitions.size());
  for (const auto& d : definitions) names.push_back(d.name);
  return names;
}

// Resolves in two steps, alias first and then the model the entry routes to. The route is followed
// once, and a name without an entry is returned as the alias step left it, so a model the table
// does not list can still be used.
std::string ResolveSubAgentModel(std::string_view name) {
  std::string resolved = provider::ResolveAlias(name).first;
  if (const provider::ModelConfig* entry = provider::GetModelConfig(resolved);
      entry != nullptr && !entry->routes_to.empty()) {
    return entry->routes_to;
  }
  return resolved;
}

// Looks for the last assistant message that has a text block, so a child that ends on tool calls
// is answered with what it said before them. Text blocks of that message are joined by newlines.
// With no text block anywhere a sentence stands in, so the parent's model still learns that the
// child has finished.
std::string ExtractSubAgentResult(const std::vector<message::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != message::kRoleAssistant) continue;
    std::string text;
    bool found = false;
    for (const auto& b : it->content) {
      const auto* t = std::get_if<message::TextBlock>(&b);
      if (t == nullptr) continue;
      if (found) text += "\n";
      text += t->text;
      found = true;
    }
    if (found) return text;
  }
  return fmt::format("Sub-agent completed but produced no text output. ({} messages in history)",
                     messages.size());
}

// An empty return tells RecordActivity to write nothing. That holds for content deltas, so a long
// text reply costs one write at its start and not one per piece; a tool start named Grep gives
// "Using Grep."
std::string BackgroundAgentActivitySummary(const event::Event& e) {
  if (const auto* start = std::get_if<event::ToolCallStartEvent>(&e)) {
    return start->tool_call_name.empty() ? "Started tool call."
                                         : fmt::format("Using {}.", start->tool_call_name);
  }
  if (std::holds_alternative<event::APIRetryEvent>(e)) return "Retrying model request.";
  if (std::holds_alternative<event::TextMessageStartEvent>(e)) return "Writing response.";
  if (std::holds_alternative<event::ToolCallResultEvent>(e)) return "Received tool result.";
  if (std::holds_alternative<event::ToolCallOutputEvent>(e)) return "Streaming tool output.";
  if (const auto* status = std::get_if<event::TaskStatusEvent>(&e)) {
    return status->subject.empty()
               ? "Updated task status."
               : fmt::format("Updated task {}.", QuoteSummarySubject(status->subject));
  }
  return "";
}

// The short description becomes the subject, with a fixed text when it is blank, while the task's
// own description field takes the full prompt. The untrimmed short description is kept under
// agent_description. The finish and notification stamps start as null; the code that ends the task
// fills in finished_at.
env::Task NewBackgroundAgentTask(std::string id, std::string definition_name,
                                 std::string description, std::string prompt, std::string model,
                                 std::string tool_use_id, int64_t now_ms) {
  using base::json::Json;
  std::string subject(base::TrimSpace(description));
  if (subject.empty()) subject = "Run background agent";
  env::Task t;
  t.id = std::move(id);
  t.kind = std::string(env::kTaskKindBackgroundAgent);
  t.subject = subject;
  t.description = std::move(prompt);
  t.status = std::string(env::kTaskInProgress);
  t.active_form = std::move(subject);
  t.metadata = {
      {"finished_at", Json(nullptr)},
      {"notified_at", Json(nullptr)},
      {"notification_queued_at", Json(nullptr)},
      {"agent_name", Json(std::move(definition_name))},
      {"agent_description", Json(std::move(description))},
      {"model", Json(std::move(model))},
      {"started_at", Json(now_ms)},
      {"error", Json("")},
      {"last_activity_at", Json(now_ms)},
      {"last_activity_summary", Json("Started background agent.")},
      {"idle_detected", Json(false)},
      {"notified", Json(false)},
      {"tool_use_id", Json(std::move(tool_use_id))},
  };
  t.created_at = now_ms;
  t.updated_at = now_ms;
  return t;
}

// --- Lookup ---

base::Result<SubAgentRunner::Resolved> SubAgentRunner::Resolve(const Agent& parent,
                                                               std::string_view name) {
  // The definition found below points into this configuration, so the shared pointer is returned
  // with it in Resolved; a caller that holds on to the result keeps the definition alive.
  std::shared_ptr<const SubAgentConfig> cfg = parent.SubAgents();
  if (cfg == nullptr) return base::Fail(base::Error("sub-agent not configured"));
  if (!name.empty()) {
    const subagent::AgentDefinition* def = cfg->Find(name);
    if (def == nullptr) {
      return base::Fail(base::Errorf("agent {} not found. Available types: {}",
                                     QuoteSummarySubject(name), JoinNames(cfg->Names())));
    }
    return Resolved{def, std::string(name), std::move(cfg)};
  }
  // An empty name picks the definition only when there is exactly one. With none or several def
  // stays null, and BuildChild then falls back to the parent's model, system prompt and limits.
  // The name is "default" in each of these cases.
  const subagent::AgentDefinition* only =
      cfg->definitions.size() == 1 ? &cfg->definitions.front() : nullptr;
  return Resolved{only, "default", std::move(cfg)};
}

// --- The child ---

std::unique_ptr<Agent> SubAgentRunner::BuildChild(Agent& parent,
                                                  const subagent::AgentDefinition* def,
                                                  bool headless, event::EventSink emit) {
  // One snapshot supplies the model, prompt, token limit and effort that the definition leaves
  // open, so they belong together even if the parent's settings change meanwhile.
  Agent::ModelSettings settings = parent.ModelSettingsSnapshot();
  Config c;
  c.llm_router = parent.llm_router_;
  if (parent.file_system_ || parent.shell_) {
    c.environment = env::NewEnvironment(parent.file_system_, parent.shell_);
  }
  c.session_id = parent.agent_ctx_.session_id;
  c.background_launcher = parent.background_launcher_;
  c.web_searcher = parent.web_searcher_;
  c.tool_result_store = parent.tool_result_store_;
  c.bash_max_output_length = parent.bash_max_output_length_;
  c.on_metric = parent.on_metric_;
  c.emit = std::move(emit);
  // Glob, Grep and Bash of a child work in the parent's folder.
  c.cwd = parent.cwd_;
  c.clock = parent.clock_;
  c.sleep = parent.sleep_;
  c.jitter = parent.jitter_;
  c.reminders = std::make_shared<NopReminderCollector>();  // replaced below

  // A fallback chain wins over a single model, and its first entry becomes the model in use. Each
  // entry is resolved separately, since an alias may stand at any place in the chain.
  if (def != nullptr && !def->model_fallback_chain.empty()) {
    for (const auto& m : def->model_fallback_chain) {
      c.model_fallback_chain.push_back(ResolveSubAgentModel(m));
    }
    c.model = c.model_fallback_chain.front();
  } else if (def != nullptr && !def->model.empty()) {
    c.model = ResolveSubAgentModel(def->model);
  } else {
    c.model = settings.model;
  }
  if (def != nullptr && !def->system_prompt.empty()) {
    std::vector<provider::SystemBlock> blocks{{def->system_prompt, /*cache=*/true}};
    // Both builders ignore their argument and hold their own copy of the blocks, so the prompt
    // stays the same if the child changes model or the parent's prompt is changed later.
    c.system_builder = [blocks](std::string_view) { return blocks; };
  } else {
    c.system_builder = [blocks = settings.system](std::string_view) { return blocks; };
  }
  c.max_tokens = def != nullptr && def->max_tokens > 0 ? def->max_tokens : settings.max_tokens;
  c.thinking_effort = def != nullptr && !def->thinking_effort.empty() ? def->thinking_effort
                                                                       : settings.thinking_effort;

  // Permissions: a child engine of the parent's, in the definition's mode;
  // a background child refuses what it would have to ask.
  if (auto engine = std::dynamic_pointer_cast<permission::Engine>(parent.perm_engine_)) {
    c.perm_engine =
        engine->CreateChildEngine(def != nullptr ? def->permission_mode : "", headless);
  } else {
    c.perm_engine = parent.perm_engine_;
  }

  // Hooks: only the definition's own, under the child's scope.
  std::optional<hook::HookMap> stamped;
  // The definition's hooks run with the executor and trust setting of the parent's engine, so they
  // need one; without it, or when they do not compile, the child gets none.
  if (def != nullptr && def->hooks && parent.hook_engine_) {
    if (auto compiled = hook::CompileFrontmatterHooks(*def->hooks)) {
      stamped = StampHookSource(&*compiled, def->source, def->plugin_id);
    }
  }
  if (stamped) {
    const HookEngineConfig& hc = parent.hook_engine_->EngineConfig();
    c.hook_executor = hc.executor;
    c.hook_trust = hc.trust;
    c.transcript_bridge = hc.transcript_bridge;
    c.session_file_path = parent.hook_engine_->SessionFilePath();
    c.host_version = hc.host_version;
  }

  std::unique_ptr<Agent> child = New(std::move(c));
  Agent& a = *child;
  if (stamped && a.hook_engine_) {
    a.hook_engine_->AddScopedHooks("subagent:" + def->name, hook::Settings{std::move(*stamped)});
  }

  // Tools: the built-ins registered afresh (no task store), the config's
  // extra tools, then the definition's filters.
  std::erase_if(a.tools_, [](const auto& kv) { return !ChildBuiltinTools().contains(kv.first); });
  a.file_content_store_.reset();
  if (a.file_system_) {
    // The parent's tracker records what a child writes, so a rewind of the
    // parent's prompt undoes it; the child takes no snapshots of its own.
    std::vector<ct::WriteOption> write{ct::WithWriteFileTimeTracker(a.file_time_tracker_)};
    std::vector<ct::EditOption> edit{ct::WithEditFileTimeTracker(a.file_time_tracker_)};
    if (parent.checkpoint_tracker_) {
      write.push_back(ct::WithWriteCheckpointTracker(parent.checkpoint_tracker_));
      edit.push_back(ct::WithEditCheckpointTracker(parent.checkpoint_tracker_));
    }
    // Write and Edit take the place of the ones New registered, as tools are stored by name. They
    // use the child's own file time tracker but the parent's checkpoint tracker.
    a.PutTool(ct::NewWriteTool(a.file_system_, std::move(write)));
    a.PutTool(ct::NewEditTool(a.file_system_, std::move(edit)));
  }
  const bool read_only = def != nullptr && def->read_only;
  // A read-only child gets a Bash whose commands go through CheckBashReadOnly, in place of the
  // plain one kept above. The launcher, owner and output settings are given again because this
  // tool is built from nothing.
  if (a.shell_ && read_only) {
    ct::BashToolOptions options;
    if (a.background_launcher_) {
      options.launcher = a.background_launcher_;
      options.session_id = a.agent_ctx_.session_id;
      options.owner_id = a.owner_id_;
    }
    if (a.bash_max_output_length_ > 0) options.max_output_bytes = a.bash_max_output_length_;
    options.on_output = [&a](std::string_view tool_call_id, std::string_view delta) {
      a.Emit(event::ToolCallOutputEvent{a.Base(event::kTypeToolCallOutput),
                                        std::string(tool_call_id), std::string(delta)});
    };
    options.command_filter = &ct::CheckBashReadOnly;
    a.PutTool(std::make_shared<ct::BashTool>(a.shell_, std::move(options)));
  }
  const std::shared_ptr<const SubAgentConfig> cfg = parent.SubAgents();
  // Added before the filters, so the lists of a definition apply to these tools as well.
  if (cfg != nullptr) {
    for (const auto& t : cfg->tools) a.PutTool(t);
  }
  if (def != nullptr) {
    // An empty allow list keeps every tool. The deny list runs second and so wins: Read and Bash
    // allowed with Bash disallowed leaves Read alone.
    if (!def->allowed_tools.empty()) {
      std::set<std::string, std::less<>> keep(def->allowed_tools.begin(), def->allowed_tools.end());
      std::erase_if(a.tools_, [&](const auto& kv) { return !keep.contains(kv.first); });
    }
    for (const auto& name : def->disallowed_tools) a.tools_.erase(name);
  }
  // A child never launches sub-agents, whatever its definition allows.
  a.tools_.erase(std::string(subagent::kAgentToolName));
  // The tool map was edited directly above, so definitions cached earlier could still name removed
  // tools.
  a.InvalidateToolDefinitions();

  // Reminders: its own interjection and queued-input places, the front
  // end's context, and the read-only reminder.
  std::vector<std::shared_ptr<ReminderProvider>> providers{a.interject_,
                                                           a.NewAsyncInputReminder()};
  if (cfg != nullptr && cfg->context_provider) {
    // Asked once, while the child is built; the text then stays fixed for the child's life, and an
    // empty one adds no reminder.
    if (std::string text = cfg->context_provider(); !text.empty()) {
      providers.push_back(std::make_shared<StaticReminderProvider>(std::move(text)));
    }
  }
  if (read_only) providers.push_back(std::make_shared<ReadOnlyReminderProvider>());
  // Takes the place of the do-nothing collector from the configuration. It can be built only now,
  // since its callbacks need the child itself; they hold a plain reference and must not be used
  // after the child is gone.
  a.reminder_set_ = std::make_shared<ReminderSet>(
      std::move(providers),
      ReminderSet::Host{.session_id = [&a] { return a.SessionID(); },
                        .messages = [&a] { return a.SharedMessages(); },
                        .emit = [&a](event::Event e) { a.Emit(std::move(e)); },
                        .base_event = [&a](std::string_view type) { return a.Base(type); }});
  a.reminders_ = a.reminder_set_;
  a.suggestion_->SetEnabled(false);
  return child;
}

// --- Running a child ---

SubAgentRunner::InvokeResult SubAgentRunner::Invoke(Agent& parent, const base::Context& parent_ctx,
                                                    InvokeArgs args) {
  if (args.content.empty()) args.content.push_back(message::TextBlock{""});
  const std::string variant = args.shadow_of.empty() ? "primary" : "shadow";
  std::vector<trace::KeyValue> attrs{trace::String("zedod.agent.kind", "subagent"),
                                     trace::String("zedod.subagent.name", args.name),
                                     trace::String("zedod.subagent.variant", variant)};
  if (!args.shadow_of.empty()) {
    attrs.push_back(trace::String("zedod.subagent.shadow_of", args.shadow_of));
  }
  std::vector<trace::KeyValue> span_attrs{
      trace::String("gen_ai.operation.name", "invoke_agent"),
      trace::String("gen_ai.agent.name", args.name), trace::String("gen_ai.agent.id", args.id)};
  auto [ctx, span] = otelutil::StartSpan(parent.WithAgentTraceAttrs(parent_ctx), kSubAgentTracer,
                                         "invoke_agent " + args.name, span_attrs);
  if (span->IsRecording()) {
    message::Message input{.role = std::string(message::kRoleUser), .content = args.content};
    span->SetAttributes({trace::String("gen_ai.input.messages", MarshalMessages({input}))});
    span->SetAttributes(attrs);
  }
  struct EndOnExit {
    std::shared_ptr<trace::Span>& s;
    ~EndOnExit() { s->End(); }
  } end_on_exit{span};

  // Sent before the child exists, so the front end knows the id before the first event forwarded
  // under it.
  parent.Emit(event::SubAgentStartEvent{parent.Base(event::kTypeSubAgentStart), args.id,
                                        args.name, args.description});

  // The observer sees the child's event first and untagged; the parent's sink gets it marked with
  // the agent id, which tells a child's text from the parent's. The id is copied into the closure,
  // while the parent is held by reference and must outlive the child, which is local to this call.
  auto forward = [&parent, id = args.id, observer = args.observer](const event::Event& e) {
    if (observer) observer(e);
    parent.Emit(event::WithAgentID(e, id));
  };
  std::unique_ptr<Agent> child = BuildChild(parent, args.def, args.headless, forward);
  child->agent_id_ = args.id;
  child->trace_agent_name_ = args.name;
  child->trace_extra_attrs_ = attrs;
  // The span opened above already covers the run, so the child opens none of its own.
  child->suppress_run_span_ = true;
  // An override beats both the definition and the inherited model. The fallback chain is emptied
  // with it; otherwise a fallback could move to a model of the definition that the caller did not
  // ask for.
  if (!args.model_override.empty()) {
    std::lock_guard lock(child->model_mu_);
    child->model_ = ResolveSubAgentModel(args.model_override);
    child->model_fallback_chain_.clear();
  }

  provider::MetricTags tags = SubAgentMetricTags(args.def, child->Model(), variant);
  parent.on_metric_->Counter("zedod.subagent.spawned", 1, tags);
  const auto start = parent.clock_->SteadyNow();

  base::Status run = child->Run(ctx, args.content);
  // A turn that a refused tool call stopped reports success; for the
  // parent it is a failed child.
  if (run && child->LastTurnEnd() == "permission_denied") {
    run = base::Fail(permission::kErrPermissionDenied);
  }
  InvokeResult out;
  // Taken on failure too: RunBackground writes this text out as the partial result.
  out.text = ExtractSubAgentResult(child->SharedMessages());
  if (span->IsRecording()) span->SetAttributes({trace::String("gen_ai.output.messages", out.text)});
  // Sent whether the run succeeded or not, so the start event above has its end.
  parent.Emit(event::SubAgentEndEvent{parent.Base(event::kTypeSubAgentEnd), args.id, args.name});

  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            parent.clock_->SteadyNow() - start)
                                            .count());
  // Only the completed counter carries is_error; the histograms keep the plain tags and so mix
  // both outcomes.
  provider::MetricTags done_tags = tags;
  done_tags["is_error"] = run ? "false" : "true";
  parent.on_metric_->Counter("zedod.subagent.completed", 1, done_tags);
  parent.on_metric_->Histogram("zedod.subagent.duration_ms", ms, tags);
  parent.on_metric_->Histogram("zedod.subagent.turns", static_cast<double>(child->TurnCount()),
                               tags);
  parent.on_metric_->Histogram("zedod.subagent.llm_calls",
                               static_cast<double>(child->llm_call_count_), tags);

  if (!run) {
    RecordSpanError(*span, run.error(), ClassifyLLMError(run.error()));
    out.err = base::Wrap(run.error(), "sub-agent error");
    return out;
  }
  const std::shared_ptr<const SubAgentConfig> cfg = parent.SubAgents();
  // The callback is for successful foreground runs with a definition. Shadow and background runs
  // are left out, and a failure has returned above.
  if (!args.headless && args.shadow_of.empty() && args.def != nullptr && cfg != nullptr &&
      cfg->on_primary_complete) {
    cfg->on_primary_complete(ctx, args.def->name, args.id, args.content);
  }
  return out;
}

base::Result<std::string> SubAgentRunner::Run(Agent& parent, const base::Context& ctx,
                                              const subagent::AgentRequest& request) {
  // A foreground run blocks the tool call until the child is done; a background one returns launch
  // text at once. The tool call id goes into the task and the spec, and is empty when the context
  // holds none.
  if (!request.run_in_background) return RunForeground(parent, ctx, request);
  return StartBackground(parent, tool::ToolCallIDFromContext(ctx).value_or(""), request);
}

base::Result<std::string> SubAgentRunner::RunForeground(Agent& parent, const base::Context& ctx,
                                                        const subagent::AgentRequest& request) {
  auto resolved = Resolve(parent, request.agent_name);
  if (!resolved) return base::Fail(resolved.error());
  auto id = NewSubAgentID();
  if (!id) return base::Fail(id.error());
  std::vector<message::ContentBlock> content = request.content;
  if (content.empty()) content.push_back(message::TextBlock{request.prompt});
  InvokeResult res = Invoke(parent, ctx,
                            InvokeArgs{.def = resolved->def,
                                       .name = resolved->name,
                                       .id = std::move(*id),
                                       .headless = false,
                                       .description = request.description,
                                       .content = std::move(content),
                                       .model_override = request.model_override,
                                       .shadow_of = "",
                                       .observer = {}});
  // A failed foreground run returns the error alone; partial text is dropped here, unlike in
  // RunBackground.
  if (res.err) return base::Fail(*res.err);
  return std::move(res.text);
}

base::Result<std::string> SubAgentRunner::StartBackground(Agent& parent, std::string tool_use_id,
                                                          const subagent::AgentRequest& request) {
  // The store and launcher are checked and the name resolved before anything is written, so a bad
  // request leaves no task record behind.
  std::shared_ptr<env::TaskStore> store = parent.TaskStoreRef();
  if (!store) return base::Fail(base::Error("background agent execution requires a task store"));
  if (!parent.background_launcher_) {
    return base::Fail(
        base::Error("background agent execution requires a BackgroundLauncher (configure "
                    "aio.BackgroundLauncher on the host)"));
  }
  auto resolved = Resolve(parent, request.agent_name);
  if (!resolved) return base::Fail(resolved.error());
  // One id names the task, its output and, in RunBackground, the agent whose events are forwarded.
  auto id = ct::NewBackgroundTaskID("a", 18);
  if (!id) return base::Fail(id.error());

  env::Task task =
      NewBackgroundAgentTask(*id, resolved->name, request.description, request.prompt,
                             request.model_override, tool_use_id, NowMs());
  // Stored before the launch: RunBackground looks the task up when the child is done and delivers
  // nothing if it is missing, and a launcher may start the run at once.
  auto created = store->Create(std::move(task));
  if (!created) return base::Fail(base::Wrap(created.error(), "failed to create background agent task"));
  parent.EmitTaskStatusOf(*created);

  // The spec carries copies, since the request may be gone when the run begins. definition_name
  // keeps the name as it was asked for, even empty, so that RunBackground resolves it by the same
  // rule; display_name holds the resolved one.
  env::BackgroundSpec spec{
      .task_id = *id,
      .kind = std::string(env::kTaskKindBackgroundAgent),
      .session_id = parent.SessionID(),
      .owner_id = parent.owner_id_,
      .tool_use_id = std::move(tool_use_id),
      .shell = std::nullopt,
      .agent = env::BackgroundAgentSpec{.definition_name = request.agent_name,
                                        .display_name = resolved->name,
                                        .prompt = request.prompt,
                                        .description = request.description,
                                        .model_override = request.model_override,
                                        .shadow_of = "",
                                        .silent = false}};
  // The run outlives the tool call and the turn.
  if (auto st = parent.background_launcher_->Launch(base::Context::Background(), spec); !st) {
    // Without this the record would stay in progress for a run that never began. The caller is
    // told as well, through the returned error.
    const int64_t now = NowMs();
    const std::string text = st.error().What();
    (void)env::ModifyTask(*store, *id, [&](env::Task& t) {
      t.status = std::string(env::kTaskFailed);
      t.updated_at = now;
      t.metadata[std::string(env::kMetaFinishedAt)] = base::json::Json(now);
      t.metadata[std::string(env::kMetaError)] = base::json::Json(text);
      return true;
    });
    return base::Fail(base::Wrap(st.error(), "failed to launch background agent"));
  }
  return LaunchResult(*id, store->OutputPath(*id));
}

base::Result<BackgroundSubAgentOutcome> SubAgentRunner::RunBackground(
    Agent& parent, const base::Context& ctx, const env::BackgroundSpec& spec) {
  if (spec.kind != env::kTaskKindBackgroundAgent || !spec.agent) {
    return base::Fail(base::Error(
        "RunBackgroundSubAgent requires BackgroundSpec{Kind=background_agent, Agent!=nil}"));
  }
  std::shared_ptr<env::TaskStore> store = parent.TaskStoreRef();
  if (!store) return base::Fail(base::Error("parent agent has no task store"));
  auto resolved = Resolve(parent, spec.agent->definition_name);
  if (!resolved) return base::Fail(resolved.error());

  // The task id doubles as agent id, and headless also keeps on_primary_complete from being
  // called. The observer holds the store by shared pointer, so the store stays alive for as long
  // as the child may report activity.
  InvokeResult res =
      Invoke(parent, ctx,
             InvokeArgs{.def = resolved->def,
                        .name = resolved->name,
                        .id = spec.task_id,
                        .headless = true,
                        .description = spec.agent->description,
                        .content = {message::TextBlock{spec.agent->prompt}},
                        .model_override = spec.agent->model_override,
                        .shadow_of = spec.agent->shadow_of,
                        .observer = [store, id = spec.task_id](const event::Event& e) {
                          RecordActivity(store.get(), id, BackgroundAgentActivitySummary(e));
                        }});

  std::string status, error_text, summary, output;
  const std::string quoted = QuoteSummarySubject(resolved->name);
  if (!res.err) {
    status = env::kTaskCompleted;
    summary = fmt::format("Background agent {} completed.", quoted);
    output = res.text;
  } else if (IsSubAgentCancelled(ctx, *res.err)) {
    status = env::kTaskStopped;
    error_text = "user_cancelled";
    summary = fmt::format("Background agent {} was stopped.", quoted);
    output = StoppedOutput(res.text);
  } else {
    status = env::kTaskFailed;
    error_text = res.err->What();
    summary = fmt::format("Background agent {} failed.", quoted);
    output = FailedOutput(*res.err, res.text);
  }

  // Someone else (the stop tool, the launcher) may have ended the task
  // meanwhile: then nothing is written and nothing delivered.
  auto current = store->Get(spec.task_id);
  // Comes before the append, so output is not added to a task already seen to have ended. A task
  // that cannot be read is treated the same way.
  if (!current || env::IsTerminalTaskStatus(current->status)) return BackgroundSubAgentOutcome{};
  if (!base::TrimSpace(output).empty()) {
    if (!output.ends_with('\n')) output += '\n';
    (void)store->AppendOutput(spec.task_id, output);
  }
  const int64_t now = NowMs();
  auto stored = env::ModifyTask(*store, spec.task_id, [&](env::Task& t) {
    // Asked again inside the update, since the task may have ended between the read above and this
    // write. The first to write a terminal status wins.
    if (env::IsTerminalTaskStatus(t.status)) return false;
    t.status = status;
    t.updated_at = now;
    t.metadata[std::string(env::kMetaFinishedAt)] = base::json::Json(now);
    t.metadata[std::string(env::kMetaLastActivityAt)] = base::json::Json(now);
    t.metadata[std::string(env::kMetaError)] = base::json::Json(error_text);
    t.metadata[std::string(env::kMetaLastActivitySummary)] = base::json::Json(summary);
    t.metadata[std::string(env::kMetaIdleDetected)] = base::json::Json(false);
    return true;
  });
  // A store error and a refused update both end here without a notification, so of two parties
  // ending one task this one announces it only when its own write took effect.
  if (!stored || !*stored) return BackgroundSubAgentOutcome{};
  parent.EmitTaskStatus(spec.task_id);
  BackgroundSubAgentOutcome outcome;
  // Built after the status is stored, as it is made from the task's id alone and so depends on the
  // record.
  if (auto n = parent.BuildTerminalNotification(spec.task_id)) {
    outcome.deliver = true;
    outcome.notification = std::move(*n);
  }
  return outcome;
}

base::Result<BackgroundSubAgentOutcome> RunBackgroundSubAgent(const base::Context& ctx,
                                                              Agent* parent,
                                                              const env::BackgroundSpec& spec) {
  if (parent == nullptr) return base::Fail(base::Error("parent agent required"));
  return SubAgentRunner::RunBackground(*parent, ctx, spec);
}

// --- Forked skills ---

base::Result<std::string> Agent::RunForkedSkill(const base::Context& ctx, const skill::Skill& skill,
                                                std::string_view args,
                                                std::vector<message::ContentBlock> extra) {
  // Held for the whole run: `def` points into it.
  const std::shared_ptr<const SubAgentConfig> sub_agents = SubAgents();
  if (!sub_agents) {
    return base::Fail(base::Error(
        "sub-agent not configured; forked skills require a SubAgent configuration"));
  }
  if (skill.context != "fork") {
    return base::Fail(base::Errorf("skill {} is not declared context: fork",
                                   QuoteSummarySubject(skill.name)));
  }
  // Forked skills run under this one definition; the skill itself supplies the text, the
  // description and the model.
  const subagent::AgentDefinition* def = sub_agents->Find("general-purpose");
  if (def == nullptr) {
    return base::Fail(
        base::Errorf("forked skill {} requires a {} sub-agent definition, but none is registered",
                     QuoteSummarySubject(skill.name), QuoteSummarySubject("general-purpose")));
  }
  std::string text = skill.content;
  // Blank arguments leave the content as it is; "v2" gives "Arguments: v2", a blank line and the
  // skill's content.
  if (!base::TrimSpace(args).empty()) text = fmt::format("Arguments: {}\n\n{}", args, skill.content);
  auto id = NewSubAgentID();
  if (!id) return base::Fail(id.error());
  std::vector<message::ContentBlock> content{message::TextBlock{std::move(text)}};
  content.insert(content.end(), std::make_move_iterator(extra.begin()),
                 std::make_move_iterator(extra.end()));
  SubAgentRunner::InvokeResult res =
      SubAgentRunner::Invoke(*this, ctx,
                             SubAgentRunner::InvokeArgs{.def = def,
                                                        .name = "general-purpose",
                                                        .id = std::move(*id),
                                                        .headless = false,
                                                        .description = "Skill: " + skill.name,
                                                        .content = std::move(content),
                                                        .model_override = skill.model,
                                                        .shadow_of = "",
                                                        .observer = {}});
  if (res.err) return base::Fail(*res.err);
  return std::move(res.text);
}

// --- Registration ---

void SubAgentRunner::RegisterTools(Agent& parent) {
  const std::shared_ptr<const SubAgentConfig> cfg = parent.SubAgents();
  if (!cfg) return;
  std::vector<subagent::AgentInfo> infos;
  for (const auto& d : cfg->definitions) {
    // Hidden definitions are left out of the list given to the tool, yet Resolve does not look at
    // the flag, so asking for one by name still works.
    if (!d.hidden) infos.push_back({d.name, d.description});
  }
  // The callbacks keep a plain pointer: the parent must stay at its address for as long as the
  // tool can be called. The vendor is worked out each time it is asked for, from the model then
  // set.
  Agent* self = &parent;
  parent.RegisterTool(subagent::NewAgentTool(
      [self](const base::Context& ctx, const subagent::AgentRequest& request) {
        return SubAgentRunner::Run(*self, ctx, request);
      },
      std::move(infos), parent.TaskStoreRef() != nullptr,
      [self] { return VendorOf(self->ModelSettingsSnapshot().model); }));
}

}  // namespace zedod::agent
