#include "tool/coretool/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace zedod::tool::coretool {
namespace {

// Every allocation of one parse comes from this arena and goes with it at
// once, so the tree is never freed node by node (gumbo's own release walks
// the tree recursively). Small pieces are carved from shared blocks and kept
// to the end; large ones (the buffers and lists the parser grows by copying)
// are given back as soon as the parser lets go of them.
class ParseArena {
 public:
  ~ParseArena() {
    for (void* block : blocks_) std::free(block);
    for (void* block : large_) std::free(block);
  }
  static void* Allocate(void* self, size_t size) {
    return static_cast<ParseArena*>(self)->Take(size);
  }
  static void Release(void* self, void* ptr) { static_cast<ParseArena*>(self)->Give(ptr); }

 private:
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kLarge = 4096;
  static constexpr size_t kAlign = alignof(std::max_align_t);

  void* Take(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size >= kLarge) {
      void* block = Malloc(size);
      large_.insert(block);
      return block;
    }
    if (left_ < size) {
      cursor_ = static_cast<char*>(Malloc(kBlockSize));
      blocks_.push_back(cursor_);
      left_ = kBlockSize;
    }
    void* out = cursor_;
    cursor_ += size;
    left_ -= size;
    return out;
  }
  void Give(void* ptr) {
    if (ptr != nullptr && large_.erase(ptr) > 0) std::free(ptr);
  }
  static void* Malloc(size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) std::abort();  // as the parser's default allocator does
    return block;
  }

  std::vector<void*> blocks_;
  std::unordered_set<void*> large_;
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

bool IsHtmlElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

GumboTag HtmlTagOf(const GumboNode* node) {
  return IsHtmlElement(node) ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
}

const GumboVector& HtmlChildrenOf(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

bool IsSkippedHtmlTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_HEAD:
      return true;
    default:
      return false;
  }
}

// The value of the element's first "href" attribute, or "".
std::string_view HtmlHref(const GumboNode* node) {
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (std::string_view(attr->name) == "href") return attr->value;
  }
  return {};
}

// Element children of `node` whose tag is `a` or `b`.
size_t CountHtmlChildren(const GumboNode* node, GumboTag a, GumboTag b) {
  size_t n = 0;
  const GumboVector& children = HtmlChildrenOf(node);
  for (unsigned i = 0; i < children.length; ++i) {
    const GumboTag tag = HtmlTagOf(static_cast<const GumboNode*>(children.data[i]));
    if (tag == a || tag == b) ++n;
  }
  return n;
}

// "li" elements among the siblings before `node`.
size_t CountPreviousItems(const GumboNode* node) {
  size_t n = 0;
  const GumboVector& siblings = HtmlChildrenOf(node->parent);
  for (unsigned i = 0; i < node->index_within_parent; ++i) {
    if (HtmlTagOf(static_cast<const GumboNode*>(siblings.data[i])) == GUMBO_TAG_LI) ++n;
  }
  return n;
}

void WriteHtmlWords(std::string_view text, std::string& out) {
  bool first = true;
  for (std::string_view word : base::Fields(text)) {
    if (!first) out += ' ';
    out += word;
    first = false;
  }
}

// One element's opening mark.
void OpenMark(const GumboNode* node, int list_depth, bool pre, std::string& out) {
  switch (HtmlTagOf(node)) {
    case GUMBO_TAG_H1:
      out += "\n\n# ";
      break;
    case GUMBO_TAG_H2:
      out += "\n\n## ";
      break;
    case GUMBO_TAG_H3:
      out += "\n\n### ";
      break;
    case GUMBO_TAG_H4:
      out += "\n\n#### ";
      break;
    case GUMBO_TAG_H5:
      out += "\n\n##### ";
      break;
    case GUMBO_TAG_H6:
      out += "\n\n###### ";
      break;
    case GUMBO_TAG_P:
      out += "\n\n";
      break;
    case GUMBO_TAG_BR:
      out += "\n";
      break;
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B:
      out += "**";
      break;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I:
      out += "*";
      break;
    case GUMBO_TAG_CODE:
      if (!pre) out += "`";
      break;
    case GUMBO_TAG_PRE:
      out += "\n\n```\n";
      break;
    case GUMBO_TAG_BLOCKQUOTE:
      out += "\n\n> ";
      break;
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
      out += "\n";
      break;
    case GUMBO_TAG_LI:
      out += "\n";
      for (int i = 1; i < list_depth; ++i) out += "  ";
      if (node->parent != nullptr && HtmlTagOf(node->parent) == GUMBO_TAG_OL) {
        out += std::to_string(CountPreviousItems(node) + 1) + ". ";
      } else {
        out += "- ";
      }
      break;
    case GUMBO_TAG_A:
      out += "[";
      break;
    case GUMBO_TAG_TABLE:
      out += "\n\n";
      break;
    case GUMBO_TAG_TR:
      out += "|";
      break;
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TD:
      out += " ";
      break;
    default:
      break;
  }
}

