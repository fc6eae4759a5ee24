// Tracing set-up: installs the process-wide tracer provider once at start,
// exporting spans over OTLP/HTTP to the product's backend (or to a collector
// named by OTEL_EXPORTER_OTLP_ENDPOINT) and, when ZEDOD_OTEL_DEBUG names a
// file, also writing every span to it as readable JSON. Also the two tests on
// the build's version.
//
// The process entry calls Init on the main thread once the account is
// established, keeps the shutdown step for its end and hands the flush step
// and the endpoint to the interactive application. The steps may be called
// from any thread; the shutdown once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/auth/auth.h"
#include "cli/auth/backend.h"

namespace zedod::cli::tracing {

struct Tracing {
  // Flushes pending spans, shuts the provider down and closes the debug file,
  // all within 10 seconds. Does nothing when tracing is off.
  std::function<void()> shutdown = [] {};
  // Flushes pending spans within 5 seconds. Does nothing when tracing is off.
  std::function<void()> flush = [] {};
  // Where spans go, without "/v1/traces"; empty when tracing is off.
  std::string endpoint;
  // Why set-up failed; the two steps then do nothing.
  std::optional<base::Error> error;
};

// Where the process entry's environment and backend come from; tests point
// them elsewhere.
struct Environment {
  auth::GetenvFunc getenv = auth::ProcessGetenv;
  const auth::BackendSettings* backend = &auth::BuiltInBackend();
};

// Sets tracing up and installs the provider process-wide. `token_source` may
// be empty (no token); `user_id` may be empty (no "user.id").
Tracing Init(const base::Context& ctx, std::string_view service_name, std::string_view version,
             const auth::TokenSource& token_source, std::string_view user_id,
             const Environment& env = {});

// "v1.0.12" yes; "dev", "v", "version" and "" no: a "v" (any number of them)
// followed by a decimal digit.
bool IsReleaseBuild(std::string_view version);
// "dev" exactly, or anything beginning with "preview-".
bool IsInternalBuild(std::string_view version);

}  // namespace zedod::cli::tracing
