// The plain C interface of libzedod_curl.so: libcurl (and the TLS, HTTP/2,
// compression and name libraries under it) behind a table of its own
// functions, opened by the HTTP client on the first request or URL it reads
// (platform/http/curl_api.h): a run that makes no request never loads them.
// Both sides include this header; the module exports zedod_curl_api() and
// nothing else. Only libcurl's own C types cross.
//
// The module runs curl_global_init once, when the table is first asked for
// (the loader asks once per process); every member is then safe to call from
// any thread as libcurl documents it.
#pragma once

#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a member below changes; the loader refuses another version.
#define ZEDOD_CURL_API_VERSION 1

typedef struct ZedodCurlApi {
  int version;
  // What curl_global_init answered; the other members are only usable when
  // it is CURLE_OK.
  CURLcode global_init;

  // libcurl's functions of the same names without the curl_ prefix.
  CURL* (*easy_init)(void);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLcode (*easy_pause)(CURL* handle, int bitmask);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);

  CURLM* (*multi_init)(void);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  const char* (*multi_strerror)(CURLMcode code);

  CURLSH* (*share_init)(void);
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  CURLSHcode (*share_cleanup)(CURLSH* share);

  struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
  void (*slist_free_all)(struct curl_slist* list);

  CURLU* (*url)(void);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*url_cleanup)(CURLU* url);
  const char* (*url_strerror)(CURLUcode code);
  void (*free)(void* p);
} ZedodCurlApi;

const ZedodCurlApi* zedod_curl_api(void);

#ifdef __cplusplus
}
#endif
