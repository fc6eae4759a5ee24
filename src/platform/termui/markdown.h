// Markdown rendered to styled terminal text: CommonMark with the GitHub
// tables and strikethrough, parsed by cmark-gfm and drawn by our own walk.
//
// Render(markdown) gives lines of text joined by line feeds: headings,
// emphasis, strong, strikethrough, code spans, fenced and indented code
// (highlighted, see highlight.h), bullet and ordered lists, links (the text,
// then the target), images, block quotes, rules, tables (the thin-line table
// of table.h at the wrap width) and raw HTML (shown as text). Paragraphs are
// word-wrapped at the word wrap width, measured without escapes; 0 turns
// wrapping off. Code is never wrapped.
//
// The look comes from a MarkdownStyle: per element a block prefix and suffix
// (text before and after the block), an inline prefix and suffix, a margin
// (blank columns on the left), colours and attributes. Two styles are given:
// the UI's and the one for single table cells.
//
// Model text is outside text: every literal (text, code, link targets, raw
// HTML) passes through Sanitize, so escape and control characters show in
// caret form; the output holds SGR sequences only, never a hyperlink or any
// other OSC sequence. The tree is walked with an explicit stack, and
// indentation stops growing past a fixed depth, so thousands of nested quotes
// or lists neither exhaust the stack nor grow the output quadratically.
//
// A renderer is immutable after construction apart from its cache of
// highlighted code blocks (guarded); Render may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/termui/highlight.h"
#include "platform/termui/style.h"

namespace zedod::platform::termui {

struct MdElement {
  std::string block_prefix;  // before the block's first line
  std::string block_suffix;  // after the block's last line
  std::string prefix;        // before the element's text, styled
  std::string suffix;        // after the element's text, styled
  int margin = 0;            // blank columns to the left of the block
  Style style;               // colours and attributes of the text
};

struct MarkdownStyle {
  MdElement document;
  MdElement paragraph;
  MdElement heading;  // every level, then:
  MdElement h1, h2, h3, h4, h5, h6;
  MdElement block_quote;  // prefix: drawn before every quoted line
  MdElement list;         // margin: indent of nested lists
  MdElement item;         // prefix: the bullet
  MdElement enumeration;  // suffix after the number ("." → "1. ")
  MdElement emph;
  MdElement strong;
  MdElement strikethrough;
  MdElement code;  // code spans
  MdElement code_block;
  MdElement link;       // the target
  MdElement link_text;  // the text
  MdElement image;      // the target
  MdElement image_text;
  MdElement hr;  // prefix: the rule
  MdElement html;
  CodeTheme code_theme;
  Color table_border = Color::Adaptive("#999999", "#888888");
};

// The UI's style: colours for a light or dark background.
MarkdownStyle UiMarkdownStyle();
// The style for one table cell: no margins or block prefixes, links and
// inline code in 256-colour 75 without a background, code without colour.
MarkdownStyle TableCellMarkdownStyle();

class MarkdownRenderer {
 public:
  // `word_wrap` cells per line (0: no wrapping).
  MarkdownRenderer(MarkdownStyle style, int word_wrap);
  ~MarkdownRenderer();
  MarkdownRenderer(const MarkdownRenderer&) = delete;
  MarkdownRenderer& operator=(const MarkdownRenderer&) = delete;

  // The rendered text for TerminalInfo()'s terminal; fails only when the
  // parser cannot be created.
  base::Result<std::string> Render(std::string_view markdown) const;
  base::Result<std::string> RenderFor(const TermInfo& info, std::string_view markdown) const;

  int WordWrap() const { return word_wrap_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int word_wrap_;
};

}  // namespace zedod::platform::termui
