/*
 * Escapes text for HTML in one pass over the input, so the & of an entity just written is not
 * escaped again.
 */
#include "base/html_escape.h"

namespace zedod::base {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  // Only a lower bound: every replacement is longer than its byte.
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\0':
        out += "\uFFFD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zedod::base
