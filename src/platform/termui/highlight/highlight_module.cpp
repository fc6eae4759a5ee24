// libzedod_highlight.so: source-highlight behind the plain C interface of
// highlight_module.h. Every exception the library raises is caught here.
#include "platform/termui/highlight/highlight_module.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/highlightstate.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/regexrulefactory.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Tokens = std::vector<std::pair<int, std::string>>;

// Appends the text it is given to a shared list under one fixed class. The formatters of all
// classes write to the same list, so tokens stay in the order the library emits them. The list
// must outlive the formatter.
class TokenFormatter : public srchilite::Formatter {
 public:
  TokenFormatter(int cls, Tokens* out) : cls_(cls), out_(out) {}
  void format(const std::string& s, const srchilite::FormatterParams* /*params*/) override {
    if (s.empty()) return;
    // Neighbouring runs of one class are merged, even when they come from different formatters: a
    // string, a specialchar and a string in a row become one string token.
    if (!out_->empty() && out_->back().first == cls_) {
      out_->back().second += s;
    } else {
      out_->emplace_back(cls_, s);
    }
  }

 private:
  int cls_;
  Tokens* out_;
};

// The library's state: its language map, the built language definitions and
// one formatter manager writing into `tokens`. Guarded by `mu`.
struct Library {
  std::mutex mu;
  std::string data_dir = srchilite::Settings::getDefaultDataDir();
  srchilite::RegexRuleFactory rule_factory;
  // Members are initialised in declaration order, so rule_factory must stay above lang_defs, and
  // data_dir above lang_map.
  srchilite::LangDefManager lang_defs{&rule_factory};
  srchilite::LangMap lang_map{data_dir, "lang.map"};
  // Highlight states by definition file name, built on first use and reused by later calls.
  std::map<std::string, srchilite::HighlightStatePtr> states;
  // Each formatter holds this member's address, so it is emptied and refilled but must stay in
  // place.
  Tokens tokens;
  std::unique_ptr<srchilite::FormatterManager> formatters;

  Library() {
    auto plain = srchilite::FormatterPtr(new TokenFormatter(kZedodTokenPlain, &tokens));
    // The formatter passed here is the default, used for elements that have no entry in the table
    // below.
    formatters = std::make_unique<srchilite::FormatterManager>(plain);
    const std::pair<const char*, int> classes[] = {
        {"keyword", kZedodTokenKeyword},   {"type", kZedodTokenType},
        {"classname", kZedodTokenType},    {"string", kZedodTokenString},
        {"regexp", kZedodTokenString},     {"specialchar", kZedodTokenString},
        {"comment", kZedodTokenComment},   {"number", kZedodTokenNumber},
        {"preproc", kZedodTokenPreproc},   {"function", kZedodTokenFunction},
        {"symbol", kZedodTokenSymbol},     {"cbracket", kZedodTokenSymbol},
        {"variable", kZedodTokenVariable}, {"usertype", kZedodTokenType},
    };
    for (const auto& [name, cls] : classes) {
      formatters->addFormatter(name, srchilite::FormatterPtr(new TokenFormatter(cls, &tokens)));
    }
  }
};

// Built on first use; null when the library could not start.
Library* Lib() {
  // A failed start is remembered as null and not tried again.
  static Library* lib = []() -> Library* {
    try {
      return new Library();  // lives for the process
    } catch (...) {
      return nullptr;
    }
  }();
  return lib;
}

size_t LanguageFile(const char* language, char* out, size_t out_size) {
  Library* lib = Lib();
  if (lib == nullptr || out == nullptr || out_size == 0) return 0;
  std::lock_guard lock(lib->mu);
  std::string file;
  try {
    file = lib->lang_map.getMappedFileName(language);
  } catch (...) {
    return 0;
  }
  // Equality is refused as well, to leave room for the NUL: a buffer of 256 takes at most 255
  // characters.
  if (file.size() >= out_size) return 0;
  std::memcpy(out, file.data(), file.size());
  out[file.size()] = '\0';
  return file.size();
}

int Highlight(const char* code_data, size_t code_size, const char* language_file,
              ZedodTokenSink sink, void* arg) {
  Library* lib = Lib();
  if (lib == nullptr) return 1;
  const std::string_view code(code_data, code_size);
  // Tokens of the whole code are gathered here first and handed out only after the library has
  // finished. That keeps the sink uncalled on failure, and lets it run without the lock held.
  std::vector<Tokens> lines;
  {
    std::lock_guard lock(lib->mu);
    try {
      srchilite::HighlightStatePtr& state = lib->states[language_file];
      // If this throws, the map keeps an empty entry, and the next call for the file tries again.
      if (!state) state = lib->lang_defs.getHighlightState(lib->data_dir, language_file);
      // One highlighter serves all lines, so a block comment opened on one line is still open on
      // the next.
      srchilite::SourceHighlighter highlighter(state);
      highlighter.setFormatterManager(lib->formatters.get());
      srchilite::FormatterParams params;
      highlighter.setFormatterParams(&params);
      size_t start = 0;
      while (true) {
        const size_t nl = code.find('\n', start);
        const std::string line(
            code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        lib->tokens.clear();
        // params is shared by all lines, so its offset goes back to 0 for each.
        params.start = 0;
        highlighter.highlightParagraph(line);
        lines.push_back(std::move(lib->tokens));
        // A moved-from vector has unspecified contents, so it is cleared before reuse.
        lib->tokens.clear();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
    } catch (...) {
      lib->tokens.clear();
      return 1;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    // The text pointer is valid only during the call; a sink that keeps the text must copy it.
    for (const auto& [cls, text] : lines[i]) sink(arg, i, cls, text.data(), text.size());
  }
  return 0;
}

// Filled by position, so the order must follow the members of ZedodHighlightApi.
const ZedodHighlightApi kApi = {ZEDOD_HIGHLIGHT_API_VERSION, &LanguageFile, &Highlight};

}  // namespace

// C linkage keeps the name unmangled, so the loader can find it by the entry name in its module
// spec.
extern "C" __attribute__((visibility("default"))) const ZedodHighlightApi* zedod_highlight_api(
    void) {
  return &kApi;
}
