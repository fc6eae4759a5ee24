/*
 * Renders GitHub-flavoured Markdown as styled terminal text. RenderFor parses the source with
 * cmark-gfm and hands the tree to a Walker, which follows the enter and exit events. Block nodes
 * push entries on a stack whose prefixes indent each emitted line, while inline nodes collect
 * styled text that is wrapped and written when their block ends. Table cells are gathered first
 * and drawn as a whole at the end of the table. The walk's state lives for one rendering; the
 * style and the cache of highlighted code are shared by all renderings of one renderer.
 */
#include "platform/termui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/termui/table.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

// Stack entries past this many add no indentation of their own.
constexpr size_t kMaxIndentEntries = 48;
// Paragraphs are never wrapped narrower than this.
constexpr int kMinWrap = 20;
// Highlighted code blocks kept for re-renders of a growing reply.
constexpr size_t kCodeCacheEntries = 256;

// Anything outside 1 to 5 gets the h6 style, so there is a result for every number.
const MdElement& HeadingLevel(const MarkdownStyle& s, int level) {
  switch (level) {
    case 1:
      return s.h1;
    case 2:
      return s.h2;
    case 3:
      return s.h3;
    case 4:
      return s.h4;
    case 5:
      return s.h5;
    default:
      return s.h6;
  }
}

// Zero and negative counts give an empty string; without the test a negative count would become a
// huge size_t.
std::string Spaces(int n) {
  return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string();
}

// The kind of a node, extensions included.
enum class Node {
  kDocument,
  kQuote,
  kList,
  kItem,
  kCodeBlock,
  kHtmlBlock,
  kParagraph,
  kHeading,
  kRule,
  kText,
  kSoftBreak,
  kLineBreak,
  kCode,
  kHtmlInline,
  kEmph,
  kStrong,
  kLink,
  kImage,
  kStrike,
  kTable,
  kTableRow,
  kTableCell,
  kOther,
};

// The core types are constants and fit a switch. The extension types get their values when the
// extensions are registered at run time, so they cannot be case labels and are told apart by their
// type name instead.
Node KindOf(cmark_node* n) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_DOCUMENT:
      return Node::kDocument;
    case CMARK_NODE_BLOCK_QUOTE:
      return Node::kQuote;
    case CMARK_NODE_LIST:
      return Node::kList;
    case CMARK_NODE_ITEM:
      return Node::kItem;
    case CMARK_NODE_CODE_BLOCK:
      return Node::kCodeBlock;
    case CMARK_NODE_HTML_BLOCK:
      return Node::kHtmlBlock;
    case CMARK_NODE_PARAGRAPH:
      return Node::kParagraph;
    case CMARK_NODE_HEADING:
      return Node::kHeading;
    case CMARK_NODE_THEMATIC_BREAK:
      return Node::kRule;
    case CMARK_NODE_TEXT:
      return Node::kText;
    case CMARK_NODE_SOFTBREAK:
      return Node::kSoftBreak;
    case CMARK_NODE_LINEBREAK:
      return Node::kLineBreak;
    case CMARK_NODE_CODE:
      return Node::kCode;
    case CMARK_NODE_HTML_INLINE:
      return Node::kHtmlInline;
    case CMARK_NODE_EMPH:
      return Node::kEmph;
    case CMARK_NODE_STRONG:
      return Node::kStrong;
    case CMARK_NODE_LINK:
      return Node::kLink;
    case CMARK_NODE_IMAGE:
      return Node::kImage;
    default:
      break;
  }
  const char* t = cmark_node_get_type_string(n);
  if (t == nullptr) return Node::kOther;
  if (std::strcmp(t, "strikethrough") == 0) return Node::kStrike;
  if (std::strcmp(t, "table") == 0) return Node::kTable;
  // Header and body rows count as one kind here; Enter asks cmark which of them it has.
  if (std::strcmp(t, "table_row") == 0 || std::strcmp(t, "table_header") == 0) {
    return Node::kTableRow;
  }
  if (std::strcmp(t, "table_cell") == 0) return Node::kTableCell;
  return Node::kOther;
}

// Text from the document passes through Sanitize before any styling is added, so the escape
// sequences put in later are the renderer's own. A node without a literal gives an empty string.
std::string Literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s == nullptr ? std::string() : Sanitize(s);
}

