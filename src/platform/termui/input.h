// The input decoder: turns the bytes a terminal sends into key messages.
//
// Printable characters read together become one key of several runes; a
// bracketed paste (ESC[200~ ... ESC[201~) becomes one key with `paste` set,
// however large; legacy cursor, editing and function-key sequences become
// named keys; several lines of text in one read (a paste from a terminal that
// does not bracket pastes), with whatever follows it without a pause as long
// as the timeout, also become one key with `paste` set; an ESC before a key
// sets its Alt flag; any other control
// sequence (CSI-u reports of the kitty keyboard protocol among them) is
// passed on raw as UnknownCsiMsg. Invalid UTF-8 becomes U+FFFD. Input that
// may still be the start of a sequence (a lone ESC, half a UTF-8 character)
// waits for the next bytes up to a timeout, then resolves as it stands: a
// lone ESC is the Esc key. Terminal replies (OSC and DCS strings) are dropped.
//
// The caller supplies the time, so tests move it by hand. Not thread-safe:
// one reader thread owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/msg.h"

namespace zedod::platform::termui {

class InputDecoder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit InputDecoder(std::chrono::milliseconds esc_timeout = std::chrono::milliseconds(50))
      : esc_timeout_(esc_timeout) {}

  // Decodes the bytes read at `now`, appending the messages they complete.
  void Feed(std::string_view bytes, TimePoint now, std::vector<Msg>& out);

  // Resolves input held back for the timeout or longer at `now`.
  void Flush(TimePoint now, std::vector<Msg>& out);

  // How long from `now` until held input resolves; none when nothing is held
  // back or a paste is still arriving (a paste waits for its end).
  std::optional<std::chrono::milliseconds> Wait(TimePoint now) const;

 private:
  void Decode(bool force, std::vector<Msg>& out);
  // Decodes one sequence starting with ESC at buf_[i]; returns the bytes
  // used, or 0 when it needs more input.
  size_t DecodeEscape(size_t i, bool force, std::vector<Msg>& out);
  void EndRawPaste(std::vector<Msg>& out);

  std::chrono::milliseconds esc_timeout_;
  std::string buf_;
  std::optional<TimePoint> held_since_;
  bool in_paste_ = false;
  // Set while an unbracketed paste is arriving: the time of its last read.
  std::optional<TimePoint> raw_paste_since_;
  std::string paste_;
};

}  // namespace zedod::platform::termui
