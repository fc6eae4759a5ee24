// Each OpenSSL function the program calls, defined under its own name as a
// call through libzedod_tls.so's table. This package is compiled with hidden
// visibility, so these names never leave the executable: the module's own
// references to OpenSSL still reach OpenSSL.
#include <cstdio>
#include <cstdlib>

#include "platform/tls/tls.h"

namespace {

const ZedodTlsApi& OpenSslTable() {
  const auto& api = zedod::platform::tls::Api();
  if (!api) {
    // Every feature checks Open() before it calls OpenSSL.
    std::fprintf(stderr, "fatal: %s\n", api.error().What().c_str());
    std::abort();
  }
  return **api;
}

}  // namespace

extern "C" {

#define ZEDOD_TLS_FORWARD(ret, name, params, args) \
  ret name params { return OpenSslTable().name args; }
ZEDOD_TLS_FUNCTIONS(ZEDOD_TLS_FORWARD)
#undef ZEDOD_TLS_FORWARD

}  // extern "C"