// Splits at line feeds and keeps empty lines: "a\n" gives "a" and "", and empty input gives one
// empty line. The views point into `s`, so its storage must outlive them; callers pass a named
// string for that reason.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Owns the parser and the tree, so that each early return in RenderFor frees what exists by then.
// It must not be copied, since both copies would free the same pointers.
struct CmarkDoc {
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  ~CmarkDoc() {
    if (doc != nullptr) cmark_node_free(doc);
    if (parser != nullptr) cmark_parser_free(parser);
  }
};

}  // namespace

// Highlighted code blocks, so that a reply re-rendered while it streams
// highlights each finished block once.
class CodeCache {
 public:
  // Keeps a reference, so the theme has to outlive the cache.
  explicit CodeCache(const CodeTheme& theme) : theme_(theme) {}
  std::string Highlight(const TermInfo& info, const std::string& code,
                        const std::string& lang) const;

 private:
  const CodeTheme& theme_;
  mutable std::mutex mu;
  mutable std::unordered_map<std::string, std::string> code_cache;
};

// The key joins all inputs that vary between calls: a profile digit, d or l for the background,
// the language, a NUL and the code. The language comes from a C string and cannot contain NUL, so
// language "c" with code "px" and language "cp" with code "x" stay apart. The theme is left out
// because a cache serves just one.
std::string CodeCache::Highlight(const TermInfo& info, const std::string& code,
                                 const std::string& lang) const {
  std::string key;
  key.reserve(code.size() + lang.size() + 4);
  key.push_back(static_cast<char>('0' + static_cast<int>(info.profile)));
  key.push_back(info.dark_background ? 'd' : 'l');
  key += lang;
  key.push_back('\0');
  key += code;
  {
    // The lock covers only the lookup, so a slow highlight does not hold up other threads. Two
    // threads may then highlight the same block at once, and emplace keeps the entry that came
    // first.
    std::lock_guard lock(mu);
    if (auto it = code_cache.find(key); it != code_cache.end()) return it->second;
  }
  std::string out = HighlightCode(code, lang, theme_, info);
  std::lock_guard lock(mu);
  // Drops everything when full instead of tracking age; the blocks still in use are highlighted
  // once more and stored again.
  if (code_cache.size() >= kCodeCacheEntries) code_cache.clear();
  code_cache.emplace(std::move(key), out);
  return out;
}

namespace {

// One rendering: the walk's state.
class Walker {
 public:
  // Style, cache and terminal info are held by reference and must outlive the walk. A `wrap` of
  // zero or less turns wrapping off.
  Walker(const MarkdownStyle& style, const CodeCache& impl, const TermInfo& info, int wrap)
      : s_(style), impl_(impl), info_(info), wrap_(wrap) {}

  // `size_hint`: bytes of the source; styled output runs several times that.
  std::string Run(cmark_node* doc, size_t size_hint);

 private:
  // One open block. Its `first` is used until a line has been written inside it and its `rest`
  // from then on, which is how a bullet shows once and the lines below it are indented to match.
  struct Entry {
    Node kind = Node::kOther;
    std::string first;  // prefix of the first line inside
    std::string rest;   // prefix of the lines after it
    int width = 0;      // cells of `rest`
    // Lists: tight, ordered, the next number.
    bool tight = false;
    bool ordered = false;
    int number = 1;
    std::string block_suffix;
  };
  // The style in force at one nesting level, already combined with the levels around it, and the
  // escape sequence that opens it.
  struct Inline {
    Style style;
    std::string open;
  };

  void Push(Node kind, std::string first, std::string rest);
  void Pop();
  std::string Prefix(bool blank) const;
  int PrefixWidth() const;
  void EmitLine(std::string_view content);
  void EmitBlank();
  void EmitText(std::string_view text);
  int WrapWidth() const;

  void BeginInline(const Style& base);
  void PushInline(const Style& st);
  void PopInline();
  void AppendInline(std::string_view text);

  void Enter(cmark_node* n, Node kind);
  void Exit(cmark_node* n, Node kind);
  bool InTightItem(cmark_node* n) const;
  void LeafDone(cmark_node* n);
  std::string Styled(const MdElement& e, std::string_view text, const Style& base) const;

