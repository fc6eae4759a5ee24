// libzedod_html.so: gumbo's HTML5 parser and the walk over its tree behind
// the plain C interface of html_module.h.
#include "tool/coretool/html/html_module.h"

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The caller's sink, taking marks with +=.
class Out {
 public:
  explicit Out(const ZedodHtmlSink& sink) : sink_(sink) {}
  Out& operator+=(std::string_view text) {
    sink_.text(sink_.arg, text.data(), text.size());
    return *this;
  }
  Out& operator+=(const std::string& text) { return *this += std::string_view(text); }
  Out& operator+=(const char* text) { return *this += std::string_view(text); }
  void Words(std::string_view text) { sink_.words(sink_.arg, text.data(), text.size()); }

 private:
  const ZedodHtmlSink& sink_;
};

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

// One element's opening mark.
void OpenMark(const GumboNode* node, int list_depth, bool pre, Out& out) {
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
void CloseMark(const GumboNode* node, bool pre, Out& out) {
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

void WalkHtml(const GumboNode* root, Out& out) {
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
          out.Words(child->v.text.text);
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

int ToMarkdown(const char* html, size_t size, const ZedodHtmlSink* sink) {
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Release;
  options.userdata = &arena;
  options.max_errors = 0;  // errors are not read; recording them costs memory
  // The output is never destroyed: its memory goes with the arena.
  const GumboOutput* output = gumbo_parse_with_options(&options, html, size);
  if (output == nullptr || output->document == nullptr) return 1;
  Out out(*sink);
  WalkHtml(output->document, out);
  return 0;
}

const ZedodHtmlApi kApi = {ZEDOD_HTML_API_VERSION, &ToMarkdown};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZedodHtmlApi* zedod_html_api(void) {
  return &kApi;
}
