// HTML to Markdown-like text for the WebFetch tool: headings, paragraphs,
// emphasis, code, quotes, lists, links and tables get their marks; scripts,
// styles and the head are dropped; everything else contributes its text.
//
// The page is parsed by gumbo (an HTML5 parser) and the tree walked with an
// explicit stack, so nesting depth costs heap, never call stack; both live in
// libzedod_html.so (html/html_module.h), opened on the first page. Pure; safe
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zedod::tool::coretool {

// Elements nested deeper than this (counted before parsing) make the page too
// costly to parse: the parser's scope checks grow with the depth at every
// tag. Such a page is treated as one the parser cannot read.
inline constexpr size_t kMaxHtmlNesting = 10000;

// The page converted and tidied (runs of three or more newlines shortened to
// two, white space trimmed at both ends). A page the parser cannot read, or
// any page when the parser's module cannot be loaded, comes back unchanged.
std::string HtmlToMarkdown(std::string_view html);

// `text` with every run of three or more '\n' shortened to two.
std::string CollapseNewlines(std::string_view text);

// The deepest element nesting a quick scan of the tags suggests: elements
// whose end tag may be left out (p, li, td, ...) and void elements do not
// count, nor does the content of script, style and the other raw-text
// elements. Used to refuse pathological pages before parsing: the scan stops
// as soon as the depth passes `stop_above`.
size_t EstimateHtmlNesting(std::string_view html, size_t stop_above = SIZE_MAX);

}  // namespace zedod::tool::coretool
