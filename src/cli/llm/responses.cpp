/*
 * Talks to /v1/responses: chat parameters become a request, and a complete answer becomes a
 * ChatResponse. The steps are tied together by kResponsesProtocol, the table the OpenAI
 * constructor hands to MeteredGatewayClient. A request is captured for tracing as soon as it is
 * built; a complete answer is captured only after its status and its decoding have been checked.
 * The capture settings are function-local statics, built on first use and then shared by all
 * calls.
 */
#include "cli/llm/responses.h"

#include <utility>

#include "cli/llm/middleware/trace_capture.h"
#include "message/utils.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

namespace json = base::json;
namespace http = platform::http;

// The system_extractor is left empty, and the previewer differs from the Messages layout because
// input items carry tool data in "output" and "arguments" members.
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

// Used for complete answers and, through the protocol table, for streams refused by status, so
// both report the same error text. The response body is part of that text.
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
  // Absent usage and an absent incomplete reason leave their keys out instead of writing null. The
  // cached count is flat in the struct but nested under "input_tokens_details" here.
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

// Output items are converted in order, and items or message parts of other types are skipped. The
// tool-use flag is gathered on the way because the stop reason depends on it.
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
        // Empty summaries are skipped before the separator is added, so "A", "" and "B" give two
        // paragraphs with a single blank line between them.
        if (s.text.empty()) continue;
        if (!thinking.empty()) thinking += "\n\n";
        thinking += s.text;
      }
      // The block is added even when no summary has text, so that the encrypted content is still
      // carried along as its signature.
      out.content.emplace_back(message::ThinkingBlock{.thinking = std::move(thinking),
                                                      .signature = item.encrypted_content});
    } else if (item.type == "function_call") {
      tool_use = true;
      // Empty arguments become "{}", so the tool input is a JSON object even for a call without
      // parameters.
      out.content.emplace_back(
          message::ToolUseBlock{.id = message::NormalizeToolUseID(item.call_id),
                                .name = item.name,
                                .input = {item.arguments.empty() ? "{}" : item.arguments}});
    }
  }
  // A function call takes precedence over an incomplete reason. Of the incomplete reasons only
  // "max_output_tokens" is told apart; any other ends as a normal end of turn.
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
                                        // The rule by type runs first and, for an item type it has
                                        // no case for, only redacts. A 600-byte "output" string is
                                        // therefore still whole here and is cut to 512 bytes plus
                                        // the marker by the next step. `|=` makes sure that all
                                        // three steps run.
                                        bool changed = middleware::PreviewContentBlockFields(item);
                                        changed |= middleware::PreviewStringField(
                                            item, "output", middleware::PreviewStringLeaf);
                                        changed |= middleware::PreviewStringField(
                                            item, "arguments", middleware::PreviewStringLeaf);
                                        return changed;
                                      })
      .text;
}

namespace {

base::Result<http::Request> NewResponsesRequest(const GatewayClient& client,
                                                const base::Context& ctx,
                                                const provider::ChatParams& params, bool stream) {
  auto body = BuildResponsesParams(params, stream);
  if (!body) return base::Fail(body.error());
  auto req = client.NewPost("/v1/responses", std::move(*body), stream ? "text/event-stream" : "");
  // The body was moved into the request, so capture reads it from there; `body` no longer holds
  // it. A request that could not be built is not captured.
  if (req) middleware::CaptureRequest(ctx, *req->body, ResponsesRequestCapture());
  return req;
}

base::Result<provider::ChatResponse> ReadResponsesAnswer(const base::Context& ctx,
                                                         const GatewayClient::Answer& answer) {
  const std::string& bytes = answer.all.bytes;
  // Error answers leave before decoding and capture, so their bodies appear in the returned error
  // and not as a response on the span.
  if (answer.head.status_code >= 400) return base::Fail(HttpError(answer.head, bytes));
  auto decoded = DecodeResponsesResponse(bytes);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode responses body"));
  // Capture gets the received bytes, not a re-encoding of `decoded`, so members the decoder does
  // not keep are still recorded.
  middleware::CaptureResponse(ctx, bytes, ResponsesOutputPreviewer());
  return ConvertResponsesResponse(*decoded);
}

// Only the non-streamed path goes through ReadResponsesAnswer; a stream is handed to
// RunResponsesStream, and a stream's error status to HttpError.
const MeteredGatewayClient::Protocol kResponsesProtocol{
    .provider = "openai",
    .dump = GatewayClient::Dump::kYes,
    .new_request = NewResponsesRequest,
    .read_answer = ReadResponsesAnswer,
    .stream_status_error = HttpError,
    .read_stream = RunResponsesStream,
};

}  // namespace

OpenAI::OpenAI(std::string_view base_url, TokenSource token_source, OpenAIOptions options)
    : MeteredGatewayClient(kResponsesProtocol, base_url, std::move(token_source), options) {}

}  // namespace zedod::cli::llm
