/*
 * Gives the uploaders one way to read environment values, shorten response bodies and join service
 * URLs, keeping no state of its own.
 */
#include "cli/telemetry/common.h"

#include <cstdlib>
#include <utility>

namespace zedod::cli::telemetry {

GetenvFunc EnvOrProcess(GetenvFunc getenv) {
  if (getenv) return getenv;
  return [](std::string_view name) {
    // The view may lack the terminating NUL that getenv needs, hence the copy. An unset variable
    // and an empty one both come back as "".
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
}

bool IsOffValue(std::string_view value) { return value == "1" || value == "true"; }

std::string TruncateBody(std::string_view text, std::size_t n) {
  std::string out(text.substr(0, n));
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  if (text.size() > n) out += "...";
  return out;
}

std::string_view TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string EndpointURL(std::string_view base_url, std::string_view path) {
  std::string url(TrimTrailingSlashes(base_url));
  url += path;
  return url;
}

}  // namespace zedod::cli::telemetry
