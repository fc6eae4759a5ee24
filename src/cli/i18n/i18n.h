// The message catalogue: texts the command line shows, looked up by key in
// the current language ("en" by default, or "zh"), falling back to English,
// then to the key itself. The process entry sets the language once at start,
// before anything is printed; T may then be called from any thread.
//
// Texts are printf-style formats in the Go manner: "%s" and "%v" take a text
// (for an error, its message), "%d" an integer given as text, "%%" is one
// percent sign. Arguments are formatted after the lookup.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zedod::cli::i18n {

// "en" or "zh"; any other code is ignored.
void Set(std::string_view language);
std::string_view Current();
bool IsSupported(std::string_view language);

// The key's text with `args` put in place of its verbs in order.
std::string T(std::string_view key, std::initializer_list<std::string_view> args = {});

}  // namespace zedod::cli::i18n
