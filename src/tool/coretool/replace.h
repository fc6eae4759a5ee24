// The text-substitution engine behind the Edit tool.
//
// Replace tries the exact text first and then, in a fixed order, seven
// tolerant strategies for the small differences models make when they quote a
// file (indentation, white space, escaped line breaks, misremembered middle
// lines). The first strategy that finds exactly one place wins; a strategy
// that finds several gives up, so an ambiguous request changes nothing.
// Pure functions over byte strings; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::tool::coretool {

// The content with `old_text` replaced by `new_text`, or the error "old_string
// not found in file". CRLF content is matched with its line endings folded to
// LF and comes back with every line ending CRLF. With `replace_all`, every
// exact occurrence is replaced; without one, a tolerant strategy still
// replaces a single match. An empty `old_text` with `replace_all` fills an
// empty content and matches nothing else.
base::Result<std::string> Replace(std::string_view content, std::string_view old_text,
                                  std::string_view new_text, bool replace_all);

// Replace on a content the caller hands over. The common case, one exact
// place in a file without CR LF line ends, is replaced in the content
// itself, so that a large file is held once; the rest goes to Replace.
base::Result<std::string> ReplaceOwned(std::string content, std::string_view old_text,
                                       std::string_view new_text, bool replace_all);

// The strategies, exposed for tests. Each takes LF-only texts and returns the
// new content, or nothing when it found no single place.
namespace strategy {
std::optional<std::string> Simple(std::string_view content, std::string_view old_text,
                                  std::string_view new_text, bool replace_all);
std::optional<std::string> LineTrimmed(std::string_view content, std::string_view old_text,
                                       std::string_view new_text);
std::optional<std::string> BlockAnchor(std::string_view content, std::string_view old_text,
                                       std::string_view new_text);
std::optional<std::string> WhitespaceNormalized(std::string_view content, std::string_view old_text,
                                                std::string_view new_text);
std::optional<std::string> IndentationFlexible(std::string_view content, std::string_view old_text,
                                               std::string_view new_text);
std::optional<std::string> EscapeNormalized(std::string_view content, std::string_view old_text,
                                            std::string_view new_text);
std::optional<std::string> TrimmedBoundary(std::string_view content, std::string_view old_text,
                                           std::string_view new_text);
std::optional<std::string> ContextAware(std::string_view content, std::string_view old_text,
                                        std::string_view new_text);
}  // namespace strategy

// Runs of white space (Unicode) folded to single spaces, with none at either end.
std::string NormalizeWhitespace(std::string_view text);

// `old_text` with "\\\\", "\\n" and "\\t" turned into a backslash, a line feed
// and a tab; any other backslash is kept.
std::string UnescapeString(std::string_view text);

// The lines of `lines` with the smallest indent (spaces and tabs, one byte
// each) of the non-blank ones removed; unchanged when that indent is zero.
std::vector<std::string_view> StripCommonIndent(const std::vector<std::string_view>& lines);

}  // namespace zedod::tool::coretool
