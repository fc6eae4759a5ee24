// libcurl for the HTTP client (client.cpp) and the few places that read URLs
// the way it does: its functions come from libzedod_curl.so, opened on the
// first call, so that a run that never goes online never loads libcurl and
// the libraries under it.
//
// THREAD-SAFETY: any thread. The first callers, on however many threads,
// wait for one load; its result, table or error, is kept for the process.
#pragma once

#include "base/error.h"
#include "platform/http/http.h"
#include "platform/http/libcurl/curl_module.h"

namespace zedod::platform::http {

// libcurl's table, set up (curl_global_init has run). Errors, all with
// kErrClientUnavailable in the chain: "HTTP client: libzedod_curl.so not
// found (looked at <paths>)", "HTTP client: <the loader's reason>" for a file
// that does not load, "HTTP client: libcurl did not start: <why>".
const base::Result<const ZedodCurlApi*>& Curl();

}  // namespace zedod::platform::http
