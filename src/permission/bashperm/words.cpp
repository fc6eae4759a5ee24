#include "permission/bashperm/words.h"

namespace zedod::permission::bashperm {
namespace {

// Whether `$` followed by `c` expands in bash (inside double quotes too, apart
// from the quote forms, which only matter unquoted and are refused anyway).
bool DollarExpands(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '*':
    case '#':
    case '?':
    case '!':
    case '$':
    case '-':
    case '{':
    case '(':
    case '[':
    case '\'':
    case '"':
      return true;
    default:
      return false;
  }
}

bool IsGlob(char c) { return c == '*' || c == '?' || c == '[' || c == ']'; }

}  // namespace

std::expected<std::string, std::string_view> WordValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const size_t n = raw.size();
  // A tilde here would be a tilde prefix: at the start, and after an unquoted
  // "=" or ":" (bash expands those even in arguments that look like assignments).
  bool tilde_position = true;
  // Brace expansion needs an unquoted "{", then "," or "..", then an unquoted "}".
  bool open_brace = false;
  bool brace_separator = false;
  for (size_t i = 0; i < n;) {
    const char c = raw[i];
    const bool at_tilde_position = tilde_position;
    tilde_position = false;
    switch (c) {
      case '\\':
        if (i + 1 == n) return std::unexpected(kReasonQuoting);
        if (raw[i + 1] != '\n') out.push_back(raw[i + 1]);
        if (raw[i + 1] == ',' && open_brace) brace_separator = true;
        if (raw[i + 1] == '\n') tilde_position = at_tilde_position;
        i += 2;
        continue;
      case '\'': {
        const size_t close = raw.find('\'', i + 1);
        if (close == std::string_view::npos) return std::unexpected(kReasonQuoting);
        const std::string_view inner = raw.substr(i + 1, close - i - 1);
        if (open_brace && (inner.find(',') != std::string_view::npos ||
                           inner.find("..") != std::string_view::npos)) {
          brace_separator = true;
        }
        out.append(inner);
        i = close + 1;
        continue;
      }
      case '"': {
        size_t j = i + 1;
        for (;; ++j) {
          if (j >= n) return std::unexpected(kReasonQuoting);
          const char d = raw[j];
          if (d == '"') break;
          if (d == '\\') {
            if (j + 1 >= n) return std::unexpected(kReasonQuoting);
            const char e = raw[j + 1];
            if (e == '$' || e == '`' || e == '"' || e == '\\') {
              out.push_back(e);
            } else if (e != '\n') {
              out.push_back('\\');
              out.push_back(e);
            }
            ++j;
            continue;
          }
          if (d == '`') return std::unexpected(kReasonArgumentExpansion);
          if (d == '$' && j + 1 < n && DollarExpands(raw[j + 1]) && raw[j + 1] != '"') {
            return std::unexpected(kReasonArgumentExpansion);
          }
          if (open_brace && (d == ',' || (d == '.' && j + 1 < n && raw[j + 1] == '.'))) {
            brace_separator = true;
          }
          out.push_back(d);
        }
        i = j + 1;
        continue;
      }
      case '`':
        return std::unexpected(kReasonArgumentExpansion);
      case '$':
        if (i + 1 < n && DollarExpands(raw[i + 1])) {
          return std::unexpected(kReasonArgumentExpansion);
        }
        break;
      case '~':
        if (at_tilde_position) return std::unexpected(kReasonArgumentExpansion);
        break;
      case '=':
      case ':':
        tilde_position = true;
        break;
      case '{':
        open_brace = true;
        break;
      case ',':
        if (open_brace) brace_separator = true;
        break;
      case '.':
        if (open_brace && i + 1 < n && raw[i + 1] == '.') brace_separator = true;
        break;
      case '}':
        if (open_brace && brace_separator) return std::unexpected(kReasonBraceExpansion);
        break;
      case ' ':
      case '\t':
      case '\n':
      case ';':
      case '&':
      case '|':
      case '(':
      case ')':
      case '<':
      case '>':
        // bash ends a word here; a parser that kept it inside one misread the line.
        return std::unexpected(kReasonQuoting);
      default:
        if (IsGlob(c)) return std::unexpected(kReasonUnsafeSemantics);
        break;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string_view StripOneQuotePair(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace zedod::permission::bashperm
