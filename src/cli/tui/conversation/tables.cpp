/*
 * Takes pipe tables out of Markdown text and draws them itself. Protect swaps each table it
 * recognizes for a numbered placeholder line and keeps the table's cells; Restore finds those
 * lines in the rendered text and draws the kept tables at the given width. Both must be called on
 * the same TableProtector, Protect first, as the number is an index into its list. Cells are
 * rendered as Markdown one by one, through a cache that is shared by the whole process and guarded
 * by a mutex.
 */
#include "cli/tui/conversation/tables.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/termui/markdown.h"
#include "platform/termui/table.h"
#include "platform/termui/termquery.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

// Letters and digits only, so Markdown finds no markup in a placeholder such as ZTBLPHP12PZTBLPH.
// Restore's quick search uses a piece of these marks, so the three must change together.
constexpr std::string_view kTablePlaceholderHead = "ZTBLPHP";
constexpr std::string_view kTablePlaceholderTail = "PZTBLPH";

std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Wants a trimmed cell. At least one dash must remain once the colons are off, so ":" and "::" are
// refused while "-" and ":--:" pass.
bool IsDelimiterCell(std::string_view c) {
  if (c.starts_with(':')) c.remove_prefix(1);
  if (c.ends_with(':')) c.remove_suffix(1);
  return !c.empty() && c.find_first_not_of('-') == std::string_view::npos;
}

// The rendered cells, keyed by the terminal's look and the cell's source;
// least recently used entries are dropped beyond the capacity.
class CellCache {
 public:
  std::optional<std::string> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice moves the node without copying it, so the iterators held in the index stay valid.
    order_.splice(order_.begin(), order_, it->second);
    // Returned as a copy made under the lock, since another thread may drop the entry right
    // afterwards.
    return it->second->second;
  }
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    // Two threads can miss the same key and both render it; the second one to arrive only updates
    // the entry, which keeps one list node per key.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, value);
    index_.emplace(key, order_.begin());
    while (order_.size() > kCellCacheCapacity) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  std::mutex mu_;
  // Most recently used first. The index points into this list, so an entry must be added to or
  // removed from both under the same lock.
  std::list<std::pair<std::string, std::string>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

CellCache& Cells() {
  static CellCache cache;
  return cache;
}

const termui::MarkdownRenderer& CellRenderer() {
  static const termui::MarkdownRenderer renderer(termui::TableCellMarkdownStyle(), 0);
  return renderer;
}

std::string TablePlaceholder(size_t n) {
  return std::string(kTablePlaceholderHead) + std::to_string(n) +
         std::string(kTablePlaceholderTail);
}

// The table number named by the first placeholder in `line`, if any.
std::optional<size_t> FindTablePlaceholder(std::string_view line) {
  for (size_t at = line.find(kTablePlaceholderHead); at != std::string_view::npos;
       at = line.find(kTablePlaceholderHead, at + 1)) {
    size_t i = at + kTablePlaceholderHead.size();
    const size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits ||
        line.substr(i).substr(0, kTablePlaceholderTail.size()) != kTablePlaceholderTail) {
      continue;
    }
    // Nine digits fit an unsigned long on any platform, so stoul below cannot overflow. SIZE_MAX
    // fails the caller's range check and the line stays as it is.
    if (i - digits > 9) return SIZE_MAX;  // too large to name a recorded table
    return static_cast<size_t>(std::stoul(std::string(line.substr(digits, i - digits))));
  }
  return std::nullopt;
}

}  // namespace

// Splits one row, dropping a leading and a trailing pipe: "| a | b\|c |" gives "a" and "b|c".
// There is always at least one cell, an empty one for an empty line.
std::vector<std::string> SplitCells(std::string_view line) {
  line = TrimSpace(line);
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|')) line.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cur;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cur += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.emplace_back(TrimSpace(cur));
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  cells.emplace_back(TrimSpace(cur));
  return cells;
}

std::optional<std::vector<double>> ParseAligns(std::string_view line) {
  std::vector<double> aligns;
  for (const std::string& cell : SplitCells(line)) {
    const std::string_view c = TrimSpace(cell);
    if (!IsDelimiterCell(c)) return std::nullopt;
    const bool left = c.starts_with(':');
    const bool right = c.size() > 1 && c.ends_with(':');
    // ":-:" gives 0.5 (centre), "--:" gives 1.0 (right), and ":--" and "---" both give 0.0 (left).
    aligns.push_back(left && right ? 0.5 : right ? 1.0 : 0.0);
  }
  return aligns;
}

std::optional<std::pair<RawTable, size_t>> ParseTableAt(const std::vector<std::string_view>& lines,
                                                        size_t i) {
  if (i + 1 >= lines.size()) return std::nullopt;
  // The delimiter line needs a pipe too, so a line with a pipe above a plain "---" is not taken
  // for a table.
  if (lines[i].find('|') == std::string_view::npos ||
      lines[i + 1].find('|') == std::string_view::npos) {
    return std::nullopt;
  }
  auto aligns = ParseAligns(lines[i + 1]);
  if (!aligns) return std::nullopt;
  RawTable t;
  t.headers = SplitCells(lines[i]);
  // Header and delimiter must agree on the number of columns, which then holds for the whole
  // table.
  if (t.headers.size() != aligns->size()) return std::nullopt;
  t.aligns = std::move(*aligns);
  size_t j = i + 2;
  for (; j < lines.size() && lines[j].find('|') != std::string_view::npos; ++j) {
    std::vector<std::string> row = SplitCells(lines[j]);
    // Short rows are filled up with empty cells and extra cells are dropped, so each row has one
    // cell per header.
    row.resize(t.headers.size());
    t.rows.push_back(std::move(row));
  }
  // Header and delimiter alone are no table yet; while text streams in they pass as ordinary lines
  // until the first row arrives.
  if (t.rows.empty()) return std::nullopt;
  return std::make_pair(std::move(t), j - i);
}