  const MarkdownStyle& s_;
  const CodeCache& impl_;
  const TermInfo& info_;
  int wrap_;

  std::string out_;
  std::vector<Entry> stack_;
  size_t used_ = 0;  // entries below this have had their first line
  // Whether a line has been written; keeps a blank line from appearing at the top.
  bool any_ = false;
  // A blank line is owed before the next line. As a flag and not a count, it lets several blocks
  // that end together leave a single gap.
  bool blank_ = false;

  std::vector<Inline> inl_;
  // The styled text of the paragraph, heading or table cell being collected.
  std::string para_;
  // Links: the plain text of the innermost link, to leave out a target that
  // only repeats it.
  std::vector<std::string> link_text_;
  // Tables being collected.
  struct TableState {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::vector<double> aligns;
    bool in_header = false;
  };
  std::vector<TableState> tables_;
};

std::string Walker::Styled(const MdElement& e, std::string_view text, const Style& base) const {
  return e.style.Inherit(base).RenderFor(info_, text);
}

// Past the limit the entry is still pushed, with empty prefixes, so that each Pop meets its Push.
// The width is measured from `rest`, before the move empties it; `first` is expected to take up as
// many cells.
void Walker::Push(Node kind, std::string first, std::string rest) {
  Entry e;
  e.kind = kind;
  if (stack_.size() < kMaxIndentEntries) {
    e.width = StringWidth(rest);
    e.first = std::move(first);
    e.rest = std::move(rest);
  }
  stack_.push_back(std::move(e));
}

// The suffix goes straight to the output without a line prefix. Lowering used_ makes the next
// entry at this depth start with its `first` again; without it the second item of a list would
// lose its bullet.
void Walker::Pop() {
  if (!stack_.back().block_suffix.empty()) out_ += stack_.back().block_suffix;
  stack_.pop_back();
  used_ = std::min(used_, stack_.size());
}

// With a document margin of 2 and the bullet "• ", the first line of an item gets "  • " and the
// next ones four spaces. For a blank line, entries not yet started add nothing, so a bullet is not
// spent on an empty line.
std::string Walker::Prefix(bool blank) const {
  std::string p;
  const size_t n = std::min(stack_.size(), kMaxIndentEntries);
  for (size_t i = 0; i < n; ++i) {
    if (i < used_) {
      p += stack_[i].rest;
    } else if (!blank) {
      p += stack_[i].first;
    }
  }
  return p;
}

int Walker::PrefixWidth() const {
  int w = 0;
  const size_t n = std::min(stack_.size(), kMaxIndentEntries);
  for (size_t i = 0; i < n; ++i) w += stack_[i].width;
  return w;
}

// At a wrap of 80 inside a margin of 2 and a bullet of 2 cells, 76 remain. Deep nesting stops at
// kMinWrap: a wrap of 30 with 16 cells of prefix gives 20, not 14, so such lines run past the wrap
// width. Zero means no wrapping.
int Walker::WrapWidth() const {
  if (wrap_ <= 0) return 0;
  return std::max(kMinWrap, wrap_ - PrefixWidth());
}

void Walker::EmitBlank() {
  std::string p = Prefix(true);
  // A prefix that shows only spaces is dropped together with its style codes, while a quote bar
  // stays, so that the bar runs on through the gap between two paragraphs.
  if (StripAnsi(p).find_first_not_of(' ') == std::string::npos) p.clear();
  while (!p.empty() && p.back() == ' ') p.pop_back();
  out_ += p;
  out_.push_back('\n');
}

// Takes a single line without a line feed, since the prefix is added only once, in front. An owed
// blank line is written first, while used_ still describes the lines before this one; afterwards
// all open entries count as started.
void Walker::EmitLine(std::string_view content) {
  if (blank_ && any_) EmitBlank();
  blank_ = false;
  any_ = true;
  out_ += Prefix(false);
  out_ += content;
  out_.push_back('\n');
  used_ = stack_.size();
}

// Splits after wrapping, so that wrapped lines and hard breaks alike get the block prefix.
void Walker::EmitText(std::string_view text) {
  const int w = WrapWidth();
  const std::string wrapped = w > 0 ? termui::WordWrap(text, w) : std::string(text);
  for (std::string_view line : Lines(wrapped)) EmitLine(line);
}

// Starts a new run of inline text. The base entry pushed here stays at the bottom until the next
// run, as PopInline does not remove it.
void Walker::BeginInline(const Style& base) {
  inl_.clear();
  para_.clear();
  inl_.push_back({base, base.OpenSequence(info_)});
}

// Each level stores the full combined style, so text needs only the innermost opening sequence and
// leaving a level needs no restoring. The sequence is built before `combined` is moved away.
void Walker::PushInline(const Style& st) {
  Style combined = st.Inherit(inl_.empty() ? Style() : inl_.back().style);
  std::string open = combined.OpenSequence(info_);
  inl_.push_back({std::move(combined), std::move(open)});
}

void Walker::PopInline() {
  if (inl_.size() > 1) inl_.pop_back();
}

void Walker::AppendInline(std::string_view text) {
  if (text.empty()) return;
  // Recorded before styling, because Exit compares it with the plain URL.
  if (!link_text_.empty()) link_text_.back() += text;
  const std::string& open = inl_.empty() ? std::string() : inl_.back().open;
  if (open.empty()) {
    para_ += text;
    return;
  }
  // One style per line, so that wrapping and the line feeds of hard breaks
  // never leave a style open.
  para_ += StyleLines(text, open);
}

// Closes a block that has no exit event. In a tight list no gap is asked for, so the items stay on
// adjacent lines.
void Walker::LeafDone(cmark_node* n) {
  Pop();
  if (!InTightItem(n)) blank_ = true;
}

// Looks only at the direct parent: a paragraph inside a quote inside a tight item does not count
// and gets its gap.
bool Walker::InTightItem(cmark_node* n) const {
  cmark_node* item = cmark_node_parent(n);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

void Walker::Enter(cmark_node* n, Node kind) {
  const Style& doc_style = s_.document.style;
  switch (kind) {
    case Node::kDocument: {
      // Written directly, without prefix or line count; the matching suffix is written when Pop
      // removes this entry.
      out_ += s_.document.block_prefix;
      Push(kind, Spaces(s_.document.margin), Spaces(s_.document.margin));
      stack_.back().block_suffix = s_.document.block_suffix;
      break;
    }
    case Node::kQuote: {
      // The same bar serves as `first` and `rest`, so every line of the quote carries it. Its
      // margin stays outside the style.
      const std::string bar =
          Spaces(s_.block_quote.margin) + Styled(s_.block_quote, s_.block_quote.prefix, doc_style);
      Push(kind, bar, bar);
      break;
    }
    case Node::kList: {
      // Only a list directly inside an item gets the list margin; an outer list starts at the edge
      // of its surroundings.
      const bool nested = cmark_node_parent(n) != nullptr &&
                          cmark_node_get_type(cmark_node_parent(n)) == CMARK_NODE_ITEM;
      const int indent = nested ? s_.list.margin : 0;
      Push(kind, Spaces(indent), Spaces(indent));
      stack_.back().tight = cmark_node_get_list_tight(n) != 0;
      stack_.back().ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
      // Markdown lets a list start at 0, so zero is kept and only a negative value is raised.
      stack_.back().number = std::max(0, cmark_node_get_list_start(n));
      break;
    }
    case Node::kItem: {
      std::string bullet;
      // Points into stack_ and must not be used after the Push below, which may move the entries.
      Entry* list = stack_.empty() ? nullptr : &stack_.back();
      if (list != nullptr && list->kind == Node::kList && list->ordered) {
        // Counts on in the list's own entry, so a list that starts at 3 gives "3. " and then "4.
        // ".
        bullet = std::to_string(list->number++) + s_.enumeration.suffix + " ";
      } else {
        bullet = s_.item.prefix;
      }
      // Measured on the bare bullet, per item: "9. " indents the following lines by 3 cells, "10.
      // " by 4.
      const int w = StringWidth(bullet);
      Push(kind, Styled(s_.item, bullet, doc_style), Spaces(w));
      break;
    }
    case Node::kParagraph:
      // Inside a table the cell owns para_, and starting a paragraph would clear it.
      if (!tables_.empty()) break;
      Push(kind, Spaces(s_.paragraph.margin), Spaces(s_.paragraph.margin));
      // BeginInline empties para_, so the block prefix has to be added after it.
      BeginInline(s_.paragraph.style.Inherit(doc_style));
      para_ += s_.paragraph.block_prefix;
      break;
    case Node::kHeading: {
      const MdElement& level = HeadingLevel(s_, cmark_node_get_heading_level(n));
      Push(kind, Spaces(s_.heading.margin), Spaces(s_.heading.margin));
      // The level's style is laid over the common heading style, and that over the document's.
      const Style st = level.style.Inherit(s_.heading.style.Inherit(doc_style));
      BeginInline(st);
      para_ += s_.heading.block_prefix;
      // A prefix set for the level replaces the common one. It goes through AppendInline and so
      // carries the heading's style, which lets the padding of an h1 show its background.
      AppendInline(level.prefix.empty() ? s_.heading.prefix : level.prefix);
      break;
    }
    case Node::kCodeBlock: {
      // Leaf blocks have no exit event: pushed, drawn and popped here.
      Push(kind, Spaces(s_.code_block.margin), Spaces(s_.code_block.margin));
      std::string code = cmark_node_get_literal(n) == nullptr
                             ? std::string()
                             : std::string(cmark_node_get_literal(n));
      // The literal ends in a line feed, which Lines would turn into an empty last line.
      if (!code.empty() && code.back() == '\n') code.pop_back();
      std::string lang;
      if (const char* info = cmark_node_get_fence_info(n); info != nullptr) {
        std::string_view v(info);
        // Only the first word of the fence info names the language: "cpp title" and "cpp{1,3}"
        // both give "cpp". Without a separator, find_first_of returns npos and substr takes it
        // all.
        const size_t end = v.find_first_of(" \t{");
        lang = std::string(v.substr(0, end));
      }
      const std::string shown = impl_.Highlight(info_, Sanitize(code), lang);
      if (!s_.code_block.block_prefix.empty()) EmitLine(s_.code_block.block_prefix);
      // A line wider than the block goes on under the block's own indent, so
      // the live view and the scrollback show it alike, cut nowhere.
      const int width = WrapWidth();
      const std::string fitted = width > 0 ? termui::HardWrap(shown, width) : shown;
      for (std::string_view line : Lines(fitted)) EmitLine(line);
      if (!s_.code_block.block_suffix.empty()) EmitLine(s_.code_block.block_suffix);
      LeafDone(n);
      break;
    }
    case Node::kHtmlBlock: {
      Push(kind, Spaces(s_.html.margin), Spaces(s_.html.margin));
      std::string html = Literal(n);
      while (!html.empty() && html.back() == '\n') html.pop_back();
      // Styled line by line, so that the block prefix stays outside the style.
      for (std::string_view line : Lines(html)) EmitLine(Styled(s_.html, line, doc_style));
      LeafDone(n);
      break;
    }
    case Node::kRule:
      Push(kind, Spaces(s_.hr.margin), Spaces(s_.hr.margin));
      EmitLine(Styled(s_.hr, s_.hr.prefix, doc_style));
      LeafDone(n);
      break;
    case Node::kText:
      AppendInline(Literal(n));
      break;
    case Node::kSoftBreak:
      // A line end in the source is just a space, which lets wrapping refill the paragraph.
      AppendInline(" ");
      break;
    case Node::kLineBreak:
      // Goes into para_ directly, unstyled and not counted as link text; EmitText later splits
      // there.
      para_.push_back('\n');
      break;
    case Node::kCode: {
      // Code spans are leaves with an enter event only, so the style is pushed and popped in one
      // go.
      PushInline(s_.code.style);
      AppendInline(s_.code.prefix + Literal(n) + s_.code.suffix);
      PopInline();
      break;
    }
    case Node::kHtmlInline:
      PushInline(s_.html.style);
      AppendInline(Literal(n));
      PopInline();
      break;
    case Node::kEmph:
      PushInline(s_.emph.style);
      AppendInline(s_.emph.prefix);
      break;
    case Node::kStrong:
      PushInline(s_.strong.style);
      AppendInline(s_.strong.prefix);
      break;
    case Node::kStrike:
      PushInline(s_.strikethrough.style);
      AppendInline(s_.strikethrough.prefix);
      break;
    case Node::kLink:
      PushInline(s_.link_text.style);
      // Opens a new record for the text inside, which AppendInline fills and Exit compares with
      // the target. Images do the same.
      link_text_.emplace_back();
      AppendInline(s_.link_text.prefix);
      break;
    case Node::kImage:
      PushInline(s_.image_text.style);
      link_text_.emplace_back();
      AppendInline(s_.image_text.prefix);
      break;
    case Node::kTable: {
      // Adds no indentation; it exists so that the Pop at the table's end has its entry.
      Push(kind, Spaces(0), Spaces(0));
      TableState t;
      const uint16_t cols = cmark_gfm_extensions_get_table_columns(n);
      const uint8_t* al = cmark_gfm_extensions_get_table_alignments(n);
      for (uint16_t i = 0; i < cols && al != nullptr; ++i) {
        // Alignment as a share of the free space on the left: centre 0.5, right 1.0, left or unset
        // 0.0.
        t.aligns.push_back(al[i] == 'c' ? 0.5 : al[i] == 'r' ? 1.0 : 0.0);
      }
      tables_.push_back(std::move(t));
      break;
    }
    case Node::kTableRow:
      if (!tables_.empty()) {
        tables_.back().in_header = cmark_gfm_extensions_get_table_row_is_header(n) != 0;
        // Only body rows open a new row; header cells go to `headers`.
        if (!tables_.back().in_header) tables_.back().rows.emplace_back();
      }
      break;
    case Node::kTableCell:
      BeginInline(doc_style);
      break;
    case Node::kOther:
      break;
  }
}

// Closes what Enter opened. Text is written before Pop, while the block's own prefix is still on
// the stack. Leaf nodes send no exit event, so their kinds need no case.
void Walker::Exit(cmark_node* n, Node kind) {
  switch (kind) {
    case Node::kDocument:
      Pop();
      break;
    case Node::kQuote:
      Pop();
      if (!InTightItem(n)) blank_ = true;
      break;
    case Node::kList:
      Pop();
      if (!InTightItem(n)) blank_ = true;
      break;
    case Node::kItem: {
      Pop();
      // After the Pop the list is on top again; a loose list wants a gap between its items.
      if (!stack_.empty() && stack_.back().kind == Node::kList && !stack_.back().tight)
        blank_ = true;
      break;
    }
    case Node::kParagraph:
      if (!tables_.empty()) break;
      para_ += s_.paragraph.block_suffix;
      EmitText(para_);
      para_.clear();
      Pop();
      if (!InTightItem(n)) blank_ = true;
      break;
    case Node::kHeading: {
      const MdElement& level = HeadingLevel(s_, cmark_node_get_heading_level(n));
      AppendInline(level.suffix.empty() ? s_.heading.suffix : level.suffix);
      para_ += s_.heading.block_suffix;
      EmitText(para_);
      para_.clear();
      Pop();
      // A heading asks for a gap even in a tight item, unlike the other blocks.
      blank_ = true;
      break;
    }
    case Node::kEmph:
      AppendInline(s_.emph.suffix);
      PopInline();
      break;
    case Node::kStrong:
      AppendInline(s_.strong.suffix);
      PopInline();
      break;
    case Node::kStrike:
      AppendInline(s_.strikethrough.suffix);
      PopInline();
      break;
    case Node::kLink:
    case Node::kImage: {
      const bool image = kind == Node::kImage;
      // The suffix is added before the text is read, so prefix and suffix count in the comparison.
      // With the UI style an image described as "x" has the text "Image: x →", which differs from
      // a target "x", so the target is shown.
      AppendInline(image ? s_.image_text.suffix : s_.link_text.suffix);
      const std::string text = link_text_.empty() ? std::string() : link_text_.back();
      if (!link_text_.empty()) link_text_.pop_back();
      PopInline();
      const char* url_raw = cmark_node_get_url(n);
      const std::string url = url_raw == nullptr ? std::string() : Sanitize(url_raw);
      // An autolink, whose text is its target, is shown once; a link with the text "docs" is
      // followed by a space and its target.
      if (!url.empty() && url != text) {
        const MdElement& e = image ? s_.image : s_.link;
        AppendInline(" ");
        PushInline(e.style);
        AppendInline(e.prefix + url + e.suffix);
        PopInline();
      }
      break;
    }
    case Node::kTableCell:
      if (!tables_.empty()) {
        TableState& t = tables_.back();
        std::string cell = para_;
        // A cell goes to the table as one line, so hard breaks become spaces.
        std::replace(cell.begin(), cell.end(), '\n', ' ');
        if (t.in_header) {
          t.headers.push_back(std::move(cell));
        } else if (!t.rows.empty()) {
          t.rows.back().push_back(std::move(cell));
        }
      }
      para_.clear();
      break;
    case Node::kTable: {
      // Taken off the stack before drawing; the Enter of the same table put it there.
      TableState t = std::move(tables_.back());
      tables_.pop_back();
      TableOptions opt;
      opt.width = wrap_ > 0 ? WrapWidth() : 0;
      opt.aligns = std::move(t.aligns);
      opt.border_color = s_.table_border;
      const std::string drawn = RenderTableFor(info_, t.headers, t.rows, opt);
      // Uses EmitLine and not EmitText, since wrapping the drawn lines again would tear the
      // borders apart.
      for (std::string_view line : Lines(drawn)) EmitLine(line);
      Pop();
      blank_ = true;
      break;
    }
    default:
      break;
  }
}

// Serves one rendering per Walker, as the output is moved out at the end. The tree is only read
// and stays with the caller.
std::string Walker::Run(cmark_node* doc, size_t size_hint) {
  // One allocation up front: growing a large buffer step by step costs a
  // copy and fresh pages at every step.
  out_.reserve(std::min<size_t>(size_hint * 6 + 256, size_t{64} << 20));
  // A source of 1000 bytes reserves 6256; the reservation is capped at 64 MiB, while the output
  // itself may grow beyond it.
  cmark_iter* it = cmark_iter_new(doc);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    const Node kind = KindOf(n);
    if (ev == CMARK_EVENT_ENTER) {
      Enter(n, kind);
    } else if (ev == CMARK_EVENT_EXIT) {
      Exit(n, kind);
    }
  }
  cmark_iter_free(it);
  while (!out_.empty() && out_.back() == '\n') out_.pop_back();
  // out_ is a member, so without std::move the whole text would be copied. Trailing line feeds
  // have been removed, which leaves the last line open.
  return std::move(out_);
}

}  // namespace

