/*
 * Carries model calls over HTTP to the gateway, whole or streamed, and reports their outcome as
 * metrics. A protocol's function builds the request through NewPost or NewPostTo; Exchange then
 * reads the entire answer, while OpenStream waits only for the head and leaves the body to a
 * stream task. MeteredGatewayClient puts a recorder around both ways: Chat settles it before
 * returning, whereas ChatStream shares it with the task that goes on after the call has returned.
 * Header and sink changes are locked, so they may come while calls run.
 */
#include "cli/llm/gateway_client.h"

#include <mutex>
#include <utility>

#include "cli/llm/error_dump.h"

namespace zedod::cli::llm {
namespace {

namespace http = platform::http;

void DumpFailedAnswer(const http::Request& request, const http::Response& head,
                      std::string_view body) {
  // The request's body must be set, since it is dereferenced here; NewPostTo always sets it.
  DumpRequestOnError({.request_body = *request.body,
                      .response_body = body,
                      .trace_id = head.headers.Get("x-trace-id"),
                      .status = head.status_code,
                      .url = request.url});
}

}  // namespace

void MeteredClient::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::unique_lock lock(mu_);
  sink_ = provider::SinkOrNop(std::move(sink));
}

std::shared_ptr<provider::MetricSink> MeteredClient::Sink() const {
  std::shared_lock lock(mu_);
  // Returns a shared pointer, so a call keeps its sink alive even when SetMetricSink replaces it
  // meanwhile.
  return sink_;
}

GatewayClient::GatewayClient(std::string_view base_url, TokenSource token_source,
                             GatewayClientOptions options)
    : token_source_(std::move(token_source)), options_(options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

void GatewayClient::SetHeader(std::string_view key, std::string_view value) {
  headers_.Set(key, value);
}

base::Result<http::Request> GatewayClient::NewPost(std::string_view path, std::string body,
                                                   std::string_view accept) const {
  std::string url = base_url_;
  url += path;
  return NewPostTo(std::move(url), std::move(body), accept);
}

base::Result<http::Request> GatewayClient::NewPostTo(std::string url, std::string body,
                                                     std::string_view accept) const {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  if (!accept.empty()) req.headers.Set("Accept", accept);
  // Comes after Content-Type and Accept, so a dynamic header of the same name wins over them. Only
  // failure matters here: the returned pointer refers to the local req and must not outlive this
  // function.
  if (auto prepared = ApplyAuthAndBuffer(req, token_source_, &headers_); !prepared) {
    return base::Fail(prepared.error());
  }
  return req;
}

base::Result<GatewayClient::Answer> GatewayClient::Exchange(const base::Context& ctx,
                                                            const http::Request& request,
                                                            Dump dump) const {
  auto resp = http_.Do(ctx, request);
  if (!resp) {
    if (dump == Dump::kYes) DumpRequestOnError({.request_body = *request.body, .url = request.url});
    // Nothing is retried here; the error's mark tells the caller whether sending again could help.
    return base::Fail(TransportError(resp.error()));
  }
  // A read failure does not fail the exchange. It travels in the Answer beside the bytes that did
  // arrive, and whoever reads the answer has to look at it.
  http::ReadAllResult all = http::ReadAll(*resp->body);
  resp->body->Close();
  // Must precede the return, which moves the head and the bytes away.
  if (dump == Dump::kYes && resp->status_code >= 400) DumpFailedAnswer(request, *resp, all.bytes);
  return Answer{.head = std::move(*resp), .all = std::move(all)};
}

base::Result<provider::EventStream> GatewayClient::OpenStream(const base::Context& ctx,
                                                              const http::Request& request,
                                                              Dump dump,
                                                              const StatusErrorFunc& status_error,
                                                              StreamReader reader) {
  // A context of the call's own lets this one stream be stopped without touching the caller's
  // context. Until the task is started, each early return has to cancel it here.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  auto resp = http_.Do(call_ctx, request);
  if (!resp) {
    cancel();
    if (dump == Dump::kYes) DumpRequestOnError({.request_body = *request.body, .url = request.url});
    return base::Fail(TransportError(resp.error()));
  }
  if (resp->status_code >= 400) {
    http::ReadAllResult all = http::ReadAll(*resp->body);
    resp->body->Close();
    // Cancelled only after the error body has been read, because the request runs under this
    // context and cancelling earlier could cut the body short.
    cancel();
    if (dump == Dump::kYes) DumpFailedAnswer(request, *resp, all.bytes);
    return base::Fail(status_error(*resp, all.bytes));
  }
  provider::EventStream stream = provider::NewEventStream();
  // The task and the caller share the stream, while the body and the reader move into the task.
  // The idle limit is copied, so the task does not reach back into the client for it.
  tasks_.Start(call_ctx, cancel,
               [reader = std::move(reader), body = std::move(resp->body), stream,
                idle = options_.stream_idle_limit](const base::Context& task_ctx) mutable {
                 reader(task_ctx, std::move(body), stream, idle);
               });
  return stream;
}

MeteredGatewayClient::MeteredGatewayClient(const Protocol& protocol, std::string_view base_url,
                                           TokenSource token_source, GatewayClientOptions options)
    : GatewayClient(base_url, std::move(token_source), options), protocol_(protocol) {}

base::Result<provider::ChatResponse> MeteredGatewayClient::Chat(
    const base::Context& ctx, const provider::ChatParams& params) {
  // Made before the request is built, so that a failing token source is counted as a failed call
  // as well. The sink is taken once; a later change affects later calls only.
  LLMMetricRecorder recorder(Sink(), std::string(protocol_.provider), params);
  // Each early return goes through here, so no failure leaves without being recorded.
  auto fail = [&](base::Error err) {
    recorder.Failure(err);
    return base::Fail(std::move(err));
  };
  auto req = protocol_.new_request(*this, ctx, params, /*stream=*/false);
  if (!req) return fail(req.error());
  auto answer = Exchange(ctx, *req, protocol_.dump);
  if (!answer) return fail(answer.error());
  // Gets answers of status 400 or more too, since Exchange passes them on; turning those into
  // errors is the protocol's part.
  auto out = protocol_.read_answer(ctx, *answer);
  if (!out) return fail(out.error());
  recorder.Success(out->stop_reason, out->usage.input_tokens, out->usage.output_tokens,
                   out->usage.cache_read_input_tokens, out->usage.cache_creation_input_tokens);
  return out;
}

base::Result<provider::EventStream> MeteredGatewayClient::ChatStream(
    const base::Context& ctx, const provider::ChatParams& params) {
  auto recorder =
      std::make_shared<LLMMetricRecorder>(Sink(), std::string(protocol_.provider), params);
  auto fail = [&](base::Error err) {
    recorder->Failure(err);
    return base::Fail(std::move(err));
  };
  auto req = protocol_.new_request(*this, ctx, params, /*stream=*/true);
  if (!req) return fail(req.error());
  // The lambda adds the recorder to the four arguments a StreamReader gets. It copies the function
  // pointer and does not capture this.
  auto stream = OpenStream(ctx, *req, protocol_.dump, protocol_.stream_status_error,
                           [recorder, read = protocol_.read_stream](
                               const base::Context& task_ctx, std::unique_ptr<http::Body> body,
                               const provider::EventStream& out, std::chrono::nanoseconds idle) {
                             read(task_ctx, std::move(body), out, recorder, idle);
                           });
  // When opening fails the reader has never run, so the failure is recorded here. Once a stream is
  // returned, recording its outcome is left to read_stream.
  if (!stream) return fail(stream.error());
  return stream;
}

}  // namespace zedod::cli::llm
