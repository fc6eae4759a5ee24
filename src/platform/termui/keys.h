// Key messages: what the input decoder makes of the bytes a terminal sends.
//
// Control keys keep the value of their control code (kCtrlC is 3, kEnter is
// 13, kEsc is 27, kBackspace is 127); the other keys have negative values.
// String() gives the names the UI matches on: "up", "shift+tab", "enter",
// "ctrl+c", " " for the space bar, runes as themselves, with "alt+" in front
// when Alt was held. Enter (CR) and Ctrl+J (LF) are different keys.
#pragma once

#include <string>

namespace zedod::platform::termui {

enum class KeyType : int {
  kCtrlAt = 0,
  kCtrlA,
  kCtrlB,
  kCtrlC,
  kCtrlD,
  kCtrlE,
  kCtrlF,
  kCtrlG,
  kCtrlH,
  kTab,    // 9
  kCtrlJ,  // 10, line feed
  kCtrlK,
  kCtrlL,
  kEnter,  // 13, carriage return
  kCtrlN,
  kCtrlO,
  kCtrlP,
  kCtrlQ,
  kCtrlR,
  kCtrlS,
  kCtrlT,
  kCtrlU,
  kCtrlV,
  kCtrlW,
  kCtrlX,
  kCtrlY,
  kCtrlZ,
  kEsc,  // 27
  kCtrlBackslash,
  kCtrlCloseBracket,
  kCtrlCaret,
  kCtrlUnderscore,
  kBackspace = 127,
  kRunes = -1,
  kSpace = -2,
  kUp = -3,
  kDown = -4,
  kRight = -5,
  kLeft = -6,
  kShiftUp = -7,
  kShiftDown = -8,
  kShiftRight = -9,
  kShiftLeft = -10,
  kCtrlUp = -11,
  kCtrlDown = -12,
  kCtrlRight = -13,
  kCtrlLeft = -14,
  kShiftTab = -15,
  kHome = -16,
  kEnd = -17,
  kPgUp = -18,
  kPgDown = -19,
  kInsert = -20,
  kDelete = -21,
  kF1 = -22,
  kF2 = -23,
  kF3 = -24,
  kF4 = -25,
  kF5 = -26,
  kF6 = -27,
  kF7 = -28,
  kF8 = -29,
  kF9 = -30,
  kF10 = -31,
  kF11 = -32,
  kF12 = -33,
};

struct KeyMsg {
  KeyType type = KeyType::kRunes;
  std::u32string runes;  // the typed characters (kRunes, kSpace), or the pasted text
  bool alt = false;
  bool paste = false;  // a bracketed paste: runes hold the whole pasted text

  // The key's name, as the UI matches it.
  std::string String() const;
  // The runes as UTF-8.
  std::string Text() const;
};

}  // namespace zedod::platform::termui
