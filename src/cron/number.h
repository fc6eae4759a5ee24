// The decimal integers of cron fields: an optional sign, then digits, fitting
// 64 bits. Private to the cron package.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zedod::cron::internal {

inline std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zedod::cron::internal