// One element's closing mark.
void CloseMark(const GumboNode* node, bool pre, std::string& out) {
  switch (HtmlTagOf(node)) {
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
      out += "\n";
      break;
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B:
      out += "**";
      break;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I:
      out += "*";
      break;
    case GUMBO_TAG_CODE:
      if (!pre) out += "`";
      break;
    case GUMBO_TAG_PRE:
      out += "\n```\n";
      break;
    case GUMBO_TAG_A: {
      const std::string_view href = HtmlHref(node);
      if (href.empty()) {
        out += "]";
      } else {
        out += "](";
        out += href;
        out += ")";
      }
      break;
    }
    case GUMBO_TAG_TR:
      out += "\n";
      if (CountHtmlChildren(node, GUMBO_TAG_TH, GUMBO_TAG_TH) > 0) {
        out += "|";
        const size_t cells = CountHtmlChildren(node, GUMBO_TAG_TH, GUMBO_TAG_TD);
        for (size_t i = 0; i < cells; ++i) out += " --- |";
        out += "\n";
      }
      break;
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TD:
      out += " |";
      break;
    default:
      break;
  }
}

// The walk over the tree, one frame per open node instead of one call.
struct HtmlWalkFrame {
  const GumboNode* node;
  int list_depth;  // of the node itself
  bool pre;        // of the node itself
  unsigned next_child = 0;
};

void WalkHtml(const GumboNode* root, std::string& out) {
  std::vector<HtmlWalkFrame> stack;
  stack.push_back({root, 0, false});
  while (!stack.empty()) {
    HtmlWalkFrame& frame = stack.back();
    const GumboNode* node = frame.node;
    const GumboVector& children = HtmlChildrenOf(node);
    if (frame.next_child == children.length) {
      if (IsHtmlElement(node)) CloseMark(node, frame.pre, out);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
    const int depth = frame.list_depth;
    const bool pre = frame.pre;
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (pre) {
          out += child->v.text.text;
        } else {
          WriteHtmlWords(child->v.text.text, out);
        }
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboTag tag = child->v.element.tag;
        if (IsSkippedHtmlTag(tag)) break;
        OpenMark(child, depth, pre, out);
        const bool list = tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL;
        stack.push_back({child, list ? depth + 1 : depth, pre || tag == GUMBO_TAG_PRE});
        break;
      }
      default:  // comments; the document has no parent
        break;
    }
  }
}

// ---- nesting estimate ----

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHtmlTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char HtmlLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsUncountedHtmlTag(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      // void elements
      "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
      "source", "track", "wbr", "basefont", "bgsound", "frame", "image",
      // end tag may be left out; a second one closes the first
      "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rb", "rt", "rp", "rtc",
      "tbody", "thead", "tfoot", "colgroup", "caption", "html", "head", "body"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool IsRawTextHtmlTag(std::string_view name) {
  static constexpr std::string_view kNames[] = {"script",   "style",    "textarea", "title",
                                                "xmp",      "iframe",   "noembed",  "noframes",
                                                "noscript", "plaintext"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The end of the tag that starts at `at` (one past its '>'), skipping quoted
// attribute values; the text's end when it never closes.
size_t HtmlTagEnd(std::string_view html, size_t at) {
  char quote = 0;
  for (size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// Case-insensitive search for "</name" from `at`.
size_t FindHtmlEndTag(std::string_view html, size_t at, std::string_view name) {
  for (size_t i = html.find("</", at); i != std::string_view::npos; i = html.find("</", i + 2)) {
    size_t k = 0;
    while (k < name.size() && i + 2 + k < html.size() && HtmlLower(html[i + 2 + k]) == name[k]) ++k;
    if (k == name.size()) return i;
  }
  return html.size();
}

}  // namespace

size_t EstimateHtmlNesting(std::string_view html, size_t stop_above) {
  std::unordered_map<std::string, size_t> open;  // counted elements still open, by name
  size_t depth = 0;
  size_t deepest = 0;
  std::string name;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    size_t p = i + (closing ? 2 : 1);
    if (p >= html.size() || !IsAsciiAlpha(html[p])) {
      ++i;
      continue;
    }
    name.clear();
    while (p < html.size() && html[p] != '>' && html[p] != '/' && !IsHtmlTagSpace(html[p])) {
      name += HtmlLower(html[p++]);
    }
    i = HtmlTagEnd(html, p);
    if (IsUncountedHtmlTag(name)) continue;
    if (closing) {
      auto it = open.find(name);
      if (it != open.end() && it->second > 0) {
        --it->second;
        --depth;
      }
      continue;
    }
    if (IsRawTextHtmlTag(name)) {
      i = FindHtmlEndTag(html, i, name);
      continue;
    }
    ++open[name];
    deepest = std::max(deepest, ++depth);
    if (deepest > stop_above) break;
  }
  return deepest;
}

std::string CollapseNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  return out;
}

std::string HtmlToMarkdown(std::string_view html) {
  if (EstimateHtmlNesting(html, kMaxHtmlNesting) > kMaxHtmlNesting) return std::string(html);
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Release;
  options.userdata = &arena;
  options.max_errors = 0;  // errors are not read; recording them costs memory
  // The output is never destroyed: its memory goes with the arena.
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr || output->document == nullptr) return std::string(html);
  std::string out;
  out.reserve(html.size() / 2);
  WalkHtml(output->document, out);
  return std::string(base::TrimSpace(CollapseNewlines(out)));
}

}  // namespace zedod::tool::coretool
