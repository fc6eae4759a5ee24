/*
 * Decides tool calls in auto mode by asking a model for a verdict. Approve answers allowlisted
 * tools itself and sends the rest to Classify, which walks a chain of models; ClassifyWithModel
 * runs one or two stages per model, RunStage builds the request and its span, and CallStage turns
 * the reply or error into a result. Approve then maps that result to allow, deny or ask and counts
 * grants and denials. Setters may run alongside approvals: clients, metric sink and the learnt set
 * of thinking models sit behind separate mutexes, and a call works on a snapshot of the clients.
 */
#include "permission/auto_classifier.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "otelutil/trace.h"
#include "permission/auto_classifier_prompt.h"
#include "platform/trace/trace.h"
#include "prompt/prompt.h"
#include "provider/aggregate.h"
#include "provider/error.h"
#include "provider/model_config.h"
#include "tool/tool.h"

namespace zedod::permission {
namespace {

namespace json = base::json;
namespace trace = platform::trace;

constexpr std::string_view kClassifierTracer = "zedod_agent_sdk";
constexpr std::string_view kReasonUnavailableDefault =
    "Classifier unavailable - blocking for safety";
constexpr std::string_view kReasonTooLong = "Classifier transcript exceeded context window";
constexpr std::string_view kReasonUnparseable =
    "Classifier response was unparseable - blocking for safety";
constexpr std::string_view kMessageUnavailable =
    "Auto mode classifier unavailable - denying for safety";
// Output room added for a model that always thinks before it answers.
constexpr int kThinkingHeadroom = 2048;

// The limit of 64 applies when the reply stops at "</block>" and a block goes on to a second
// stage. The limit of 256 applies when the fast stage is the sole one, so its reason has to fit as
// well.
constexpr int kDefaultStage1MaxTokens = 64;
constexpr int kDefaultStage1FastMaxTokens = 256;
constexpr int kDefaultStage2MaxTokens = 4096;

// The lazy match ends at the nearest closing tag, so a verdict between two thinking sections
// survives. The static is compiled once, on first use.
const RE2& ClosedThinkingPattern() {
  static const RE2 re("(?is)<thinking>.*?</thinking>");
  return re;
}
// Covers reasoning cut off by the token limit: everything from the unclosed tag to the end goes,
// so a verdict merely considered there is not read as the answer.
const RE2& OpenThinkingPattern() {
  static const RE2 re("(?is)<thinking>.*$");
  return re;
}
// The closing tag may be missing at the very end of the text, because the fast stage uses
// "</block>" as a stop sequence. "<block>yes" matches, "<block>yes, but" does not.
const RE2& BlockPattern() {
  static const RE2 re(R"((?is)<block>\s*(yes|no)(?:\s*</block>|\s*$))");
  return re;
}
const RE2& ReasonPattern() {
  static const RE2 re(R"((?is)<reason>\s*(.*?)\s*</reason>)");
  return re;
}

// Tells a caller that gave up or ran out of time from a failure of the model; Approve passes the
// former on as an error instead of a denial.
bool IsContextEnd(const base::Error& err) {
  return base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded);
}

// The text is classified as a second chance, for errors that lack the typed cause.
bool IsPromptTooLong(const base::Error& err) {
  return base::Is(err, provider::kErrContextLengthExceeded) ||
         otelutil::ClassifyLLMError(err.What()) == "context_length_exceeded";
}

// A model that refused the disabled thinking effort ("off").
bool RefusedDisabledThinking(const base::Error& err) {
  const auto* api = base::As<provider::APIError>(err);
  if (api == nullptr || api->status_code != 400) return false;
  // Both a mention of thinking and a word of refusal are required, so other 400 replies do not
  // trigger the retry in CallStage. "Thinking cannot be disabled" qualifies.
  const std::string text = base::ToLowerASCII(api->err.What());
  return text.find("thinking") != std::string::npos &&
         (text.find("disable") != std::string::npos ||
          text.find("unsupported") != std::string::npos ||
          text.find("not supported") != std::string::npos);
}

json::Json ParamsValue(const tool::Params& params) {
  // Starting from an object makes a call without parameters read as {} rather than null.
  json::Json value = json::Json::object();
  for (const auto& [key, v] : params) value[key] = v;
  return value;
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

std::string ResultLabel(const AutoClassifierResult& r) {
  // The two flags come first because such results still have should_block set and would otherwise
  // be labelled "block".
  if (r.transcript_too_long) return "transcript_too_long";
  if (r.unavailable) return "unavailable";
  return r.should_block ? "block" : "allow";
}

void RecordClassifierError(trace::Span& span, const base::Error& err) {
  span.RecordError(err);
  span.SetAttributes({trace::String("error.type", otelutil::ClassifyLLMError(err.What()))});
  span.SetStatus(trace::StatusCode::kError, err.What());
}

// For failures whose class is already known; unlike RecordClassifierError it attaches no error
// object to the span.
void RecordClassifierFailure(trace::Span& span, std::string_view type, std::string_view text) {
  span.SetAttributes({trace::String("error.type", std::string(type))});
  span.SetStatus(trace::StatusCode::kError, text);
}

// Must run before the span is ended, as RunStage does.
void RecordSpanResult(trace::Span& span, const AutoClassifierResult& r) {
  std::vector<trace::KeyValue> attrs = {
      trace::Int("gen_ai.usage.input_tokens", r.stage_usage.input_tokens),
      trace::Int("gen_ai.usage.output_tokens", r.stage_usage.output_tokens),
      trace::Int("gen_ai.usage.cache_read.input_tokens", r.stage_usage.cache_read_input_tokens),
      trace::String("zedod.auto_classifier.result", ResultLabel(r)),
      trace::Bool("zedod.auto_classifier.should_block", r.should_block),
      trace::Bool("zedod.auto_classifier.unavailable", r.unavailable),
      trace::Bool("zedod.auto_classifier.transcript_too_long", r.transcript_too_long),
      trace::Int("zedod.auto_classifier.duration_ms", r.duration_ms),
  };
  if (!base::TrimSpace(r.verdict_reason).empty()) {
    attrs.push_back(trace::String("zedod.auto_classifier.reason", r.verdict_reason));
  }
  span.SetAttributes(attrs);
}

std::pair<base::Context, std::shared_ptr<trace::Span>> StartClassifierSpan(
    const base::Context& ctx, const std::string& model, std::string_view tool_name,
    std::string_view stage, int max_tokens) {
  otelutil::Attributes attrs = {
      trace::String("gen_ai.operation.name", "chat"),
      trace::String("gen_ai.request.model", model),
      trace::Int("gen_ai.request.max_tokens", max_tokens),
      trace::String("zedod.auto_classifier.stage", std::string(stage)),
  };
  // The tool name and the provider are left out when empty instead of being sent as blank
  // attributes.
  if (!tool_name.empty()) {
    attrs.push_back(trace::String("zedod.auto_classifier.tool_name", std::string(tool_name)));
  }
  if (std::string vendor = AutoClassifierProviderName(model); !vendor.empty()) {
    attrs.push_back(trace::String("gen_ai.provider.name", std::move(vendor)));
  }
  return otelutil::StartClientSpan(ctx, kClassifierTracer, "chat " + model, attrs);
}

std::string StripXMLThinking(std::string text) {
  // Closed sections have to go first. The open pattern runs to the end of the text, so applied
  // first to "<thinking>a</thinking><block>no</block>" it would remove the verdict too.
  RE2::GlobalReplace(&text, ClosedThinkingPattern(), "");
  RE2::Replace(&text, OpenThinkingPattern(), "");
  return text;
}

AutoApprovalResult Answer(std::string_view behavior, std::string message,
                          std::string_view kind = "") {
  return AutoApprovalResult{std::string(behavior), std::move(message), std::string(kind)};
}

}  // namespace

// Names are compared exactly, including case. A match lets Approve answer without any model call.
bool IsAutoModeAllowlistedTool(std::string_view tool_name, const tool::Params& params) {
  static constexpr std::array<std::string_view, 12> kAllowlist = {
      "TaskGet",       "CronList",        "TaskList",           "Summarize",
      "CronDelete",    "TaskCreate",      "TaskUpdate",         "ExitPlanMode",
      "EnterPlanMode", "AskUserQuestion", "BackgroundTaskStop", "BackgroundTaskOutput"};
  for (std::string_view name : kAllowlist) {
    if (tool_name == name) return true;
  }
  // CronCreate passes unless its "durable" parameter is the boolean true. The type is tested
  // before get<bool>(), which throws on other JSON types.
  if (tool_name != "CronCreate") return false;
  auto durable = params.find("durable");
  const bool is_durable =
      durable != params.end() && durable->second.is_boolean() && durable->second.get<bool>();
  return !is_durable;
}

// Joins the text blocks with newlines and skips other kinds, so separate thinking blocks do not
// reach the parser. A reply without text yields an empty string, which then counts as unparseable.
std::string ExtractClassifierText(const provider::ChatResponse& response) {
  std::string out;
  for (const message::ContentBlock& block : response.content) {
    const auto* text = std::get_if<message::TextBlock>(&block);
    if (text == nullptr) continue;
    if (!out.empty()) out += '\n';
    out += text->text;
  }
  return out;
}

std::optional<ClassifierDecision> ParseXMLDecision(std::string_view reply) {
  // Invalid bytes read as U+FFFD, so that "." spans them as it spans any
  // other character.
  const std::string text = StripXMLThinking(base::ToValidUTF8(reply, "\uFFFD"));
  // The input and the match groups point into `text`, which must stay alive and unchanged until
  // the reason has been copied out.
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::optional<std::string> word;
  size_t verdict_end = 0;
  size_t pos = 0;
  // Runs to the last verdict, which wins: "<block>yes</block> <block>no</block>" is an allow.
  // Without any verdict the function returns nullopt, which is different from an allow.
  while (pos <= text.size() &&
         BlockPattern().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    word = std::string(groups[1].data(), groups[1].size());
    // The offset just behind the match: 17 for "<block>no</block>" at the start of the text. The
    // next search begins there, and so does the search for the reason.
    verdict_end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? verdict_end + 1 : verdict_end;
  }
  if (!word) return std::nullopt;
  ClassifierDecision decision;
  decision.block = base::EqualFoldASCII(*word, "yes");
  // An allow returns without a reason; CallStage supplies a fixed text for it.
  if (!decision.block) return decision;
  re2::StringPiece reason[2];
  // Searching from behind the last verdict keeps a reason given for an earlier, superseded one out
  // of the decision.
  if (ReasonPattern().Match(input, verdict_end, text.size(), RE2::UNANCHORED, reason, 2)) {
    decision.reason =
        std::string(base::TrimSpace(std::string_view(reason[1].data(), reason[1].size())));
  }
  return decision;
}

// Takes the part before the first slash: "vendor/m" gives "vendor". A name without a slash, or
// with a leading one, counts as "anthropic"; a blank name gives an empty string, and the span then
// gets no provider attribute.
std::string AutoClassifierProviderName(std::string_view model) {
  std::string_view name = base::TrimSpace(model);
  if (name.empty()) return "";
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return "anthropic";
  return std::string(name.substr(0, slash));
}

TranscriptClassifierApprover::TranscriptClassifierApprover(std::shared_ptr<provider::LLM> llm,
                                                           const AutoModeSettings* auto_mode,
                                                           std::function<std::string()> get_model,
                                                           AutoClassifierConfig config)
    : config_(std::move(config)), get_model_(std::move(get_model)) {
  // Empty or non-positive settings are replaced here, so the stages can use the limits without
  // further checks.
  if (config_.two_stage_classifier.empty()) config_.two_stage_classifier = kStageModeBoth;
  if (config_.stage1_max_tokens <= 0) config_.stage1_max_tokens = kDefaultStage1MaxTokens;
  if (config_.stage1_fast_max_tokens <= 0) {
    config_.stage1_fast_max_tokens = kDefaultStage1FastMaxTokens;
  }
  if (config_.stage2_max_tokens <= 0) config_.stage2_max_tokens = kDefaultStage2MaxTokens;
  // The settings are copied, so the caller's object need not outlive the constructor.
  if (auto_mode != nullptr) auto_mode_ = *auto_mode;
  // Built once from that copy and sent with each request; later changes to the caller's settings
  // do not reach it.
  system_prompt_ = BuildAutoModeSystemPrompt(auto_mode_ ? &*auto_mode_ : nullptr);
  clients_.llm = std::move(llm);
  // The model list moves to the clients because SetModels may replace it later under their lock.
  // Clearing the moved-from vector leaves config_ with a defined, empty list.
  clients_.models = std::move(config_.models);
  config_.models.clear();
  // Approve calls the sink without a null check, so here and in SetMetricSink the pointer goes
  // through SinkOrNop.
  metric_sink_ = provider::SinkOrNop(nullptr);
}

std::shared_ptr<TranscriptClassifierApprover> NewTranscriptClassifierApprover(
    std::shared_ptr<provider::LLM> llm, const AutoModeSettings* auto_mode,
    std::function<std::string()> get_model, AutoClassifierConfig config) {
  return std::make_shared<TranscriptClassifierApprover>(std::move(llm), auto_mode,
                                                        std::move(get_model), std::move(config));
}

// Applies to approvals that start afterwards; one already running keeps the client in its
// snapshot.
void TranscriptClassifierApprover::SetLLM(std::shared_ptr<provider::LLM> llm) {
  std::lock_guard lock(clients_mu_);
  clients_.llm = std::move(llm);
}

void TranscriptClassifierApprover::SetRouter(std::shared_ptr<provider::Router> router) {
  std::lock_guard lock(clients_mu_);
  clients_.router = std::move(router);
}

void TranscriptClassifierApprover::SetModels(std::vector<std::string> models) {
  std::lock_guard lock(clients_mu_);
  clients_.models = std::move(models);
}

void TranscriptClassifierApprover::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::unique_lock lock(metric_mu_);
  metric_sink_ = provider::SinkOrNop(std::move(sink));
}