std::string TableProtector::Protect(std::string_view text) {
  // A table needs both characters, so most plain text leaves here without being split into lines.
  if (text.find('|') == std::string_view::npos || text.find('-') == std::string_view::npos) {
    return std::string(text);
  }
  std::vector<std::string_view> lines;
  termui::AppendLines(text, lines);
  std::string out;
  out.reserve(text.size());
  bool in_fence = false;
  bool first = true;
  auto put = [&](std::string_view l) {
    // A flag rather than out.empty(), because the first line may itself be empty, as when a table
    // opens the text, and its newline must not be lost.
    if (!first) out += '\n';
    out += l;
    first = false;
  };
  for (size_t i = 0; i < lines.size();) {
    const std::string_view trimmed = TrimSpace(lines[i]);
    // Table-like lines inside a code fence are content and stay. Any such line flips the state,
    // whichever of the two marks it uses.
    if (trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"))) {
      in_fence = !in_fence;
      put(lines[i]);
      ++i;
      continue;
    }
    if (!in_fence) {
      if (auto found = ParseTableAt(lines, i)) {
        auto& [table, span] = *found;
        // The text's last line may still be streaming in: its row is not final.
        table.last_row_open = i + span == lines.size() && !text.ends_with('\n');
        // The blank lines around it make the placeholder a paragraph of its own; otherwise
        // Markdown would join it with the text next to it.
        put("");
        // Numbered before the push, so the number is the table's index. The list is not cleared
        // here, so later calls go on counting.
        put(TablePlaceholder(tables_.size()));
        put("");
        tables_.push_back(std::move(table));
        i += span;
        continue;
      }
    }
    put(lines[i]);
    ++i;
  }
  return out;
}

std::string TableProtector::Restore(std::string_view text, int width) const {
  if (tables_.empty()) return std::string(text);
  std::vector<std::string_view> lines;
  termui::AppendLines(text, lines);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    if (lines[i].find("ZTBLPH") != std::string_view::npos) {
      // Styling may surround the placeholder in rendered text, so escape sequences are removed
      // before it is read, and only on lines that hold the mark.
      const std::string plain = termui::StripAnsi(lines[i]);
      // A number without a recorded table leaves the line alone, so text that merely looks like a
      // placeholder survives.
      if (auto n = FindTablePlaceholder(plain); n && *n < tables_.size()) {
        const RawTable& t = tables_[*n];
        out += RenderTable(t.headers, t.aligns, t.rows, width, t.last_row_open);
        continue;
      }
    }
    out += lines[i];
  }
  return out;
}

std::string RenderCell(std::string_view text, bool cache) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  const termui::TermInfo info = termui::TerminalInfo();
  std::string key;
  if (cache) {
    key.reserve(trimmed.size() + 2);
    // The look is part of the key, since the same source renders differently by colour profile and
    // background: "**x**" on a dark terminal gets the profile's character, then "d", then "**x**".
    key += static_cast<char>('0' + static_cast<int>(info.profile));
    key += info.dark_background ? 'd' : 'l';
    key += trimmed;
    if (auto hit = Cells().Get(key)) return *hit;
  }
  auto rendered = CellRenderer().RenderFor(info, trimmed);
  // When rendering fails the source text is shown and nothing is cached, so the next drawing tries
  // again.
  if (!rendered.has_value()) return std::string(trimmed);
  std::string_view r = *rendered;
  while (!r.empty() && r.front() == '\n') r.remove_prefix(1);
  while (!r.empty() && r.back() == '\n') r.remove_suffix(1);
  std::string out(r);
  // A line break inside the rendered cell becomes a space, so the table gets one line of text per
  // cell.
  std::replace(out.begin(), out.end(), '\n', ' ');
  if (cache) Cells().Put(key, out);
  return out;
}

std::string RenderTable(const std::vector<std::string>& headers, const std::vector<double>& aligns,
                        const std::vector<std::vector<std::string>>& rows, int width,
                        bool last_row_open) {
  std::vector<std::string> head;
  head.reserve(headers.size());
  for (const std::string& h : headers) head.push_back(RenderCell(h));
  std::vector<std::vector<std::string>> body;
  body.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    // A row still streaming in has a new text with almost every piece; caching "a", "ab", "abc"
    // would push finished cells out of the cache.
    const bool cache = !(last_row_open && r + 1 == rows.size());
    std::vector<std::string> cells;
    cells.reserve(rows[r].size());
    for (const std::string& c : rows[r]) cells.push_back(RenderCell(c, cache));
    body.push_back(std::move(cells));
  }
  termui::TableOptions opt;
  // A width of 80 gives the table 74 columns; from 16 downwards it stays at 10. The two-column
  // indent added below comes on top.
  opt.width = std::max(width - 6, 10);
  opt.padding = 1;
  opt.aligns = aligns;
  opt.bold_header = true;
  opt.border_color = termui::Color::Adaptive("#999999", "#888888");
  const std::string drawn = termui::RenderTable(head, body, opt);
  std::string out;
  out.reserve(drawn.size() + 64);
  std::vector<std::string_view> lines;
  termui::AppendLines(drawn, lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += "  ";
    out += lines[i];
  }
  return out;
}

// Put trims under the same lock that Size takes, so a count above the capacity is never seen.
size_t CellCacheSize() { return Cells().Size(); }

}  // namespace zedod::cli::tui::conversation
