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

// Whether `key` names the field `name` (lower-case ASCII) under Unicode simple
// case folding, as Go matches keys to fields: beside ASCII letters only
// K (U+212A) folds to "k" and ſ (U+017F) to "s"; the Turkish İ and ı fold to
// nothing else.
bool FoldEquals(std::string_view key, std::string_view name);

}  // namespace zedod::message