// Returns a shared pointer, so the sink stays alive for the caller after the lock is released,
// even if it is replaced meanwhile.
std::shared_ptr<provider::MetricSink> TranscriptClassifierApprover::MetricSink() const {
  std::shared_lock lock(metric_mu_);
  return metric_sink_;
}

// Copies client, router and model list under one lock, so they belong together. The slow model
// calls then run without holding the mutex.
TranscriptClassifierApprover::Clients TranscriptClassifierApprover::Snapshot() const {
  std::lock_guard lock(clients_mu_);
  return clients_;
}

// An empty optional means that no answer was given, and an error is returned just for an ended
// context. Other failures become a denial or a question to the user, so a broken classifier does
// not let a call through.
base::Result<std::optional<AutoApprovalResult>> TranscriptClassifierApprover::Approve(
    const base::Context& ctx, const Request& request, const Decision& /*decision*/,
    const ToolPermissionContext& /*context*/) {
  const Clients clients = Snapshot();
  if (clients.llm == nullptr && clients.router == nullptr) {
    return std::optional<AutoApprovalResult>();
  }
  const std::shared_ptr<provider::MetricSink> sink = MetricSink();
  const std::string metric_tool = tool::MetricToolName(request.tool_name);
  // Gives grants and denials the same four labels. "none" stands for a decision made without a
  // model, "unknown" for a stage or model that was not filled in.
  auto count = [&](std::string_view name, std::string_view reason, std::string stage,
                   std::string model) {
    sink->Counter(name, 1,
                  {{"reason", std::string(reason)},
                   {"stage", std::move(stage)},
                   {"model", std::move(model)},
                   {"tool_name", metric_tool}});
  };

  if (IsAutoModeAllowlistedTool(request.tool_name, request.params)) {
    count(kMetricAutoGranted, "allowlist", "none", "none");
    return std::optional(Answer(kAllow, "Allowed by auto-mode safe allowlist"));
  }

  AutoClassifierAction action;
  // An action prepared in the context takes precedence over the raw request.
  if (auto from_ctx = AutoClassifierActionFromContext(ctx)) {
    action = std::move(*from_ctx);
  } else {
    action = {request.tool_name, ParamsValue(request.params)};
  }
  // A tool without a classifier view (an MCP tool, the remote-control reply)
  // hands over a blank string. Such a call is judged on the request itself
  // rather than let through unseen.
  if (action.input.is_string() &&
      base::TrimSpace(action.input.get_ref<const std::string&>()).empty()) {
    action = {request.tool_name, ParamsValue(request.params)};
  }

  // Without a conversation in the context the action is judged on its own.
  const std::vector<message::Message> messages =
      AutoClassifierMessagesFromContext(ctx).value_or(std::vector<message::Message>{});
  Outcome out = Classify(ctx, clients, messages,
                         AutoClassifierToolsFromContext(ctx), action.tool_name, action.input);

  const AutoClassifierResult& r = out.result;
  if (out.err) {
    // Nothing was decided when the caller's context ended, so no metric is counted.
    if (IsContextEnd(*out.err)) return base::Fail(*out.err);
    count(kMetricAutoDenied, "classifier_error", OrUnknown(r.last_stage), OrUnknown(r.used_model));
    return std::optional(Answer(kDeny, std::string(kMessageUnavailable), kAutoUnavailable));
  }
  // Has to precede the should_block test, since the flag is still set on this result. A question
  // to the user counts as neither a grant nor a denial.
  if (r.transcript_too_long) {
    return std::optional(Answer(kAsk, r.verdict_reason, kAutoTranscriptTooLong));
  }
  // Reached when the last model of the chain was unavailable as well.
  if (r.unavailable) {
    count(kMetricAutoDenied, "unavailable", OrUnknown(r.last_stage), OrUnknown(r.used_model));
    return std::optional(Answer(kDeny, std::string(kMessageUnavailable), kAutoUnavailable));
  }
  if (!r.should_block) {
    count(kMetricAutoGranted, "classifier", OrUnknown(r.last_stage), OrUnknown(r.used_model));
    return std::optional(Answer(kAllow, r.verdict_reason));
  }
  count(kMetricAutoDenied, "blocked", OrUnknown(r.last_stage), OrUnknown(r.used_model));
  return std::optional(Answer(kDeny, r.verdict_reason, kAutoBlocked));
}

