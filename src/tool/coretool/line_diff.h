// The line diff that Write's permission request carries.
//
// Every line of both texts is listed exactly once, in order: removed lines
// with "-", added lines with "+", common lines with a space; no hunk headers
// and no context limit. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::tool::coretool {

// "--- a/<path>\n+++ b/<path>\n" followed by the lines of `old_text` and
// `new_text` (split at line feeds) walked along their common lines.
std::string GenerateUnifiedDiff(std::string_view old_text, std::string_view new_text,
                                std::string_view path);

// Above this many line pairs the greedy routine replaces the exact one.
inline constexpr unsigned long long kMaxExactLinePairs = 10'000'000;

// A longest common subsequence of the lines (exact, through dtl) up to
// kMaxExactLinePairs pairs, HashBasedLCS above.
std::vector<std::string_view> ComputeLCS(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b);

// A common subsequence taken greedily in the order of `a`: each line of `a`
// takes its next occurrence in `b` after the last one taken. Not necessarily
// the longest; time and memory roughly linear in the number of lines.
std::vector<std::string_view> HashBasedLCS(const std::vector<std::string_view>& a,
                                           const std::vector<std::string_view>& b);

}  // namespace zedod::tool::coretool
