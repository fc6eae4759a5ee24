// The catalogue's tables: one ordered list of message keys and, per
// language, the list of texts of the same length (entry i is the text of
// key i). Constant data, complete before main; read only through i18n.h.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zedod::cli::i18n::tables {

inline constexpr std::size_t kKeyCount = 626;

extern const std::array<std::string_view, kKeyCount> kKeys;
extern const std::array<std::string_view, kKeyCount> kEnglish;
extern const std::array<std::string_view, kKeyCount> kChinese;

}  // namespace zedod::cli::i18n::tables