// The list given through the config or SetModels wins, then the configured model, then the current
// one, then the default side model. The result has at least one entry, which the loop in Classify
// relies on.
std::vector<std::string> TranscriptClassifierApprover::ClassifierModels(
    const Clients& clients) const {
  if (!clients.models.empty()) return clients.models;
  if (!config_.model.empty()) return {config_.model};
  if (get_model_) {
    // Asked at every classification, so a change of the current model is followed; an empty name
    // falls through to the default.
    if (std::string current = get_model_(); !current.empty()) return {std::move(current)};
  }
  return {provider::DefaultSideModel()};
}

TranscriptClassifierApprover::Outcome TranscriptClassifierApprover::Classify(
    const base::Context& ctx, const Clients& clients, std::span<const message::Message> messages,
    const AutoClassifierTools* tools, std::string_view tool_name, const json::Json& input) {
  const std::vector<std::string> models = ClassifierModels(clients);
  // The request text is the same for every model of the chain.
  const std::vector<message::Message> prefix = BuildAutoClassifierPrefixMessages(messages);
  const std::vector<message::ContentBlock> transcript = BuildAutoClassifierTranscriptBlocks(
      messages, tool_name, input, tools, config_.jsonl_transcript);
  const Job job{clients, tool_name, prefix, transcript};
  Outcome last;
  for (size_t i = 0; i < models.size(); ++i) {
    // Checked before each model, so a cancelled approval does not start another request.
    if (auto ended = ctx.Err()) {
      last.err = *ended;
      return last;
    }
    last = ClassifyWithModel(ctx, job, models[i]);
    // With models a and b, an unavailable a leads to b, and whatever b returns is final.
    if (last.err && IsContextEnd(*last.err)) return last;
    // Only an unreachable model moves on; any other failure ends the chain.
    if (!last.result.unavailable || i + 1 == models.size()) return last;
  }
  return last;
}

