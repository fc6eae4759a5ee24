/*
 * Loads the OpenSSL module and gives out its function table, with Open reducing the result to
 * success or an error.
 */
#include "platform/tls/tls.h"

#include "platform/os/module.h"

namespace zedod::platform::tls {
namespace {

const platform::os::ModuleSpec kTlsModule = {
    .file = "libzedod_tls.so",
    .entry = "zedod_tls_api",
    .version = ZEDOD_TLS_API_VERSION,
#ifdef ZEDOD_TLS_MODULE_BUILT_AT
    .built_at = ZEDOD_TLS_MODULE_BUILT_AT,
#endif
    .what = "TLS library",
};

}  // namespace

const base::Result<const ZedodTlsApi*>& Api() {
  // The static is initialised once, even with several threads calling, and keeps a failure too, so
  // a failed load is not retried.
  static const base::Result<const ZedodTlsApi*> api = []() -> base::Result<const ZedodTlsApi*> {
    const auto& table = platform::os::LoadModule<ZedodTlsApi>(kTlsModule);
    if (!table) return base::Fail(base::Error("TLS: " + table.error().What()));
    return *table;
  }();
  return api;
}

base::Status Open() {
  if (const auto& api = Api(); !api) return base::Fail(api.error());
  return base::Ok();
}

}  // namespace zedod::platform::tls
