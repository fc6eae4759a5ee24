// The one JSON syntax scanner behind Valid, Compact, Parse and the span
// helpers of base/json.h. Not for use outside src/base.
//
// It walks one JSON value without recursion, with Go's grammar, error texts
// and nesting limit (10,000 levels unless told less), and at the same time writes one of three
// forms of the text. Called on any thread; it keeps no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::base::json::scan {

inline constexpr std::size_t kMaxDepth = 10000;

enum class Output {
  // Nothing is written; Report::needs_repair tells whether the text holds
  // invalid UTF-8 or lone surrogate escapes inside strings.
  kNone,
  // Insignificant white space removed; inside strings <, >, &, U+2028 and
  // U+2029 escaped and each invalid UTF-8 byte written as \ufffd; escapes and
  // number spellings kept as written.
  kCompact,
  // Insignificant white space removed; inside strings each invalid UTF-8 byte
  // becomes U+FFFD and each lone surrogate escape \ufffd, so that a strict
  // UTF-8 reader accepts the text and reads what Go's decoder reads.
  kRepaired,
};

struct Report {
  bool needs_repair = false;
  std::size_t depth = 0;  // the deepest nesting of containers
  // Bytes of the kCompact or kRepaired form, whether written or, without an
  // `out`, only measured.
  std::size_t size = 0;
};

// Scans `text`, which must hold exactly one JSON value and nothing but white
// space around it, appending the chosen form to `out` (unless kNone).
// `outer_depth` containers are taken to enclose the value already; nesting
// deeper than `max_depth` in all is refused ("exceeded max depth").
Status Scan(std::string_view text, Output output, std::string* out, Report* report = nullptr,
            std::size_t outer_depth = 0, std::size_t max_depth = kMaxDepth);

// The end of the value starting at `pos` of text that Scan accepted.
std::size_t SkipValue(std::string_view text, std::size_t pos);

// The decoded content of a string literal (quotes included) that Scan
// accepted: escapes resolved, each lone surrogate and invalid byte as U+FFFD.
std::string Unquote(std::string_view literal);

}  // namespace zedod::base::json::scan
