#include "cli/llm/responses.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "cli/llm/error_dump.h"
#include "cli/llm/middleware/trace_capture.h"
#include "message/utils.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

namespace json = base::json;
namespace http = platform::http;

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

const middleware::RequestCapture& ResponsesRequestCapture() {
  static const middleware::RequestCapture spec{
      .messages_key = "input",
      .system_key = "instructions",
      .messages_previewer = PreviewResponsesInput,
      .tool_summarizer = middleware::ToolSummaryByName(),
  };
  return spec;
}

const middleware::ResponsePreviewer& ResponsesOutputPreviewer() {
  static const middleware::ResponsePreviewer previewer =
      middleware::PreviewByContentField("output");
  return previewer;
}

base::Error HttpError(const http::Response& resp, std::string_view body) {
  return WrapContextLengthError(provider::NewAPIError(
      resp.status_code, base::Errorf("openai responses: {}: {}", resp.status, body)));
}

}  // namespace

std::string EncodeResponsesResponse(const ResponsesResponse& response) {
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(response.id);
  w.Key("output").BeginArray();
  for (const ResponsesItem& item : response.output) WriteJSON(w, item);
  w.EndArray();
  if (response.usage) {
    w.Key("usage").BeginObject();
    w.Key("input_tokens").Int(response.usage->input_tokens);
    w.Key("output_tokens").Int(response.usage->output_tokens);
    w.Key("input_tokens_details").BeginObject();
    w.Key("cached_tokens").Int(response.usage->cached_tokens);
    w.EndObject();
    w.EndObject();
  }
  if (response.incomplete_reason) {
    w.Key("incomplete_details").BeginObject();
    w.Key("reason").String(*response.incomplete_reason);
    w.EndObject();
  }
  w.EndObject();
  auto text = std::move(w).Finish();
  return text ? *text : std::string();
}

provider::ChatResponse ConvertResponsesResponse(const ResponsesResponse& response) {
  provider::ChatResponse out;
  bool tool_use = false;
  for (const ResponsesItem& item : response.output) {
    if (item.type == "message") {
      for (const ResponsesContent& part : item.content) {
        if (part.type == "output_text" && !part.text.empty()) {
          out.content.emplace_back(message::TextBlock{.text = part.text});
        }
      }
    } else if (item.type == "reasoning") {
      std::string thinking;
      for (const ReasoningSummary& s : item.summary.value_or(std::vector<ReasoningSummary>{})) {
        if (s.text.empty()) continue;
        if (!thinking.empty()) thinking += "\n\n";
        thinking += s.text;
      }
      out.content.emplace_back(message::ThinkingBlock{.thinking = std::move(thinking),
                                                      .signature = item.encrypted_content});
    } else if (item.type == "function_call") {
      tool_use = true;
      out.content.emplace_back(
          message::ToolUseBlock{.id = message::NormalizeToolUseID(item.call_id),
                                .name = item.name,
                                .input = {item.arguments.empty() ? "{}" : item.arguments}});
    }
  }
  if (tool_use) {
    out.stop_reason = provider::kStopToolUse;
  } else if (response.incomplete_reason == "max_output_tokens") {
    out.stop_reason = provider::kStopMaxTokens;
  } else {
    out.stop_reason = provider::kStopEndTurn;
  }
  if (response.usage) {
    out.usage.input_tokens = response.usage->input_tokens;
    out.usage.output_tokens = response.usage->output_tokens;
    out.usage.cache_read_input_tokens = response.usage->cached_tokens;
  }
  return out;
}

std::string PreviewResponsesInput(std::string_view input) {
  return middleware::RewriteJSONArray(input,
                                      [](middleware::RawObject& item) {
                                        bool changed = middleware::PreviewContentBlockFields(item);
                                        changed |= middleware::PreviewStringField(
                                            item, "output", middleware::PreviewStringLeaf);
                                        changed |= middleware::PreviewStringField(
                                            item, "arguments", middleware::PreviewStringLeaf);
                                        return changed;
                                      })
      .text;
}

OpenAI::OpenAI(std::string_view base_url, TokenSource token_source, OpenAIOptions options)
    : base_url_(TrimTrailingSlashes(base_url)),
      token_source_(std::move(token_source)),
      options_(options),
      sink_(provider::SinkOrNop(nullptr)) {}

