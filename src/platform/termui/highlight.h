// Syntax highlighting of fenced code for the Markdown renderer, by GNU
// source-highlight: the library splits the code into elements (keyword,
// string, comment, ...) and each element is drawn in the theme's style for
// its class. The library itself lives in libzedod_highlight.so
// (highlight/highlight_module.h), opened on the first code block with a
// language; when it cannot be loaded, code is drawn plain.
//
// The language is the first word of a fence's info string, matched to the
// library's language map (with a few common aliases); an unknown language,
// or one the library fails on, gives plain text in the theme's plain style.
//
// Thread-safe (calls into the library are serialised). Caller: markdown.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/termui/style.h"
#include "platform/termui/termquery.h"

namespace zedod::platform::termui {

struct CodeTheme {
  Style plain;
  Style keyword;
  Style type;
  Style string;
  Style comment;
  Style number;
  Style preproc;
  Style function;
  Style symbol;
  Style variable;
};

// The library's language definition file for a fence language ("cpp.lang"),
// or empty when it has none.
std::string LanguageFile(std::string_view language);

// `code` (already made displayable) drawn line by line in the theme's styles,
// lines joined by line feeds; no trailing line feed is added or removed.
std::string HighlightCode(std::string_view code, std::string_view language, const CodeTheme& theme,
                          const TermInfo& info);

}  // namespace zedod::platform::termui