// The cache refers to the code theme inside `style`, so both live in one heap object whose address
// does not change while the renderer exists.
struct MarkdownRenderer::Impl {
  explicit Impl(MarkdownStyle s) : style(std::move(s)), cache(style.code_theme) {}
  MarkdownStyle style;
  CodeCache cache;
};

// Most colours come as a light and a dark value, chosen by the terminal's background; h1 uses
// fixed palette entries. Margins add up: code blocks sit 2 cells inside the document's 2, so their
// lines start after 4.
MarkdownStyle UiMarkdownStyle() {
  MarkdownStyle s;
  const auto c = [](std::string_view light, std::string_view dark) {
    return Color::Adaptive(light, dark);
  };
  s.document.margin = 2;
  s.document.style = Style().Foreground(c("#262626", "#d0d0d0"));
  s.heading.style = Style().Foreground(c("#005fd7", "#00afff")).Bold();
  s.h1.prefix = " ";
  s.h1.suffix = " ";
  s.h1.style = Style().Foreground(Color::Index(228)).Background(Color::Index(63)).Bold();
  s.h2.prefix = "## ";
  s.h3.prefix = "### ";
  s.h4.prefix = "#### ";
  s.h5.prefix = "##### ";
  s.h6.prefix = "###### ";
  // States Bold(false) itself because the common heading style, which it is laid over, is bold.
  s.h6.style = Style().Foreground(c("#5f875f", "#5f875f")).Bold(false);
  s.block_quote.prefix = "│ ";
  s.block_quote.style = Style().Foreground(c("#808080", "#808080"));
  s.list.margin = 0;
  s.item.prefix = "• ";
  s.enumeration.suffix = ".";
  s.emph.style = Style().Italic();
  s.strong.style = Style().Bold();
  s.strikethrough.style = Style().Strikethrough();
  s.code.prefix = " ";
  s.code.suffix = " ";
  s.code.style = Style().Foreground(c("#d7005f", "#ff5f5f")).Background(c("#eeeeee", "#303030"));
  s.code_block.margin = 2;
  s.link.style = Style().Foreground(c("#005f87", "#00afaf")).Underline();
  s.link_text.style = Style().Foreground(c("#008787", "#5fafaf")).Bold();
  s.image.style = Style().Foreground(c("#8700af", "#d75fd7")).Underline();
  s.image_text.prefix = "Image: ";
  s.image_text.suffix = " →";
  s.image_text.style = Style().Foreground(c("#585858", "#bcbcbc"));
  s.hr.prefix = "--------";
  s.hr.style = Style().Foreground(c("#bcbcbc", "#585858"));
  s.html.style = Style().Foreground(c("#808080", "#808080"));
  CodeTheme& t = s.code_theme;
  t.plain = Style().Foreground(c("#303030", "#c4c4c4"));
  t.keyword = Style().Foreground(c("#005fd7", "#00aaff"));
  t.type = Style().Foreground(c("#5f8700", "#6e6ed8"));
  t.string = Style().Foreground(c("#af5f00", "#c69669"));
  t.comment = Style().Foreground(c("#8a8a8a", "#676767"));
  t.number = Style().Foreground(c("#008787", "#6eefc0"));
  t.preproc = Style().Foreground(c("#af0000", "#ff875f"));
  t.function = Style().Foreground(c("#005f5f", "#00d787"));
  t.symbol = Style().Foreground(c("#5f5f5f", "#ef8080"));
  t.variable = Style().Foreground(c("#875f00", "#c4c4c4"));
  return s;
}

