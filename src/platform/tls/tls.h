// OpenSSL for the runs that speak TLS or check a release signature: its
// libraries sit in libzedod_tls.so (tls_api.h), opened on first use, so no
// other run loads them.
//
// The program calls OpenSSL by its own names (openssl_calls.cpp forwards
// each to the module). A feature that uses it calls Open() first and fails
// with its error when the module cannot be loaded; an OpenSSL function
// called without that check, with the module missing, stops the process.
//
// Callers: the sandbox's TLS client, the credits feed, the voice stream, the
// self-updater. Any thread.
#pragma once

#include "base/error.h"
#include "platform/tls/tls_api.h"

namespace zedod::platform::tls {

// The module's table, opened on the first call and kept for the life of the
// process. Errors: "TLS: <why>", <why> as the module loader words it
// ("libzedod_tls.so not found (looked at ...)").
const base::Result<const ZedodTlsApi*>& Api();

// Api() without the table: ok once OpenSSL can be called.
base::Status Open();

}  // namespace zedod::platform::tls