void OpenAI::SetHeader(std::string_view key, std::string_view value) { headers_.Set(key, value); }

void OpenAI::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::unique_lock lock(sink_mu_);
  sink_ = provider::SinkOrNop(std::move(sink));
}

std::shared_ptr<provider::MetricSink> OpenAI::Sink() const {
  std::shared_lock lock(sink_mu_);
  return sink_;
}

base::Result<http::Request> OpenAI::NewRequest(std::string body, bool stream) const {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/v1/responses";
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  if (stream) req.headers.Set("Accept", "text/event-stream");
  auto buffered = ApplyAuthAndBuffer(req, token_source_, &headers_);
  if (!buffered) return base::Fail(buffered.error());
  return req;
}

base::Result<provider::ChatResponse> OpenAI::Chat(const base::Context& ctx,
                                                  const provider::ChatParams& params) {
  LLMMetricRecorder recorder(Sink(), "openai", params);
  auto fail = [&](base::Error err) {
    recorder.Failure(err);
    return base::Fail(std::move(err));
  };
  auto body = BuildResponsesParams(params, /*stream=*/false);
  if (!body) return fail(body.error());
  auto req = NewRequest(std::move(*body), /*stream=*/false);
  if (!req) return fail(req.error());
  const std::string& sent = *req->body;
  middleware::CaptureRequest(ctx, sent, ResponsesRequestCapture());

  auto resp = http_.Do(ctx, *req);
  if (!resp) {
    DumpRequestOnError({.request_body = sent, .url = req->url});
    return fail(TransportError(resp.error()));
  }
  http::ReadAllResult all = http::ReadAll(*resp->body);
  resp->body->Close();
  if (resp->status_code >= 400) {
    DumpRequestOnError({.request_body = sent,
                        .response_body = all.bytes,
                        .trace_id = resp->headers.Get("x-trace-id"),
                        .status = resp->status_code,
                        .url = req->url});
    return fail(HttpError(*resp, all.bytes));
  }
  auto decoded = DecodeResponsesResponse(all.bytes);
  if (!decoded) return fail(base::Wrap(decoded.error(), "decode responses body"));
  middleware::CaptureResponse(ctx, all.bytes, ResponsesOutputPreviewer());

  provider::ChatResponse out = ConvertResponsesResponse(*decoded);
  recorder.Success(out.stop_reason, out.usage.input_tokens, out.usage.output_tokens,
                   out.usage.cache_read_input_tokens, 0);
  return out;
}

base::Result<provider::EventStream> OpenAI::ChatStream(const base::Context& ctx,
                                                       const provider::ChatParams& params) {
  auto recorder = std::make_shared<LLMMetricRecorder>(Sink(), "openai", params);
  auto fail = [&](base::Error err) {
    recorder->Failure(err);
    return base::Fail(std::move(err));
  };
  auto body = BuildResponsesParams(params, /*stream=*/true);
  if (!body) return fail(body.error());
  auto req = NewRequest(std::move(*body), /*stream=*/true);
  if (!req) return fail(req.error());
  const std::string& sent = *req->body;
  middleware::CaptureRequest(ctx, sent, ResponsesRequestCapture());

  // The call's own context: the stream task cancels it when it ends, which
  // releases the transfer, and so does the client when it goes.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  auto resp = http_.Do(call_ctx, *req);
  if (!resp) {
    cancel();
    return fail(TransportError(resp.error()));
  }
  if (resp->status_code >= 400) {
    http::ReadAllResult all = http::ReadAll(*resp->body);
    resp->body->Close();
    cancel();
    DumpRequestOnError({.request_body = sent,
                        .response_body = all.bytes,
                        .trace_id = resp->headers.Get("x-trace-id"),
                        .status = resp->status_code,
                        .url = req->url});
    return fail(HttpError(*resp, all.bytes));
  }
  provider::EventStream stream = provider::NewEventStream();
  tasks_.Start(call_ctx, cancel,
               [body = std::move(resp->body), stream, recorder,
                idle = options_.stream_idle_limit](const base::Context& task_ctx) mutable {
                 RunResponsesStream(task_ctx, std::move(body), stream, recorder, idle);
               });
  return stream;
}

}  // namespace zedod::cli::llm