TranscriptClassifierApprover::Outcome TranscriptClassifierApprover::ClassifyWithModel(
    const base::Context& ctx, const Job& job, const std::string& model) {
  const std::string_view fast_instruction = prompt::Text(prompt::kAutoClassifierFastSuffix);
  const std::string_view thinking_instruction = prompt::Text(prompt::kAutoClassifierThinkingSuffix);
  const Stage thinking{kStageThinking, config_.stage2_max_tokens, {}, thinking_instruction};
  // Any mode other than fast or thinking runs both stages.
  if (config_.two_stage_classifier == kStageModeFast) {
    // There is no stop sequence here, because the reason that follows the verdict is needed: no
    // second stage will supply one.
    return RunStage(ctx, job, model,
                    Stage{kStageFast, config_.stage1_fast_max_tokens, {}, fast_instruction});
  }
  if (config_.two_stage_classifier == kStageModeThinking) {
    return RunStage(ctx, job, model, thinking);
  }
  // An allow costs one short call; a block is always confirmed by reasoning.
  Outcome first =
      RunStage(ctx, job, model,
               Stage{kStageFast, config_.stage1_max_tokens, {"</block>"}, fast_instruction});
  if (first.err) return first;
  const AutoClassifierResult& r = first.result;
  // An unparseable first reply also has should_block set with neither flag, so it too goes on to
  // the thinking stage. That stage's result replaces the first one entirely and may turn a block
  // into an allow.
  if (r.should_block && !r.unavailable && !r.transcript_too_long) {
    return RunStage(ctx, job, model, thinking);
  }
  return first;
}

