// Splits terminal text into escape sequences, line feeds and display units
// (runs of plain ASCII, and grapheme clusters), each with its width in cells.
// The one scanner behind every measurement of the toolkit. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zedod::platform::termui {

struct Segment {
  enum class Kind {
    kAscii,    // a run of printable ASCII; one cell per byte, cut anywhere
    kCluster,  // one grapheme cluster (or one invalid byte, or one control)
    kEscape,   // an escape sequence; no width
    kNewline,  // "\n"
  };
  Kind kind = Kind::kAscii;
  std::string_view bytes;
  int width = 0;
  bool sgr = false;  // an escape of the form ESC [ params m
};

class Segmenter {
 public:
  explicit Segmenter(std::string_view s) : s_(s) {}
  // The next segment, or false at the end.
  bool Next(Segment& out);

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The length of the escape sequence at the start of `s` (which begins with
// ESC): CSI up to its final byte, OSC and other strings up to BEL or ST, or
// ESC with its intermediate and final bytes. An unterminated or malformed
// sequence gives 1 (the ESC alone) except an unterminated string, which runs
// to the end.
size_t EscapeLength(std::string_view s);

// Whether `seq` is a well-formed SGR sequence: ESC "[" digits, ";" or ":",
// then "m".
bool IsSgr(std::string_view seq);

// Whether `seq` is an SGR sequence that resets every attribute ("ESC[m",
// "ESC[0m").
bool IsSgrReset(std::string_view seq);

}  // namespace zedod::platform::termui
