// GatewayClient: what the model clients that post JSON to the backend gateway
// themselves (chat completions, OpenAI Responses, Gemini) hold alike: the
// gateway base URL, the token source, the dynamic headers, the stream idle
// limit, the HTTP client and the stream tasks; the building of a request, one
// whole exchange, and the opening of a streaming call up to its stream task.
// MeteredClient: the metric sink a client reports its calls to, set through
// the router. MeteredGatewayClient: the calls of a gateway client that reports
// them (chat completions, OpenAI Responses), its protocol given as a table.
//
// The clients derive from GatewayClient and add their own request bodies,
// error texts and stream readers; every member runs on the calling thread of
// a model call. THREAD-SAFETY: every member may be called from any thread,
// and calls may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/llm/call_metrics.h"
#include "cli/llm/gateway.h"
#include "cli/llm/stream_tasks.h"
#include "platform/http/http.h"
#include "platform/http/sse.h"
#include "provider/metrics.h"
#include "provider/provider.h"

namespace zedod::cli::llm {

struct GatewayClientOptions {
  // The longest wait for the next line or event of a stream.
  std::chrono::nanoseconds stream_idle_limit = platform::http::kStreamIdleLimit;
};

// The metric sink of a client that reports its calls, set through the router.
class MeteredClient : public provider::MetricSinkSettable {
 public:
  // Null selects the no-op sink.
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink) final;

 protected:
  // Never null.
  std::shared_ptr<provider::MetricSink> Sink() const;

 private:
  mutable std::shared_mutex mu_;                                               // guards sink_
  std::shared_ptr<provider::MetricSink> sink_ = provider::SinkOrNop(nullptr);  // never null
};

class GatewayClient : public provider::StreamingLLM, public provider::HeaderSettable {
 public:
  ~GatewayClient() override = default;
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  void SetHeader(std::string_view key, std::string_view value) final;

  // Whether a failed exchange is written to an error dump.
  enum class Dump : bool { kNo, kYes };

  // A whole answer: its head (the body already read and closed) and its bytes.
  struct Answer {
    platform::http::Response head;
    platform::http::ReadAllResult all;
  };

  // POST <base><path> with `body` and "Content-Type: application/json", then
  // "Accept: <accept>" when given, prepared for the gateway (token, dynamic
  // headers, no User-Agent); fails as the token source does.
  base::Result<platform::http::Request> NewPost(std::string_view path, std::string body,
                                                std::string_view accept) const;
  // The same to a whole URL.
  base::Result<platform::http::Request> NewPostTo(std::string url, std::string body,
                                                  std::string_view accept) const;

 protected:
  // `base_url` is the gateway base URL; trailing slashes are dropped.
  GatewayClient(std::string_view base_url, TokenSource token_source, GatewayClientOptions options);

  // What a failed answer (status 400 or more) becomes, from its head and its
  // whole body.
  using StatusErrorFunc =
      std::function<base::Error(const platform::http::Response& head, std::string_view body)>;
  // Reads a streaming call's body to its end on the call's stream task, fills
  // the stream and closes it.
  using StreamReader = std::move_only_function<void(
      const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
      const provider::EventStream& out, std::chrono::nanoseconds idle_limit)>;

  // Sends `request` and reads the whole answer, whatever its status; a
  // transport failure fails as TransportError. With Dump::kYes a transport
  // failure and an answer of status 400 or more are dumped.
  base::Result<Answer> Exchange(const base::Context& ctx, const platform::http::Request& request,
                                Dump dump) const;

  // Sends `request` under a cancellable context of the call's own and, once
  // the head has come with a status below 400, runs `reader` on a stream task
  // and returns the stream it fills; the task cancels that context when it
  // ends, and so does the client when it goes. A transport failure fails as
  // TransportError, an answer of status 400 or more as `status_error` makes
  // it after its whole body is read; with Dump::kYes both are dumped.
  base::Result<provider::EventStream> OpenStream(const base::Context& ctx,
                                                 const platform::http::Request& request, Dump dump,
                                                 const StatusErrorFunc& status_error,
                                                 StreamReader reader);

  const std::string& base_url() const { return base_url_; }

 private:
  platform::http::Client http_;
  std::string base_url_;
  TokenSource token_source_;
  GatewayClientOptions options_;
  DynamicHeaders headers_;
  StreamTasks tasks_;  // last: running streams stop before the rest goes
};

// A gateway client that reports each call to its metric sink: Chat and
// ChatStream written once, the protocol's own parts taken from its table.
class MeteredGatewayClient : public GatewayClient, public MeteredClient {
 public:
  struct Protocol {
    // The calls' `provider` metric tag; "" derives it from the model id.
    std::string_view provider;
    // Whether failed exchanges are written to an error dump.
    Dump dump;
    // The body of a call, recorded on the trace span of `ctx`, as a request
    // `client` prepared.
    base::Result<platform::http::Request> (*new_request)(const GatewayClient& client,
                                                         const base::Context& ctx,
                                                         const provider::ChatParams& params,
                                                         bool stream);
    // The reply of a non-streaming call from its whole answer, whatever its
    // status.
    base::Result<provider::ChatResponse> (*read_answer)(const base::Context& ctx,
                                                        const Answer& answer);
    // What a refused streaming call (status 400 or more) fails with.
    base::Error (*stream_status_error)(const platform::http::Response& head, std::string_view body);
    // The stream task of one call: reads `body` to its end, fills `out` and
    // closes it.
    void (*read_stream)(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
                        const provider::EventStream& out,
                        const std::shared_ptr<LLMMetricRecorder>& recorder,
                        std::chrono::nanoseconds idle_limit);
  };

  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatParams& params) final;
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatParams& params) final;

 protected:
  // `protocol` lives as long as the program.
  MeteredGatewayClient(const Protocol& protocol, std::string_view base_url,
                       TokenSource token_source, GatewayClientOptions options);

 private:
  const Protocol& protocol_;
};

}  // namespace zedod::cli::llm
