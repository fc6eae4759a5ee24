// What the UI asks of the terminal once per process: whether its background
// is dark, and how many colours it shows.
//
// The background comes from an OSC 11 query answered within a timeout, then
// from COLORFGBG, and is dark when neither says. The colour profile comes
// from the environment: NO_COLOR (any value) or TERM=dumb gives none,
// COLORTERM truecolor or 24bit gives true colour, a TERM naming 256 colours
// gives 256, any other TERM 16, no TERM none.
//
// TerminalInfo() is computed on first use (thread-safe) from standard input
// and output; ForceTerminalInfo replaces it, for tests and for callers that
// already know.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zedod::platform::termui {

enum class ColorProfile { kNone, kAnsi16, kAnsi256, kTrueColor };

struct TermInfo {
  bool dark_background = true;
  ColorProfile profile = ColorProfile::kNone;
};

using GetEnv = std::function<std::optional<std::string>(std::string_view)>;

ColorProfile DetectColorProfile(const GetEnv& getenv);

// Whether the background in an OSC 11 reply ("ESC]11;rgb:RRRR/GGGG/BBBB"
// ended by BEL or ST) is dark; none when `reply` holds no such answer.
std::optional<bool> ParseBackgroundReply(std::string_view reply);

// Whether a COLORFGBG value ("15;0", "0;default;15") means a dark background.
std::optional<bool> DarkFromColorFgBg(std::string_view value);

// Asks the terminal on `in_fd`/`out_fd` for its background colour (OSC 11,
// then a device-attributes query that every terminal answers, so a terminal
// that ignores OSC 11 costs no wait). Input is read in raw mode and put back.
// None when `in_fd` is not a terminal, or no answer came within `timeout`.
// What was read besides the answers (keys the user typed meanwhile) is
// appended to `typed`, in order, when given.
std::optional<bool> QueryDarkBackground(int in_fd, int out_fd, std::chrono::milliseconds timeout,
                                        std::string* typed = nullptr);

// `input` without the terminal's answers to the background query (OSC 11
// and device attributes), complete or cut off at the end.
std::string WithoutQueryAnswers(std::string_view input);

// The process's answers, computed once.
TermInfo TerminalInfo();
void ForceTerminalInfo(TermInfo info);

// The keys read from standard input while TerminalInfo asked the terminal,
// handed over once (the program's input reader decodes them first).
std::string TakeEarlyInput();

}  // namespace zedod::platform::termui
