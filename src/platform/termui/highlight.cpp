/*
 * Draws source code in a theme's styles, with the splitting into tokens done by a module loaded at
 * run time. HighlightCode asks LanguageFile for the language's definition file, lets the module
 * fill one token list per line, then renders each token in the style of its class. An unusable
 * language, a module that did not load or a failed run all lead to Plain, which draws the whole
 * code in one style.
 */
#include "platform/termui/highlight.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/os/module.h"
#include "platform/termui/highlight/highlight_module.h"

namespace zedod::platform::termui {
namespace {

using Tokens = std::vector<std::pair<int, std::string>>;

const os::ModuleSpec kHighlightModule = {
    .file = "libzedod_highlight.so",
    .entry = "zedod_highlight_api",
    .version = ZEDOD_HIGHLIGHT_API_VERSION,
#ifdef ZEDOD_HIGHLIGHT_MODULE_BUILT_AT
    .built_at = ZEDOD_HIGHLIGHT_MODULE_BUILT_AT,
#endif
    .what = "syntax highlighter",
};

// The highlighter's table, opened on the first code block with a language
// and kept for the process; null when it cannot be loaded (code is then
// drawn plain).
const ZedodHighlightApi* HighlightApi() {
  // The static is initialised once, even with several threads arriving together. A failed load is
  // remembered too, so the warning appears once and loading is not tried again.
  static const ZedodHighlightApi* api = [] {
    const auto& table = os::LoadModule<ZedodHighlightApi>(kHighlightModule);
    if (!table) base::log::Warn("highlight: code is drawn plain", {{"err", table.error()}});
    return table ? *table : nullptr;
  }();
  return api;
}

// Lowercases ASCII letters, checks the characters, then resolves aliases: "C++" becomes "c++" and
// then "cpp". An empty result means the name is unusable.
std::string NormalizeLanguage(std::string_view language) {
  std::string lang;
  for (char c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '#' ||
                    c == '_' || c == '-';
    // One character outside the set rejects the whole name.
    if (!ok) return {};
    lang.push_back(c);
  }
  if (lang.size() > 32) return {};
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"c++", "cpp"},
      {"cc", "cpp"},
      {"hpp", "cpp"},
      {"cxx", "cpp"},
      {"h", "c"},
      {"shell", "sh"},
      {"zsh", "sh"},
      {"console", "sh"},
      {"ts", "javascript"},
      {"typescript", "javascript"},
      {"tsx", "javascript"},
      {"jsx", "javascript"},
      {"golang", "go"},
      {"rust", "rs"},
      {"yml", "yaml"},
      {"c#", "csharp"},
      {"python3", "python"},
      {"patch", "diff"},
  };
  // The lookup comes after lowercasing and runs once, so alias keys must be lowercase and each
  // value must already be the final name.
  if (auto it = aliases.find(lang); it != aliases.end()) return it->second;
  return lang;
}

void AppendTokens(std::string& out, const Tokens& tokens, const CodeTheme& theme,
                  const TermInfo& info) {
  for (const auto& [cls, text] : tokens) {
    // Plain tokens, and classes this switch does not know, keep the plain style.
    const Style* st = &theme.plain;
    switch (cls) {
      case kZedodTokenKeyword:
        st = &theme.keyword;
        break;
      case kZedodTokenType:
        st = &theme.type;
        break;
      case kZedodTokenString:
        st = &theme.string;
        break;
      case kZedodTokenComment:
        st = &theme.comment;
        break;
      case kZedodTokenNumber:
        st = &theme.number;
        break;
      case kZedodTokenPreproc:
        st = &theme.preproc;
        break;
      case kZedodTokenFunction:
        st = &theme.function;
        break;
      case kZedodTokenSymbol:
        st = &theme.symbol;
        break;
      case kZedodTokenVariable:
        st = &theme.variable;
        break;
      default:
        break;
    }
    out += st->RenderFor(info, text);
  }
}

std::string Plain(std::string_view code, const CodeTheme& theme, const TermInfo& info) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = code.find('\n', start);
    const std::string_view line =
        code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Each line is rendered on its own so that line feeds stay outside the styled text. The end
    // test comes afterwards, so "a\n" renders "a" and then an empty last line.
    out += theme.plain.RenderFor(info, line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string LanguageFile(std::string_view language) {
  const std::string lang = NormalizeLanguage(language);
  // Tested before HighlightApi(), so a block without a usable language does not load the module.
  if (lang.empty()) return {};
  const ZedodHighlightApi* api = HighlightApi();
  if (api == nullptr) return {};
  char file[256];
  const size_t n = api->language_file(lang.c_str(), file, sizeof file);
  return std::string(file, n);
}

std::string HighlightCode(std::string_view code, std::string_view language, const CodeTheme& theme,
                          const TermInfo& info) {
  const std::string file = LanguageFile(language);
  if (file.empty()) return Plain(code, theme, info);
  // One slot per line, counted as the module counts them: "a\nb\n" has two line feeds and gets
  // three slots. A line without tokens keeps its empty slot, so blank lines survive.
  std::vector<Tokens> lines(static_cast<size_t>(std::count(code.begin(), code.end(), '\n')) + 1);
  // The lambda captures nothing because it must convert to a C function pointer; the lists travel
  // through arg. The text is copied since the module frees its own after the call.
  const ZedodTokenSink sink = [](void* arg, size_t line, int cls, const char* text, size_t size) {
    auto& out = *static_cast<std::vector<Tokens>*>(arg);
    if (line < out.size()) out[line].emplace_back(cls, std::string(text, size));
  };
  // The table cannot be null here: LanguageFile gives a non-empty name only when it is loaded.
  if (HighlightApi()->highlight(code.data(), code.size(), file.c_str(), sink, &lines) != 0) {
    return Plain(code, theme, info);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    AppendTokens(out, lines[i], theme, info);
  }
  return out;
}

}  // namespace zedod::platform::termui
