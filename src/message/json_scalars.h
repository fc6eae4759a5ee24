// The scalars of JSON text decoded as Go's encoding/json decodes them, for
// the message decoder: strings (a lone surrogate escape reads as U+FFFD),
// numbers read into int64 fields, and keys matched to field names ignoring
// case as Go folds them. Pure functions over valid UTF-8; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zedod::message {

// Whether `s` is exactly one JSON number.
bool IsNumber(std::string_view s);

// A valid JSON number as an int64: an integer in range, or a whole number
// written with a fraction or exponent that fits. False when out of range.
bool NumberAsInt(std::string_view s, int64_t& out);

// Decodes the text between a string's quotes into `out`, as Go does: a lone
// surrogate escape reads as U+FFFD. False on an invalid escape. The text must
// hold no raw control characters (the parser's index has refused them).
bool Unquote(std::string_view body, std::string& out);

// The end of the string whose opening quote precedes `p`: just past its
// closing quote, or nullptr when it does not close before `end`.
const char* StringEnd(const char* p, const char* end);

// Whether `key` names the field `name` (lower-case ASCII) ignoring case as Go
// folds it: each rune upper-cased after lower-casing, so K (U+212A) reads as
// "k", ſ (U+017F) as "s", İ (U+0130) and ı (U+0131) as "i".
bool FoldEquals(std::string_view key, std::string_view name);

}  // namespace zedod::message
