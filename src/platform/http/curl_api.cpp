/*
 * Loads the HTTP client's libcurl module through a function-local static, so the loader lambda
 * runs once and later calls get a reference to the stored result. A load that fails and a libcurl
 * that does not start both leave through the same wrapper, so callers need to match only
 * kErrClientUnavailable.
 */
#include "platform/http/curl_api.h"

#include "platform/os/module.h"

namespace zedod::platform::http {
namespace {

const platform::os::ModuleSpec kCurlModule = {
    .file = "libzedod_curl.so",
    .entry = "zedod_curl_api",
    .version = ZEDOD_CURL_API_VERSION,
#ifdef ZEDOD_CURL_MODULE_BUILT_AT
    .built_at = ZEDOD_CURL_MODULE_BUILT_AT,
#endif
    .what = "HTTP client",
};

}  // namespace

const base::Result<const ZedodCurlApi*>& Curl() {
  static const base::Result<const ZedodCurlApi*> api = []() -> base::Result<const ZedodCurlApi*> {
    const auto& table = platform::os::LoadModule<ZedodCurlApi>(kCurlModule);
    auto unavailable = [](const base::Error& why) {
      return base::Fail(base::Error("HTTP client: " + why.What())
                            .WithCause(kErrClientUnavailable, /*in_text=*/false));
    };
    if (!table) return unavailable(table.error());
    const ZedodCurlApi* c = *table;
    // A module that loads may still carry a failed global_init; its table is then used only for
    // easy_strerror and is not handed out.
    if (c->global_init != CURLE_OK) {
      return unavailable(
          base::Errorf("libcurl did not start: {}", c->easy_strerror(c->global_init)));
    }
    return c;
  }();
  return api;
}

}  // namespace zedod::platform::http