// The UI style cut down for text inside a cell: no document margin or colour, one fixed blue for
// links and code, and no colour for plain code, so the cell's surroundings decide the rest.
// Settings not named here, such as the spaces around inline code, stay as in the UI style.
MarkdownStyle TableCellMarkdownStyle() {
  MarkdownStyle s = UiMarkdownStyle();
  s.document = MdElement{};
  s.paragraph = MdElement{};
  const Color blue = Color::Index(75);
  s.link.style = Style().Foreground(blue).Underline();
  s.link_text.style = Style().Foreground(blue).Bold();
  s.code.style = Style().Foreground(blue);
  s.code_block.style = Style();
  s.code_theme.plain = Style();
  s.code_theme.variable = Style();
  return s;
}

// A negative width becomes 0, which the walk reads as no wrapping.
MarkdownRenderer::MarkdownRenderer(MarkdownStyle style, int word_wrap)
    : impl_(std::make_unique<Impl>(std::move(style))), word_wrap_(std::max(0, word_wrap)) {}

// Defined here because the unique_ptr can only delete Impl where its definition is known.
MarkdownRenderer::~MarkdownRenderer() = default;

base::Result<std::string> MarkdownRenderer::Render(std::string_view markdown) const {
  return RenderFor(TerminalInfo(), markdown);
}

