#include "platform/termui/highlight.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/highlightstate.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/regexrulefactory.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zedod::platform::termui {
namespace {

enum class TokenClass {
  kPlain,
  kKeyword,
  kType,
  kString,
  kComment,
  kNumber,
  kPreproc,
  kFunction,
  kSymbol,
  kVariable
};

using Tokens = std::vector<std::pair<TokenClass, std::string>>;

class TokenFormatter : public srchilite::Formatter {
 public:
  TokenFormatter(TokenClass cls, Tokens* out) : cls_(cls), out_(out) {}
  void format(const std::string& s, const srchilite::FormatterParams* /*params*/) override {
    if (s.empty()) return;
    if (!out_->empty() && out_->back().first == cls_) {
      out_->back().second += s;
    } else {
      out_->emplace_back(cls_, s);
    }
  }

 private:
  TokenClass cls_;
  Tokens* out_;
};

// The library's state: its language map, the built language definitions and
// one formatter manager writing into `tokens`. Guarded by `mu`.
struct Library {
  std::mutex mu;
  std::string data_dir = srchilite::Settings::getDefaultDataDir();
  srchilite::RegexRuleFactory rule_factory;
  srchilite::LangDefManager lang_defs{&rule_factory};
  srchilite::LangMap lang_map{data_dir, "lang.map"};
  std::map<std::string, srchilite::HighlightStatePtr> states;
  Tokens tokens;
  std::unique_ptr<srchilite::FormatterManager> formatters;

  Library() {
    auto plain = srchilite::FormatterPtr(new TokenFormatter(TokenClass::kPlain, &tokens));
    formatters = std::make_unique<srchilite::FormatterManager>(plain);
    const std::pair<const char*, TokenClass> classes[] = {
        {"keyword", TokenClass::kKeyword},   {"type", TokenClass::kType},
        {"classname", TokenClass::kType},    {"string", TokenClass::kString},
        {"regexp", TokenClass::kString},     {"specialchar", TokenClass::kString},
        {"comment", TokenClass::kComment},   {"number", TokenClass::kNumber},
        {"preproc", TokenClass::kPreproc},   {"function", TokenClass::kFunction},
        {"symbol", TokenClass::kSymbol},     {"cbracket", TokenClass::kSymbol},
        {"variable", TokenClass::kVariable}, {"usertype", TokenClass::kType},
    };
    for (const auto& [name, cls] : classes) {
      formatters->addFormatter(name, srchilite::FormatterPtr(new TokenFormatter(cls, &tokens)));
    }
  }
};

Library& Lib() {
  static Library* lib = new Library();  // lives for the process
  return *lib;
}

std::string NormalizeLanguage(std::string_view language) {
  std::string lang;
  for (char c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '#' ||
                    c == '_' || c == '-';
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
  if (auto it = aliases.find(lang); it != aliases.end()) return it->second;
  return lang;
}

void AppendTokens(std::string& out, const Tokens& tokens, const CodeTheme& theme,
                  const TermInfo& info) {
  for (const auto& [cls, text] : tokens) {
    const Style* st = &theme.plain;
    switch (cls) {
      case TokenClass::kKeyword:
        st = &theme.keyword;
        break;
      case TokenClass::kType:
        st = &theme.type;
        break;
      case TokenClass::kString:
        st = &theme.string;
        break;
      case TokenClass::kComment:
        st = &theme.comment;
        break;
      case TokenClass::kNumber:
        st = &theme.number;
        break;
      case TokenClass::kPreproc:
        st = &theme.preproc;
        break;
      case TokenClass::kFunction:
        st = &theme.function;
        break;
      case TokenClass::kSymbol:
        st = &theme.symbol;
        break;
      case TokenClass::kVariable:
        st = &theme.variable;
        break;
      case TokenClass::kPlain:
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
  if (lang.empty()) return {};
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  try {
    return lib.lang_map.getMappedFileName(lang);
  } catch (...) {
    return {};
  }
}

std::string HighlightCode(std::string_view code, std::string_view language, const CodeTheme& theme,
                          const TermInfo& info) {
  const std::string file = LanguageFile(language);
  if (file.empty()) return Plain(code, theme, info);
  Library& lib = Lib();
  std::vector<Tokens> lines;
  {
    std::lock_guard lock(lib.mu);
    try {
      srchilite::HighlightStatePtr& state = lib.states[file];
      if (!state) state = lib.lang_defs.getHighlightState(lib.data_dir, file);
      srchilite::SourceHighlighter highlighter(state);
      highlighter.setFormatterManager(lib.formatters.get());
      srchilite::FormatterParams params;
      highlighter.setFormatterParams(&params);
      size_t start = 0;
      while (true) {
        const size_t nl = code.find('\n', start);
        const std::string line(
            code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        lib.tokens.clear();
        params.start = 0;
        highlighter.highlightParagraph(line);
        lines.push_back(std::move(lib.tokens));
        lib.tokens.clear();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
    } catch (...) {
      lib.tokens.clear();
      return Plain(code, theme, info);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    AppendTokens(out, lines[i], theme, info);
  }
  return out;
}

}  // namespace zedod::platform::termui
