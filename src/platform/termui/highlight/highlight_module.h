// The plain C interface of libzedod_highlight.so, GNU source-highlight (with
// Boost.Regex and ICU under it) behind a table of functions, opened by
// highlight.cpp on the first fenced code block it draws: a run that shows no
// code never loads those libraries. Both sides include this header; the
// module exports zedod_highlight_api() and nothing else. No C++ type or
// exception crosses. Calls are serialised inside the module; any thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a member below changes; the loader refuses another version.
#define ZEDOD_HIGHLIGHT_API_VERSION 1

// The classes a token is drawn in.
enum {
  kZedodTokenPlain = 0,
  kZedodTokenKeyword,
  kZedodTokenType,
  kZedodTokenString,
  kZedodTokenComment,
  kZedodTokenNumber,
  kZedodTokenPreproc,
  kZedodTokenFunction,
  kZedodTokenSymbol,
  kZedodTokenVariable,
};

typedef void (*ZedodTokenSink)(void* arg, size_t line, int token_class, const char* text,
                               size_t size);

typedef struct ZedodHighlightApi {
  int version;
  // Writes the library's language definition file for `language` (a
  // NUL-terminated, already normalised name such as "cpp") into `out`,
  // NUL-terminated, and returns its length; 0 when the library has none or it
  // does not fit.
  size_t (*language_file)(const char* language, char* out, size_t out_size);
  // Splits `code` line by line (lines end at '\n'; the line after the last
  // '\n' counts, empty or not) into runs of one class and hands them to
  // `sink` in order, with the line's index from 0; a line without text gets
  // no call. Returns 0, or nonzero when the library failed; then `sink` was
  // never called.
  int (*highlight)(const char* code, size_t size, const char* language_file, ZedodTokenSink sink,
                   void* arg);
} ZedodHighlightApi;

const ZedodHighlightApi* zedod_highlight_api(void);

#ifdef __cplusplus
}
#endif
