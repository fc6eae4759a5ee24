/*
 * Turns two texts into one listing of removed, added and common lines. GenerateUnifiedDiff splits
 * both texts, asks ComputeLCS for their common lines and walks the two line lists along them.
 * ComputeLCS numbers the lines for dtl, or hands over to HashBasedLCS when there are too many line
 * pairs. The line lists hold views, so the texts passed in must outlive them.
 */
#include "tool/coretool/line_diff.h"

#include <dtl/dtl.hpp>
#include <unordered_map>

namespace zedod::tool::coretool {
namespace {

// A text with n line feeds gives n + 1 lines: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> DiffLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (size_t at; (at = s.find('\n', pos)) != std::string_view::npos; pos = at + 1) {
    lines.push_back(s.substr(pos, at - pos));
  }
  lines.push_back(s.substr(pos));
  return lines;
}

void AppendDiffLine(std::string& out, char mark, std::string_view line) {
  out.push_back(mark);
  out.append(line);
  out.push_back('\n');
}

}  // namespace

std::vector<std::string_view> HashBasedLCS(const std::vector<std::string_view>& a,
                                           const std::vector<std::string_view>& b) {
  struct Positions {
    std::vector<size_t> at;  // ascending positions in b
    size_t cursor = 0;
  };
  std::unordered_map<std::string_view, Positions> where;
  for (size_t j = 0; j < b.size(); ++j) where[b[j]].at.push_back(j);
  std::vector<std::string_view> out;
  size_t next = 0;  // the first position of b still free
  for (std::string_view line : a) {
    auto it = where.find(line);
    if (it == where.end()) continue;
    // A cursor only moves forward, so each position of b is passed once and the walk stays linear.
    Positions& p = it->second;
    while (p.cursor < p.at.size() && p.at[p.cursor] < next) ++p.cursor;
    if (p.cursor == p.at.size()) continue;
    out.push_back(line);
    // With a = t s s and b = s t s t, t takes position 1, the first s skips 0 and takes 2, and the
    // second s finds none left and is dropped.
    next = p.at[p.cursor] + 1;
    ++p.cursor;
  }
  return out;
}

std::vector<std::string_view> ComputeLCS(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b) {
  if (static_cast<unsigned long long>(a.size()) * b.size() > kMaxExactLinePairs) {
    return HashBasedLCS(a, b);
  }
  // dtl compares small integers: each distinct line gets one.
  std::unordered_map<std::string_view, int> ids;
  std::vector<std::string_view> by_id;
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) {
      // The new id is the size of by_id before the push, so it is also the line's index there.
      // Both lists share the map, so equal lines get equal ids.
      auto [it, added] = ids.try_emplace(l, static_cast<int>(by_id.size()));
      if (added) by_id.push_back(l);
      out.push_back(it->second);
    }
    return out;
  };
  const std::vector<int> x = number(a);
  const std::vector<int> y = number(b);
  dtl::Diff<int> diff(x, y);
  diff.compose();
  std::vector<std::string_view> out;
  for (int id : diff.getLcsVec()) out.push_back(by_id[static_cast<size_t>(id)]);
  return out;
}

std::string GenerateUnifiedDiff(std::string_view old_text, std::string_view new_text,
                                std::string_view path) {
  const auto a = DiffLines(old_text);
  const auto b = DiffLines(new_text);
  std::string out = "--- a/";
  out.append(path);
  out.append("\n+++ b/");
  out.append(path);
  out.push_back('\n');
  size_t i = 0, j = 0;
  // The common lines are a subsequence of both lists, so each inner loop stops at a match.
  // Stopping at the earliest one leaves room for the rest.
  for (std::string_view common : ComputeLCS(a, b)) {
    while (i < a.size() && a[i] != common) AppendDiffLine(out, '-', a[i++]);
    while (j < b.size() && b[j] != common) AppendDiffLine(out, '+', b[j++]);
    AppendDiffLine(out, ' ', common);
    ++i;
    ++j;
  }
  while (i < a.size()) AppendDiffLine(out, '-', a[i++]);
  while (j < b.size()) AppendDiffLine(out, '+', b[j++]);
  return out;
}

}  // namespace zedod::tool::coretool
