// libzedod_curl.so: libcurl's functions behind the table of curl_module.h,
// with the library set up once before the table is handed out.
//
// The module needs nothing of the C++ runtime (a function-local static would
// bring its guard, and with it libstdc++ and libgcc_s, into every run that
// makes a request): the table is initialised data, and the set-up runs
// under pthread_once.
#include "platform/http/libcurl/curl_module.h"

#include <pthread.h>

namespace {

ZedodCurlApi api = {
    .version = ZEDOD_CURL_API_VERSION,
    .global_init = CURLE_FAILED_INIT,
    .easy_init = &curl_easy_init,
    .easy_setopt = &curl_easy_setopt,
    .easy_getinfo = &curl_easy_getinfo,
    .easy_pause = &curl_easy_pause,
    .easy_cleanup = &curl_easy_cleanup,
    .easy_strerror = &curl_easy_strerror,
    .multi_init = &curl_multi_init,
    .multi_add_handle = &curl_multi_add_handle,
    .multi_remove_handle = &curl_multi_remove_handle,
    .multi_perform = &curl_multi_perform,
    .multi_poll = &curl_multi_poll,
    .multi_info_read = &curl_multi_info_read,
    .multi_cleanup = &curl_multi_cleanup,
    .multi_strerror = &curl_multi_strerror,
    .share_init = &curl_share_init,
    .share_setopt = &curl_share_setopt,
    .share_cleanup = &curl_share_cleanup,
    .slist_append = &curl_slist_append,
    .slist_free_all = &curl_slist_free_all,
    .url = &curl_url,
    .url_set = &curl_url_set,
    .url_get = &curl_url_get,
    .url_cleanup = &curl_url_cleanup,
    .url_strerror = &curl_url_strerror,
    .free = &curl_free,
};
pthread_once_t set_up = PTHREAD_ONCE_INIT;

void SetUp() { api.global_init = curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZedodCurlApi* zedod_curl_api(void) {
  // The loader asks once per process (under its own once-only guard), but a
  // second caller still finds the library set up exactly once.
  pthread_once(&set_up, &SetUp);
  return &api;
}
