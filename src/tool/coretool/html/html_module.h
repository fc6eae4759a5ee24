// The plain C interface of libzedod_html.so, gumbo's HTML5 parser and the walk
// that turns its tree into Markdown-like text, opened by html_markdown.cpp on
// the first HTML page WebFetch converts: a run that fetches none never loads
// the parser. Both sides include this header; the module exports
// zedod_html_api() and nothing else. No C++ type or exception crosses. Any
// thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a member below changes; the loader refuses another version.
#define ZEDOD_HTML_API_VERSION 1

// Where the text goes, in order: `text` takes marks and preformatted text as
// they are, `words` takes the text of a node outside <pre> whose words the
// caller joins with single spaces.
typedef struct ZedodHtmlSink {
  void* arg;
  void (*text)(void* arg, const char* text, size_t size);
  void (*words)(void* arg, const char* text, size_t size);
} ZedodHtmlSink;

typedef struct ZedodHtmlApi {
  int version;
  // Parses `size` bytes of HTML at `html` and writes the page's text with
  // its marks to `sink`. Returns 0, or nonzero when the parser could not
  // read the page; then `sink` was never called.
  int (*to_markdown)(const char* html, size_t size, const ZedodHtmlSink* sink);
} ZedodHtmlApi;

const ZedodHtmlApi* zedod_html_api(void);

#ifdef __cplusplus
}
#endif
