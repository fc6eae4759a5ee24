/*
 * Splits both texts into lines without their line feeds, has dtl compare the two lists, and prints
 * the hunks under a two-line header.
 */
#include "agent/unified_diff.h"

#include <dtl/dtl.hpp>
#include <sstream>
#include <vector>

namespace zedod::agent {
namespace {

std::vector<std::string> DiffLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    // After a final line feed start equals the size and the loop ends, so "a\n" and "a" both give
    // one line.
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after,
                        std::string_view from_label, std::string_view to_label) {
  dtl::Diff<std::string> d(DiffLines(before), DiffLines(after));
  d.compose();
  if (d.getEditDistance() == 0) return {};
  // Needs the result of compose() and must come before printing, which writes the hunks built
  // here.
  d.composeUnifiedHunks();
  std::ostringstream os;
  os << "--- " << from_label << "\n+++ " << to_label << "\n";
  d.printUnifiedFormat(os);
  return os.str();
}

}  // namespace zedod::agent
