/*
 * Sets up trace export for the process from environment variables and hands back the means to
 * flush it and shut it down. Init settles the endpoint and the resource first and returns early on
 * an error, before a provider is installed. After that, spans go through one provider to the OTLP
 * exporter and, when asked for, to a debug file. The returned closures tie the provider's end to
 * the debug descriptor's.
 */
#include "cli/tracing/tracing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "base/text.h"
#include "cli/auth/bearer.h"
#include "platform/http/http.h"
#include "platform/trace/otlp.h"
#include "platform/trace/sdk.h"

namespace zedod::cli::tracing {

namespace {

namespace trace = platform::trace;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr auto kExportTimeout = 3s;
constexpr auto kAuthClientTimeout = 10s;
// One deadline for the last flush and the provider's shutdown together, not for each.
constexpr auto kShutdownBound = 10s;
constexpr auto kFlushBound = 5s;

// "%XX" decoded; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present, so "a%4" is malformed while "a%20b" becomes "a b". Checking
    // them here also keeps std::stoi from throwing.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Adds the attribute only when its key is not there yet: whoever puts a key first wins, so the
// order of the calls in BuildResource is the order of precedence.
void PutBeneath(std::vector<trace::KeyValue>& attrs, trace::KeyValue kv) {
  auto it = std::ranges::find(attrs, kv.key, &trace::KeyValue::key);
  if (it == attrs.end()) attrs.push_back(std::move(kv));
}

// The resource: our three attributes over those of the standard resource
// variables.
base::Result<std::vector<trace::KeyValue>> BuildResource(std::string_view service_name,
                                                         std::string_view version,
                                                         std::string_view user_id,
                                                         const auth::GetenvFunc& getenv) {
  std::vector<trace::KeyValue> attrs{trace::String("service.name", std::string(service_name)),
                                     trace::String("service.version", std::string(version))};
  if (!user_id.empty()) attrs.push_back(trace::String("user.id", std::string(user_id)));
  if (std::string name = getenv("OTEL_SERVICE_NAME"); !name.empty()) {
    PutBeneath(attrs, trace::String("service.name", name));
  }
  const std::string listed = getenv("OTEL_RESOURCE_ATTRIBUTES");
  // The views below point into `listed`, which must therefore stay alive and unchanged through the
  // loop.
  std::string_view rest = listed;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty entries are skipped: "a=1,,b=2," gives two attributes.
    if (base::TrimSpace(item).empty()) continue;
    // Splits at the first '=', so "k=a=b" has the value "a=b" and "k=" an empty one. An entry
    // without '=' fails the whole resource, and with it Init.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(
          base::Errorf("invalid OTEL_RESOURCE_ATTRIBUTES entry {}", base::Quote(item)));
    }
    std::string key(base::TrimSpace(item.substr(0, eq)));
    auto value = PercentDecode(base::TrimSpace(item.substr(eq + 1)));
    if (key.empty() || !value) {
      return base::Fail(
          base::Errorf("invalid OTEL_RESOURCE_ATTRIBUTES entry {}", base::Quote(item)));
    }
    PutBeneath(attrs, trace::String(std::move(key), std::move(*value)));
  }
  return attrs;
}

// Judges by the origin alone, so a URL without one or with another scheme is refused.
bool HttpURL(std::string_view url) {
  auto origin = http::OriginOf(url);
  return origin && (origin->starts_with("http://") || origin->starts_with("https://"));
}

}  // namespace