// Each call has its own parser, tree and Walker; calls share just the style, which is read only,
// and the cache, which locks itself. Fails if the parser, an extension or the tree cannot be had.
base::Result<std::string> MarkdownRenderer::RenderFor(const TermInfo& info,
                                                      std::string_view markdown) const {
  static std::once_flag registered;
  // The registry is global to the process, so it is filled once, even when several threads render
  // for the first time together.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  CmarkDoc d;
  // With this option cmark replaces invalid UTF-8 by U+FFFD, so broken input still renders.
  d.parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
  if (d.parser == nullptr) return std::unexpected(base::Error("markdown: cannot create parser"));
  // Extensions have to be attached before the first byte is fed, or tables and strikethrough would
  // be parsed as plain text.
  for (const char* name : {"table", "strikethrough"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || cmark_parser_attach_syntax_extension(d.parser, ext) == 0) {
      return std::unexpected(base::Error(std::string("markdown: missing extension ") + name));
    }
  }
  cmark_parser_feed(d.parser, markdown.data(), markdown.size());
  d.doc = cmark_parser_finish(d.parser);
  if (d.doc == nullptr) return std::unexpected(base::Error("markdown: parse failed"));
  Walker w(impl_->style, impl_->cache, info, word_wrap_);
  return w.Run(d.doc, markdown.size());
}

}  // namespace zedod::platform::termui