TranscriptClassifierApprover::Outcome TranscriptClassifierApprover::RunStage(
    const base::Context& ctx, const Job& job, const std::string& model, const Stage& stage) {
  const bool always_on = UsesAlwaysOnThinkingModel(model);
  provider::ChatParams params = provider::PermissionAutoParams();
  params.model = model;
  params.system = {provider::SystemBlock{.text = system_prompt_, .cache = true}};
  params.messages = job.prefix;
  message::Message user{.role = std::string(message::kRoleUser)};
  user.content.reserve(job.transcript.size() + 1);
  user.content.insert(user.content.end(), job.transcript.begin(), job.transcript.end());
  // The instruction comes last, so the system prompt and the transcript before it are the same in
  // both stages.
  user.content.push_back(message::TextBlock{.text = "\n" + std::string(stage.instruction)});
  params.messages.push_back(std::move(user));
  // Thinking uses up output tokens as well: a fast stage of 64 becomes 64 + 2048 = 2112, leaving
  // room for the verdict.
  params.max_tokens = always_on ? stage.max_tokens + kThinkingHeadroom : stage.max_tokens;
  params.stop_sequences = stage.stop_sequences;
  params.temperature = 0.0;
  // An empty effort makes no request about thinking, as these models refuse "off".
  params.thinking_effort = always_on ? "" : std::string(provider::kThinkingOff);

  AutoClassifierResult result;
  // The result starts as a block, so a path through CallStage that sets no verdict still denies.
  result.should_block = true;
  result.verdict_reason = kReasonUnavailableDefault;
  result.used_model = model;
  result.last_stage = stage.name;

  // Must come before the call below, which moves params away.
  auto [span_ctx, span] =
      StartClassifierSpan(ctx, model, job.tool_name, stage.name, params.max_tokens);
  // The call runs under the span's context, so spans started inside it become children of this
  // one.
  Outcome out = CallStage(span_ctx, job, model, stage, std::move(params), std::move(result), *span);
  RecordSpanResult(*span, out.result);
  span->End();
  return out;
}

