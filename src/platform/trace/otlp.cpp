/*
 * Encodes ended spans as JSON and exports them in two ways. OtlpHttpExporter turns a whole batch
 * into one OTLP/JSON document with EncodeOtlpJSON and posts it to a collector; FileSpanExporter
 * writes a separate indented record for each span with ReadableSpan. Both paths share
 * WriteAnyValue for attribute values, but their key names, time format and kind and status forms
 * differ. Either exporter reports a failure through base::Status and does not send the batch
 * again.
 */
#include "platform/trace/otlp.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <utility>

#include "base/json.h"

namespace zedod::platform::trace {

namespace {

using base::json::Writer;

// Nanoseconds since the epoch as decimal text, since present-day counts are beyond the 2^53 up to
// which a JSON reader using doubles is exact; one second after the epoch gives 1000000000.
std::string UnixNanos(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void WriteAnyValue(Writer& w, const AttributeValue& value) {
  w.BeginObject();
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.Key("stringValue").String(*s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // OTLP/JSON writes 64-bit integers as decimal strings.
    w.Key("intValue").String(std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&value)) {
    // JSON has no number for NaN or the infinities, so they go out as the strings protobuf's JSON
    // mapping uses.
    if (std::isfinite(*d)) {
      w.Key("doubleValue").Double(*d);
    } else {
      w.Key("doubleValue").String(std::isnan(*d) ? "NaN" : (*d > 0 ? "Infinity" : "-Infinity"));
    }
  } else {
    // What is left must be bool: std::get throws for another alternative, so a type added to
    // AttributeValue needs its own branch above.
    w.Key("boolValue").Bool(std::get<bool>(value));
  }
  w.EndObject();
}

void WriteOtlpAttributes(Writer& w, const std::vector<KeyValue>& attributes) {
  w.BeginArray();
  for (const KeyValue& kv : attributes) {
    w.BeginObject().Key("key").String(kv.key).Key("value");
    WriteAnyValue(w, kv.value);
    w.EndObject();
  }
  w.EndArray();
}

// OTLP numbers client spans 3 and internal spans 1; a kind other than kClient goes out as
// internal.
int OtlpKind(SpanKind kind) { return kind == SpanKind::kClient ? 3 : 1; }

void WriteOtlpSpan(Writer& w, const SpanData& s) {
  w.BeginObject();
  w.Key("traceId").String(s.span_context.trace_id.Hex());
  w.Key("spanId").String(s.span_context.span_id.Hex());
  if (s.parent.IsValid()) w.Key("parentSpanId").String(s.parent.span_id.Hex());
  w.Key("name").String(s.name);
  w.Key("kind").Int(OtlpKind(s.kind));
  w.Key("startTimeUnixNano").String(UnixNanos(s.start_time));
  w.Key("endTimeUnixNano").String(UnixNanos(s.end_time));
  w.Key("attributes");
  WriteOtlpAttributes(w, s.attributes);
  if (!s.events.empty()) {
    w.Key("events").BeginArray();
    for (const SpanEvent& e : s.events) {
      w.BeginObject().Key("timeUnixNano").String(UnixNanos(e.time)).Key("name").String(e.name);
      w.Key("attributes");
      WriteOtlpAttributes(w, e.attributes);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("status").BeginObject();
  w.StringIfNotEmpty("message", s.status_description);
  // The enum value goes out as it is, so renumbering StatusCode changes what the collector reads.
  w.Key("code").Int(static_cast<int>(s.status_code));
  w.EndObject();
  w.EndObject();
}

std::string_view KindName(SpanKind kind) {
  return kind == SpanKind::kClient ? "client" : "internal";
}

std::string_view StatusName(StatusCode code) {
  switch (code) {
    case StatusCode::kError:
      return "Error";
    case StatusCode::kOk:
      return "Ok";
    case StatusCode::kUnset:
      break;
  }
  return "Unset";
}

void WriteReadableAttributes(Writer& w, const std::vector<KeyValue>& attributes) {
  w.BeginArray();
  for (const KeyValue& kv : attributes) {
    w.BeginObject().Key("Key").String(kv.key).Key("Value");
    WriteAnyValue(w, kv.value);
    w.EndObject();
  }
  w.EndArray();
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Whole seconds go to the calendar and the remainder to nine digits: 1'500'000'000 gives
  // 1970-01-01T00:00:01.500000000Z.
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos % 1'000'000'000);
}

std::string ReadableSpan(const SpanData& s, const std::vector<KeyValue>& resource) {
  Writer w;
  w.BeginObject();
  w.Key("Name").String(s.name);
  w.Key("SpanContext").BeginObject();
  w.Key("TraceID").String(s.span_context.trace_id.Hex());
  w.Key("SpanID").String(s.span_context.span_id.Hex());
  w.EndObject();
  // Written for a root span as well, unlike parentSpanId in the OTLP form.
  w.Key("Parent").BeginObject();
  w.Key("TraceID").String(s.parent.trace_id.Hex());
  w.Key("SpanID").String(s.parent.span_id.Hex());
  w.EndObject();
  w.Key("SpanKind").String(KindName(s.kind));
  w.Key("StartTime").String(RFC3339Nano(s.start_time));
  w.Key("EndTime").String(RFC3339Nano(s.end_time));
  w.Key("Attributes");
  WriteReadableAttributes(w, s.attributes);
  w.Key("Events").BeginArray();
  for (const SpanEvent& e : s.events) {
    w.BeginObject().Key("Name").String(e.name).Key("Attributes");
    WriteReadableAttributes(w, e.attributes);
    w.Key("Time").String(RFC3339Nano(e.time));
    w.EndObject();
  }
  w.EndArray();
  w.Key("Status").BeginObject();
  w.Key("Code").String(StatusName(s.status_code));
  w.Key("Description").String(s.status_description);
  w.EndObject();
  w.Key("Resource");
  WriteReadableAttributes(w, resource);
  w.Key("InstrumentationScope").BeginObject().Key("Name").String(s.instrumentation_name);
  w.EndObject();
  w.EndObject();
  auto compact = std::move(w).Finish();
  return compact ? base::json::Indent(*compact, "", "\t") + "\n" : std::string();
}

}  // namespace

std::string EncodeOtlpJSON(const std::vector<KeyValue>& resource, std::span<const SpanData> spans) {
  // Groups spans by tracer name, as OTLP nests them: spans of b, a, b give scope a with one span
  // and then scope b with two, the map sorting the names and each list keeping input order. Keys
  // and pointers refer into spans, so no span is copied and spans must outlive the map.
  std::map<std::string_view, std::vector<const SpanData*>> by_scope;
  for (const SpanData& s : spans) by_scope[s.instrumentation_name].push_back(&s);
  Writer w;
  w.BeginObject().Key("resourceSpans").BeginArray().BeginObject();
  w.Key("resource").BeginObject().Key("attributes");
  WriteOtlpAttributes(w, resource);
  w.EndObject();
  w.Key("scopeSpans").BeginArray();
  for (const auto& [scope, list] : by_scope) {
    w.BeginObject().Key("scope").BeginObject().Key("name").String(scope).EndObject();
    w.Key("spans").BeginArray();
    for (const SpanData* s : list) WriteOtlpSpan(w, *s);
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject().EndArray().EndObject();
  auto out = std::move(w).Finish();
  return out ? std::move(*out) : std::string();
}

OtlpHttpExporter::OtlpHttpExporter(OtlpHttpOptions options) : options_(std::move(options)) {
  if (!options_.send) {
    client_ = std::make_shared<http::Client>();
    // The lambda holds its own share of the client, so a copy of send stays usable after the
    // exporter is gone.
    options_.send = [client = client_](const base::Context& ctx, const http::Request& request) {
      return client->Do(ctx, request);
    };
  }
}

base::Status OtlpHttpExporter::Export(const base::Context& parent,
                                      std::span<const SpanData> spans) {
  if (spans.empty()) return base::Ok();
  auto [ctx, cancel] = base::WithTimeout(parent, options_.timeout);
  http::Request request;
  request.method = "POST";
  request.url = options_.url;
  request.headers.Set("Content-Type", "application/json");
  request.body = EncodeOtlpJSON(options_.resource, spans);
  request.same_origin_redirects_only = true;
  auto response = options_.send(ctx, request);
  if (!response) {
    cancel();
    return base::Fail(base::Wrap(response.error(), "export spans"));
  }
  // The answer is read (bounded by the time-out) so the connection can be kept.
  auto answer = http::ReadAll(*response->body);
  response->body->Close();
  // Comes after the read, which runs under the same deadline, and before the error check, so both
  // outcomes release the context.
  cancel();
  if (answer.err) return base::Fail(base::Wrap(*answer.err, "export spans"));
  if (response->status_code < 200 || response->status_code > 299) {
    return base::Fail(base::Error("export spans: collector answered " + response->status));
  }
  return base::Ok();
}

FileSpanExporter::FileSpanExporter(int fd, std::vector<KeyValue> resource)
    : fd_(fd), resource_(std::move(resource)) {}

base::Status FileSpanExporter::Export(const base::Context&, std::span<const SpanData> spans) {
  std::string text;
  // Encoded before the lock is taken, so a large batch does not hold up another writer.
  for (const SpanData& s : spans) text += ReadableSpan(s, resource_);
  // Held over the whole loop, so that two exports cannot mix their text when write takes only part
  // of it.
  std::lock_guard lock(mu_);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since retrying it could loop forever; text already written
    // stays in the file.
    if (n <= 0) return base::Fail(base::Error("write span file"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace zedod::platform::trace
