// Exporters of finished spans: OTLP over HTTP with the JSON encoding (to a
// collector or the product's backend), and a readable JSON file for local
// debugging.
//
// Both are driven by a span processor (sdk.h): the OTLP exporter from the
// batching thread, the file exporter from the thread that ends a span.
// THREAD-SAFETY: Export may be called from any thread; the file exporter
// serialises its writes.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/trace/sdk.h"

namespace zedod::platform::trace {

// The OTLP/JSON request body ("ExportTraceServiceRequest") for `spans` under
// one resource, the spans grouped by their tracer's name.
std::string EncodeOtlpJSON(const std::vector<KeyValue>& resource, std::span<const SpanData> spans);

// Sends one request; the default is a plain client's Do.
using HttpSend = std::function<base::Result<http::Response>(const base::Context& ctx,
                                                            const http::Request& request)>;

struct OtlpHttpOptions {
  std::string url;  // the full URL, ".../v1/traces"
  std::vector<KeyValue> resource;
  // Bounds each export, the request and the answer.
  std::chrono::milliseconds timeout{3000};
  HttpSend send;  // none: a client of this exporter's own
};

// POSTs each batch as application/json; any answer but 2xx is an error.
class OtlpHttpExporter final : public SpanExporter {
 public:
  explicit OtlpHttpExporter(OtlpHttpOptions options);
  base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) override;

 private:
  OtlpHttpOptions options_;
  std::shared_ptr<http::Client> client_;
};

// Writes each span to an open descriptor as indented JSON, one object per
// span; does not own the descriptor.
class FileSpanExporter final : public SpanExporter {
 public:
  FileSpanExporter(int fd, std::vector<KeyValue> resource);
  base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) override;

 private:
  std::mutex mu_;
  int fd_;
  std::vector<KeyValue> resource_;
};

}  // namespace zedod::platform::trace
