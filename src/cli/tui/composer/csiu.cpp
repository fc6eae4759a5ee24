// CSI-u key reports to ordinary keys.
#include "cli/tui/composer/csiu.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace csiu_detail {

// A field of decimal digits only; none for an empty field, any other
// character (":" sub-fields among them) or a value past int.
std::optional<int> ParseField(std::string_view f) {
  if (f.empty()) return std::nullopt;
  // Checked before the conversion because from_chars would accept a leading minus and stop quietly
  // at the first other character, reading "97:65" as 97.
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int v = 0;
  const auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return v;
}

// These codes lie in Unicode's private use area, so they cannot collide with an assigned
// character.
constexpr int kKittyLeft = 57350;
constexpr int kKittyRight = 57351;
constexpr int kKittyUp = 57352;
constexpr int kKittyDown = 57353;
constexpr int kKittyPageUp = 57354;
constexpr int kKittyPageDown = 57355;

// Maps a key code to a key type, or to none when there is no equivalent. Alt is not needed here;
// the caller sets it on the message.
std::optional<termui::KeyType> KeyFor(int code, bool shift, bool ctrl) {
  using termui::KeyType;
  // Relies on KeyType numbering the control letters 1 to 26, like the control bytes: "c" is 99 -
  // 97 + 1 = 3.
  if (ctrl && code >= 'a' && code <= 'z') return static_cast<KeyType>(code - 'a' + 1);
  switch (code) {
    case 13:
      return KeyType::kEnter;
    case 9:
      return shift ? KeyType::kShiftTab : KeyType::kTab;
    case 27:
      return KeyType::kEsc;
    case 127:
      return KeyType::kBackspace;
    case kKittyLeft:
      return shift ? KeyType::kShiftLeft : KeyType::kLeft;
    case kKittyRight:
      return shift ? KeyType::kShiftRight : KeyType::kRight;
    case kKittyUp:
      return shift ? KeyType::kShiftUp : KeyType::kUp;
    case kKittyDown:
      return shift ? KeyType::kShiftDown : KeyType::kDown;
    // The page keys have no shifted variant here, so shift is dropped.
    case kKittyPageUp:
      return KeyType::kPgUp;
    case kKittyPageDown:
      return KeyType::kPgDown;
    default:
      break;
  }
  if (code == ' ') return KeyType::kSpace;
  // Only printable ASCII passes as text; any other code is left untranslated.
  if (code > ' ' && code <= '~') return KeyType::kRunes;
  return std::nullopt;
}

}  // namespace csiu_detail

// Returns a copy of the raw bytes, so the result does not depend on the message staying alive.
std::optional<std::string> ExtractBytes(const termui::Msg& msg) {
  if (const auto* u = msg.As<termui::UnknownCsiMsg>()) return u->bytes;
  if (const auto* v = msg.As<std::vector<unsigned char>>()) {
    return std::string(v->begin(), v->end());
  }
  return std::nullopt;
}

// Reads the code and the modifiers from either report form, then builds one key. An empty result
// means the message was not translated.
std::optional<CsiuResult> ParseCSIu(const termui::Msg& msg) {
  if (!msg.Is<termui::UnknownCsiMsg>()) return std::nullopt;
  const std::optional<std::string> bytes = ExtractBytes(msg);
  if (!bytes) return std::nullopt;
  const std::string_view b = *bytes;
  // The shortest report has four bytes: ESC, "[", one digit and the final letter. The body is what
  // remains without the first two and the last.
  if (b.size() < 4 || b[0] != '\x1b' || b[1] != '[') return std::nullopt;
  const std::string_view body = b.substr(2, b.size() - 3);
  std::optional<int> code;
  int modifiers = 1;
  if (b.back() == 'u') {
    // With no semicolon the whole body is the code and `modifiers` stays 1, meaning none held.
    const size_t semi = body.find(';');
    code = csiu_detail::ParseField(body.substr(0, semi));
    if (!code) return std::nullopt;
    if (semi != std::string_view::npos) {
      std::string_view rest = body.substr(semi + 1);
      rest = rest.substr(0, rest.find(';'));  // further fields are ignored
      const std::optional<int> m = csiu_detail::ParseField(rest);
      // The field is 1 plus the bit set; 0 is no report a terminal sends.
      if (!m || *m < 1) return std::nullopt;
      modifiers = *m;
    }
  } else if (b.back() == '~' && body.starts_with("27;")) {
    // xterm's modifyOtherKeys form (what tmux sends): "27" ";" modifiers ";"
    // code "~", with the same fields in the other order.
    const std::string_view rest = body.substr(3);
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::optional<int> m = csiu_detail::ParseField(rest.substr(0, semi));
    // Everything after the semicolon must be the code, so a further field makes this form fail,
    // whereas the "u" form ignores it.
    code = csiu_detail::ParseField(rest.substr(semi + 1));
    if (!m || *m < 1 || !code) return std::nullopt;
    modifiers = *m;
  } else {
    return std::nullopt;
  }
  // Taking off the 1 leaves the bit set: a field of 6 gives 5, which is shift (1) and ctrl (4).
  // Bits above these three are ignored.
  const int bits = modifiers - 1;
  const bool shift = (bits & 1) != 0;
  const bool alt = (bits & 2) != 0;
  const bool ctrl = (bits & 4) != 0;

  CsiuResult out;
  // Shift+Enter is told through the flag alone and `key_msg` keeps its defaults, so callers must
  // test the flag before using the key. "13;2u" takes this path.
  if (*code == 13 && shift) {
    out.shift_enter = true;
    return out;
  }
  const std::optional<termui::KeyType> type = csiu_detail::KeyFor(*code, shift, ctrl);
  if (!type) return std::nullopt;
  out.key_msg.type = *type;
  out.key_msg.alt = alt;
  // Text keys and the space also carry their character; for the other types the key type says it
  // all.
  if (*type == termui::KeyType::kRunes || *type == termui::KeyType::kSpace) {
    out.key_msg.runes = std::u32string(1, static_cast<char32_t>(*code));
  }
  return out;
}

}  // namespace zedod::cli::tui::core
