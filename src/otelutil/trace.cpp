#include "otelutil/trace.h"

#include <algorithm>
#include <initializer_list>

namespace zedod::otelutil {
namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(
      needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::string ClassifyLLMError(std::string_view text) {
  std::string lower(text);
  // ASCII folding is enough: every needle is ASCII.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ContainsAny(lower, {"cancel"})) return "cancelled";
  if (ContainsAny(lower, {"timeout", "deadline"})) return "timeout";
  if (ContainsAny(lower, {"401", "403", "authentication", "unauthorized"})) return "auth_error";
  if (ContainsAny(lower, {"429", "rate limit", "rate_limit"})) return "rate_limited";
  if (ContainsAny(lower, {"overloaded", "529"})) return "overloaded";
  if (ContainsAny(lower, {"prompt is too long", "context window", "maximum context length",
                          "input is too long", "range of input length", "input length exceed"})) {
    return "context_length_exceeded";
  }
  if (ContainsAny(lower, {"400", "invalid"})) return "invalid_request";
  return "llm_error";
}

}  // namespace zedod::otelutil
