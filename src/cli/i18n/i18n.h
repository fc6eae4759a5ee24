// The message catalogue: every text the command line and the interactive UI
// show, looked up by key in the current language ("en" by default, or "zh").
// A key in no table shows as the key itself. The process entry sets the
// language at start, before other threads exist; later only the UI thread
// changes it. T may be called from any thread.
//
// Texts are printf-style formats: "%s" and "%v" print an argument in its
// plain form (an error as its message), "%d" an integer, "%.1f", "%.0f",
// "%.4f" a number with that many decimals, "%q" the plain form in double
// quotes with special characters escaped, "%%" one percent sign. Arguments
// are typed values (Arg); a text already formatted by the caller prints as
// it is under any verb. A verb with no argument left stays as written;
// arguments beyond the verbs are ignored.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zedod::cli::i18n {

// The catalogue's languages, in the order the language picker shows them.
inline constexpr std::array<std::string_view, 2> kSupportedLanguages = {"en", "zh"};

// "en" or "zh"; any other code is ignored.
void Set(std::string_view language);
std::string_view Current();
bool IsSupported(std::string_view language);
// "简体中文" for "zh"; "English" for "en" and any other code.
std::string_view DisplayName(std::string_view language);

// One formatting argument. Refers to a text or error argument: build it
// only as part of the T call that uses it.
class Arg {
 public:
  enum class Kind { kText, kError, kInt, kUint, kFloat, kBool };

  Arg(std::string_view text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Arg(const std::string& text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Arg(const char* text) : kind_(Kind::kText), text_(text == nullptr ? "" : text) {}  // NOLINT
  Arg(const base::Error& err) : kind_(Kind::kError), err_(&err) {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}  // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  Arg(I i) : kind_(Kind::kInt), int_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, char> && !std::same_as<U, bool>)
  Arg(U u) : kind_(Kind::kUint), uint_(static_cast<uint64_t>(u)) {}  // NOLINT
  Arg(double d) : kind_(Kind::kFloat), float_(d) {}  // NOLINT
  Arg(float f) : kind_(Kind::kFloat), float_(f) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The plain form ("%s", "%v").
  std::string Plain() const;
  // The form under "%d": an integer in decimal, a number without decimals.
  std::string Integer() const;
  // The form under "%.Nf".
  std::string Fixed(int decimals) const;

 private:
  Kind kind_;
  std::string_view text_;
  const base::Error* err_ = nullptr;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

// The key's text, not copied (it lives as long as the process).
const std::string& T(std::string_view key);
// The key's text with `args` in place of its verbs, in order.
std::string T(std::string_view key, std::initializer_list<Arg> args);
template <class... A>
  requires(sizeof...(A) > 0)
std::string T(std::string_view key, const A&... args) {
  return T(key, {Arg(args)...});
}

// `text` formatted as above (exposed for the catalogue's tests and for
// texts built outside the catalogue).
std::string Format(std::string_view text, std::initializer_list<Arg> args);
// `text` in double quotes, with quotes, backslashes, control characters and
// invalid UTF-8 escaped ("%q").
std::string Quote(std::string_view text);

}  // namespace zedod::cli::i18n
