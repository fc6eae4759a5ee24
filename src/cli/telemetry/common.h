// Small pieces the analytics tracker and the metrics sink share: the
// environment seam, the off switch, the shortened
// response bodies of log lines. Pure functions; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zedod::cli::telemetry {

// Reads one environment variable ("" when unset).
using GetenvFunc = std::function<std::string(std::string_view name)>;

// `getenv` itself, or one reading the process environment when it is empty.
GetenvFunc EnvOrProcess(GetenvFunc getenv);

// Whether an off-switch variable switches telemetry off: exactly "1" or
// "true" ("TRUE", "yes" and "0" leave it on).
bool IsOffValue(std::string_view value);

// A response body for one log line: every line feed becomes a blank, and a
// text longer than `n` bytes is cut to its first `n` bytes followed by "...".
std::string TruncateBody(std::string_view text, std::size_t n);

// `url` without trailing slashes.
std::string_view TrimTrailingSlashes(std::string_view url);

// An endpoint under a service: `base_url` without trailing slashes, then
// `path`.
std::string EndpointURL(std::string_view base_url, std::string_view path);

}  // namespace zedod::cli::telemetry