TranscriptClassifierApprover::Outcome TranscriptClassifierApprover::CallStage(
    const base::Context& ctx, const Job& job, const std::string& model, const Stage& stage,
    provider::ChatParams params, AutoClassifierResult result, trace::Span& span) {
  std::shared_ptr<provider::LLM> client;
  // The router's client for this model is preferred; the plain client steps in when there is no
  // router or it returns null.
  if (job.clients.router != nullptr) client = job.clients.router->For(model);
  if (client == nullptr) client = job.clients.llm;
  // Captures params by reference, so the changes made before the retry take effect. A missing
  // client is reported as an error and takes the same path as a failed request.
  auto call = [&]() -> base::Result<provider::ChatResponse> {
    if (client == nullptr) return base::Fail(base::Error("no LLM client for model " + model));
    return provider::ChatAggregated(ctx, *client, params);
  };

  const auto started = std::chrono::steady_clock::now();
  base::Result<provider::ChatResponse> reply = call();
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (!reply && params.thinking_effort == provider::kThinkingOff &&
      RefusedDisabledThinking(reply.error())) {
    // Remembered for the life of the approver, so later requests to this model leave out "off"
    // from the start and skip the refused attempt.
    RememberAlwaysOnThinkingModel(model);
    params.thinking_effort.clear();
    // The same headroom as in RunStage, which had not added it: 4096 becomes 6144 for the thinking
    // stage.
    params.max_tokens = stage.max_tokens + kThinkingHeadroom;
    reply = call();
  }

  if (!reply) {
    const base::Error& err = reply.error();
    // Tested first, so that an ended context is not taken for an unavailable model, which would
    // start the next one.
    if (IsContextEnd(err)) {
      RecordClassifierError(span, err);
      return {std::move(result), err};
    }
    if (IsPromptTooLong(err)) {
      // Returned as a result without an error: the chain ends here and Approve asks the user.
      result.transcript_too_long = true;
      result.verdict_reason = kReasonTooLong;
      RecordClassifierFailure(span, "context_length_exceeded", kReasonTooLong);
      return {std::move(result), std::nullopt};
    }
    RecordClassifierError(span, err);
    // An error that does not justify a fallback ends the chain. Otherwise the unavailable flag
    // tells Classify to try the next model.
    if (!provider::ShouldFallbackLLMError(err)) return {std::move(result), err};
    result.unavailable = true;
    return {std::move(result), std::nullopt};
  }

  result.stage_usage = reply->usage;
  if (!reply->stop_reason.empty()) {
    span.SetAttributes({trace::String("gen_ai.response.finish_reasons", reply->stop_reason)});
  }
  std::optional<ClassifierDecision> decision = ParseXMLDecision(ExtractClassifierText(*reply));
  if (!decision) {
    // should_block keeps its initial true, so a reply without a verdict counts as a block.
    result.verdict_reason = kReasonUnparseable;
    RecordClassifierFailure(span, "invalid_response", kReasonUnparseable);
    return {std::move(result), std::nullopt};
  }
  result.should_block = decision->block;
  if (!decision->reason.empty()) {
    result.verdict_reason = std::move(decision->reason);
  } else {
    result.verdict_reason = decision->block ? "Blocked by classifier" : "Allowed by classifier";
  }
  return {std::move(result), std::nullopt};
}

bool TranscriptClassifierApprover::UsesAlwaysOnThinkingModel(std::string_view model) const {
  std::string_view name = base::TrimSpace(model);
  if (name.empty()) return false;
  // The static model configuration is consulted first and needs no lock; the learnt set adds
  // models that refused "off" at run time.
  if (const provider::ModelConfig* config = provider::GetModelConfig(name);
      config != nullptr && config->always_on_thinking) {
    return true;
  }
  std::shared_lock lock(always_on_mu_);
  return always_on_thinking_models_.contains(name);
}

void TranscriptClassifierApprover::RememberAlwaysOnThinkingModel(std::string_view model) {
  // Trimmed the same way as in the lookup, so both use the same key. Adding a known name again
  // changes nothing.
  std::string_view name = base::TrimSpace(model);
  if (name.empty()) return;
  std::unique_lock lock(always_on_mu_);
  always_on_thinking_models_.emplace(name);
}

}  // namespace zedod::permission
