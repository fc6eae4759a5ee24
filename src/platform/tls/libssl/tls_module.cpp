// libzedod_tls.so: OpenSSL's functions behind the table of tls_api.h.
#include "platform/tls/tls_api.h"

// Some members are functions OpenSSL 3 marks as deprecated (Asio's TLS
// context still offers them); the table only passes them on.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" __attribute__((visibility("default"))) const ZedodTlsApi* zedod_tls_api(void) {
  static const ZedodTlsApi api = {.version = ZEDOD_TLS_API_VERSION,
#define ZEDOD_TLS_ADDRESS(ret, name, params, args) .name = &::name,
                                  ZEDOD_TLS_FUNCTIONS(ZEDOD_TLS_ADDRESS)
#undef ZEDOD_TLS_ADDRESS
  };
  return &api;
}
