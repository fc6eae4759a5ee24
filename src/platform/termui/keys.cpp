/*
 * Turns decoded keys into the names the UI compares against. KeyName holds the fixed names, and
 * String() falls back to the runes themselves for text and to arithmetic on the control code for
 * the letter keys.
 */
#include "platform/termui/keys.h"

#include "base/utf8.h"

namespace zedod::platform::termui {
namespace {

// Returns null for keys without a fixed name, which are kRunes and the control letters; String()
// relies on that to choose its fallback. A new KeyType outside the letter range needs a case here,
// or the fallback would compute a meaningless character for it.
const char* KeyName(KeyType t) {
  switch (t) {
    case KeyType::kCtrlAt:
      return "ctrl+@";
    case KeyType::kTab:
      return "tab";
    case KeyType::kEnter:
      return "enter";
    case KeyType::kEsc:
      return "esc";
    case KeyType::kCtrlBackslash:
      return "ctrl+\\";
    case KeyType::kCtrlCloseBracket:
      return "ctrl+]";
    case KeyType::kCtrlCaret:
      return "ctrl+^";
    case KeyType::kCtrlUnderscore:
      return "ctrl+_";
    case KeyType::kBackspace:
      return "backspace";
    case KeyType::kSpace:
      return " ";
    case KeyType::kUp:
      return "up";
    case KeyType::kDown:
      return "down";
    case KeyType::kRight:
      return "right";
    case KeyType::kLeft:
      return "left";
    case KeyType::kShiftUp:
      return "shift+up";
    case KeyType::kShiftDown:
      return "shift+down";
    case KeyType::kShiftRight:
      return "shift+right";
    case KeyType::kShiftLeft:
      return "shift+left";
    case KeyType::kCtrlUp:
      return "ctrl+up";
    case KeyType::kCtrlDown:
      return "ctrl+down";
    case KeyType::kCtrlRight:
      return "ctrl+right";
    case KeyType::kCtrlLeft:
      return "ctrl+left";
    case KeyType::kShiftTab:
      return "shift+tab";
    case KeyType::kHome:
      return "home";
    case KeyType::kEnd:
      return "end";
    case KeyType::kPgUp:
      return "pgup";
    case KeyType::kPgDown:
      return "pgdown";
    case KeyType::kInsert:
      return "insert";
    case KeyType::kDelete:
      return "delete";
    case KeyType::kF1:
      return "f1";
    case KeyType::kF2:
      return "f2";
    case KeyType::kF3:
      return "f3";
    case KeyType::kF4:
      return "f4";
    case KeyType::kF5:
      return "f5";
    case KeyType::kF6:
      return "f6";
    case KeyType::kF7:
      return "f7";
    case KeyType::kF8:
      return "f8";
    case KeyType::kF9:
      return "f9";
    case KeyType::kF10:
      return "f10";
    case KeyType::kF11:
      return "f11";
    case KeyType::kF12:
      return "f12";
    default:
      return nullptr;
  }
}

}  // namespace

// Encodes rune by rune; a key without runes gives an empty string.
std::string KeyMsg::Text() const {
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

// The name leaves out the paste flag, so callers who care must test it themselves.
std::string KeyMsg::String() const {
  std::string name;
  if (type == KeyType::kRunes) {
    name = Text();
  } else if (const char* n = KeyName(type)) {
    name = n;
  } else {
    // Control letters count from 1, so kCtrlC, 3, gives 'a' + 3 - 1 = 'c' and the name "ctrl+c".
    // Tab (9) and Enter (13) lie in the same range but were already named by the table.
    const int code = static_cast<int>(type);
    name = "ctrl+";
    name += static_cast<char>('a' + code - 1);
  }
  // Alt is added last, so it goes in front of every kind of name, as in "alt+enter" or "alt+a".
  return alt ? "alt+" + name : name;
}

}  // namespace zedod::platform::termui
