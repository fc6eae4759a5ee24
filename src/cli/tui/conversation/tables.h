// Pipe tables of an assistant reply, drawn by the block itself rather than by
// the Markdown renderer: TableProtector::Protect takes every table out of the
// text before Markdown rendering (one placeholder paragraph per table,
// "ZTBLPHP<n>PZTBLPH"), Restore puts each back as a boxed table fitted to the
// width, its cells' inline Markdown rendered on one line.
//
//   | Name | Size |          ┌──────┬──────┐
//   |------|-----:|    →     │ Name │ Size │  (header bold)
//   | a    | 1    |          ├──────┼──────┤ ...
//
// Tables inside ``` or ~~~ fences are left alone. Rendered cells are kept in
// a bounded, process-wide cache (least recently used entries go first); a
// table row still streaming in (the text's last line, not yet ended by a line
// feed) is rendered without caching, so a growing cell never fills it with
// its prefixes.
//
// THREAD-SAFETY: a protector belongs to one rendering on the UI thread; the
// cell renderer and its cache may be used from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::conversation {

struct RawTable {
  std::vector<std::string> headers;
  std::vector<double> aligns;  // per column: 0 left, 0.5 centre, 1 right
  std::vector<std::vector<std::string>> rows;
  bool last_row_open = false;  // the last row may still grow
};

class TableProtector {
 public:
  std::string Protect(std::string_view text);
  std::string Restore(std::string_view text, int width) const;
  const std::vector<RawTable>& Tables() const { return tables_; }

 private:
  std::vector<RawTable> tables_;
};

// The table starting at lines[i] and the number of lines it spans.
std::optional<std::pair<RawTable, size_t>> ParseTableAt(const std::vector<std::string_view>& lines,
                                                        size_t i);
// The trimmed cells of one table line ("\|" is a literal bar); at least one.
std::vector<std::string> SplitCells(std::string_view line);
// The alignments of a delimiter line, or none when it is not one.
std::optional<std::vector<double>> ParseAligns(std::string_view line);
// The boxed table for `width` terminal columns (drawn max(width - 6, 10)
// wide, indented by two spaces). Cells of the last row are not cached when
// `last_row_open`.
std::string RenderTable(const std::vector<std::string>& headers, const std::vector<double>& aligns,
                        const std::vector<std::vector<std::string>>& rows, int width,
                        bool last_row_open = false);
// One cell's inline Markdown on a single line; `cache` false renders without
// reading or filling the cell cache.
std::string RenderCell(std::string_view text, bool cache = true);

// The cell cache's size, for tests and benchmarks; and its bound.
size_t CellCacheSize();
inline constexpr size_t kCellCacheCapacity = 4096;

}  // namespace zedod::cli::tui::conversation
