/*
 * Turns an HTML page into Markdown-like text and falls back to the page as given when it cannot.
 * HtmlToMarkdown first estimates the nesting with a plain tag scan, then opens the parser module
 * and hands it a sink of two C callbacks that append to one local string. The result has its
 * newlines collapsed and then its ends trimmed. The scan needs no parser, so a page nested too
 * deeply is refused before the module is opened.
 */
#include "tool/coretool/html_markdown.h"

#include <algorithm>
#include <unordered_map>

#include "base/log.h"
#include "base/text.h"
#include "platform/os/module.h"
#include "tool/coretool/html/html_module.h"

namespace zedod::tool::coretool {
namespace {

// The version comes from the shared header, so the loader is asked for the table layout this side
// was compiled with.
const platform::os::ModuleSpec kHtmlModule = {
    .file = "libzedod_html.so",
    .entry = "zedod_html_api",
    .version = ZEDOD_HTML_API_VERSION,
#ifdef ZEDOD_HTML_MODULE_BUILT_AT
    .built_at = ZEDOD_HTML_MODULE_BUILT_AT,
#endif
    .what = "HTML parser",
};

// The parser's table, opened on the first page and kept for the process;
// null when it cannot be loaded (pages then pass unchanged).
const ZedodHtmlApi* HtmlApi() {
  // The static runs its lambda once even when several threads arrive together, so a failed load is
  // logged once and not tried again.
  static const ZedodHtmlApi* api = [] {
    const auto& table = platform::os::LoadModule<ZedodHtmlApi>(kHtmlModule);
    if (!table) base::log::Warn("html to markdown: pages pass unchanged", {{"err", table.error()}});
    return table ? *table : nullptr;
  }();
  return api;
}

// `arg` is the std::string HtmlToMarkdown put in the sink; the length comes from `size`, so `text`
// needs no terminating null.
void AppendHtmlText(void* arg, const char* text, size_t size) {
  static_cast<std::string*>(arg)->append(text, size);
}

// The words of `text` joined by single spaces.
void AppendHtmlWords(void* arg, const char* text, size_t size) {
  std::string& out = *static_cast<std::string*>(arg);
  // Covers this call alone: "  a \n b " adds "a b", and the text of two calls meets with no space
  // between.
  bool first = true;
  for (std::string_view word : base::Fields(std::string_view(text, size))) {
    if (!first) out += ' ';
    out += word;
    first = false;
  }
}

// ---- nesting estimate ----

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHtmlTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char HtmlLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly, so `name` must already be lower case.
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
  // Only the character that opened a quote closes it, so the '>' in class='a>b' does not end the
  // tag.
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
  // `name` must be lower case. The result points at the "</" itself, so the caller's loop reads
  // the end tag next.
  for (size_t i = html.find("</", at); i != std::string_view::npos; i = html.find("</", i + 2)) {
    size_t k = 0;
    while (k < name.size() && i + 2 + k < html.size() && HtmlLower(html[i + 2 + k]) == name[k]) ++k;
    if (k == name.size()) return i;
  }
  return html.size();
}

}  // namespace

size_t EstimateHtmlNesting(std::string_view html, size_t stop_above) {
  // The counts add up to `depth`, so an end tag with no open element of its name changes nothing
  // and `depth` cannot drop below zero.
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
    // A '<' with no letter after it, as in "< div>" or "</ div>", is text; step past it alone.
    if (p >= html.size() || !IsAsciiAlpha(html[p])) {
      ++i;
      continue;
    }
    name.clear();
    // A '/' ends the name, so "<div/>" is read as an opening div and adds a level.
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
    // The result is therefore at most one above the limit.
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
  // A page exactly at the limit is still parsed.
  if (EstimateHtmlNesting(html, kMaxHtmlNesting) > kMaxHtmlNesting) return std::string(html);
  const ZedodHtmlApi* api = HtmlApi();
  if (api == nullptr) return std::string(html);
  std::string out;
  out.reserve(html.size() / 2);
  const ZedodHtmlSink sink = {&out, &AppendHtmlText, &AppendHtmlWords};
  if (api->to_markdown(html.data(), html.size(), &sink) != 0) return std::string(html);
  return std::string(base::TrimSpace(CollapseNewlines(out)));
}

}  // namespace zedod::tool::coretool