Tracing Init(const base::Context&, std::string_view service_name, std::string_view version,
             const auth::TokenSource& token_source, std::string_view user_id,
             const Environment& env) {
  // Only the exact text "true" switches tracing off; "1" does not.
  if (env.getenv("ZEDOD_OTEL_DISABLED") == "true") return {};

  const std::string collector = env.getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  // env.backend is dereferenced only when no collector is named, so it must be set in that case.
  const std::string endpoint =
      !collector.empty() ? collector
                         : auth::APIBaseURL(*env.backend, env.getenv) + "/code/api/v1/otel";
  const std::string debug_path = env.getenv("ZEDOD_OTEL_DEBUG");

  auto resource = BuildResource(service_name, version, user_id, env.getenv);
  if (!resource) return Tracing{.error = base::Wrap(resource.error(), "create resource")};

  std::string url = endpoint;
  while (url.ends_with('/')) url.pop_back();
  url += "/v1/traces";
  if (!HttpURL(url)) {
    return Tracing{.error = base::Wrap(http::kErrInvalidURL, "create OTLP exporter")};
  }
  // The resource is copied, not moved, because the debug exporter needs it again.
  trace::OtlpHttpOptions options{.url = url, .resource = *resource, .timeout = kExportTimeout};
  // Only the backend gets the user's token; a collector of the user's choice never does.
  if (collector.empty() && token_source) {
    // Held by a shared pointer so that copies of the closures below use one client, which lives as
    // long as the last of them.
    auto client =
        std::make_shared<http::Client>(http::ClientOptions{.timeout = kAuthClientTimeout});
    auth::BearerTransport bearer{
        .token_source = token_source,
        .base = [client](const base::Context& ctx,
                         const http::Request& request) { return client->Do(ctx, request); },
        .on_token_error = auth::OnTokenError::kProceed};
    options.send = [bearer = std::move(bearer)](const base::Context& ctx,
                                                const http::Request& request) {
      return bearer.RoundTrip(ctx, request);
    };
  }
  std::vector<std::shared_ptr<trace::SpanProcessor>> processors{
      std::make_shared<trace::BatchSpanProcessor>(
          std::make_shared<trace::OtlpHttpExporter>(std::move(options)))};

  // The debug file holds previews of prompts, tool arguments and results:
  // only its owner may read it.
  int debug_fd = -1;
  if (!debug_path.empty()) {
    // Each start empties the file, and O_CLOEXEC keeps child processes from inheriting it. When
    // the open fails, tracing goes on with the OTLP exporter alone.
    debug_fd = ::open(debug_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (debug_fd >= 0) {
      processors.push_back(std::make_shared<trace::SimpleSpanProcessor>(
          std::make_shared<trace::FileSpanExporter>(debug_fd, *resource)));
    }
  }

  auto provider = std::make_shared<trace::SdkTracerProvider>(std::move(processors));
  // From here on the provider is the process-wide one, so nothing after this line may fail.
  trace::SetTracerProvider(provider);

  Tracing out;
  out.endpoint = endpoint;
  // The weak pointer lets a kept flush closure outlive the provider without prolonging its life;
  // once the provider is gone, the call does nothing.
  out.flush = [weak = std::weak_ptr(provider)] {
    if (auto p = weak.lock()) p->ForceFlush(std::chrono::steady_clock::now() + kFlushBound);
  };
  // Copies of this closure share the flag, so the body runs once however many are called, and a
  // second caller waits for the first to finish. The descriptor is closed last because the debug
  // exporter may write to it until Shutdown returns.
  out.shutdown = [provider, debug_fd, done = std::make_shared<std::once_flag>()] {
    std::call_once(*done, [&] {
      const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;
      provider->ForceFlush(deadline);
      provider->Shutdown(deadline);
      if (debug_fd >= 0) ::close(debug_fd);
    });
  };
  return out;
}

// Needs a 'v' and then a digit: "v1.2" and "vv1" pass, while "1.2", "v" and "vnext" do not.
bool IsReleaseBuild(std::string_view version) {
  if (!version.starts_with('v')) return false;
  while (version.starts_with('v')) version.remove_prefix(1);
  return !version.empty() && std::isdigit(static_cast<unsigned char>(version.front())) != 0;
}

// Not the opposite of IsReleaseBuild: "1.2" is neither. "preview-7" passes, "preview" alone does
// not.
bool IsInternalBuild(std::string_view version) {
  return version == "dev" || version.starts_with("preview-");
}

}  // namespace zedod::cli::tracing
