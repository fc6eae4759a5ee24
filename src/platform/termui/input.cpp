/*
 * Turns the bytes read from a terminal into key and sequence messages. Feed adds each read to
 * buf_, and Decode consumes what is complete, leaving an unfinished sequence or character at the
 * front with held_since_ marking when the wait began. Once esc_timeout_ has passed, Flush decodes
 * the remainder by force, so the caller must sleep no longer than Wait says and then call Flush.
 * Pasted text collects in paste_ instead, either between the bracketing markers (in_paste_) or
 * after a read that looks like a paste (raw_paste_since_).
 */
#include "platform/termui/input.h"

#include "base/utf8.h"
#include "platform/termui/keys.h"
#include "platform/termui/segment.h"

namespace zedod::platform::termui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char kEscChar = '\x1b';
// A paste that never ends is delivered in pieces this large.
constexpr size_t kMaxPaste = size_t{64} << 20;

// The byte is cast straight to KeyType, so the enumerators for control keys must equal their byte
// values; only 0x7F is mapped by hand. Callers pass nothing but bytes below 0x20 or 0x7F.
KeyMsg ControlKey(unsigned char b, bool alt) {
  KeyMsg k;
  k.type = b == 0x7F ? KeyType::kBackspace : static_cast<KeyType>(b);
  k.alt = alt;
  return k;
}

std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound for the number of runes.
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return out;
}

// Bytes from 0x80 up count as printable, so UTF-8 text qualifies without being decoded.
bool Printable(unsigned char c) { return c >= 0x20 && c != 0x7F; }

// Whether one read holds several lines of text: a line break with printable
// text on both sides and no escape sequence. Nobody types that fast, so it is
// a paste from a terminal that does not bracket pastes.
bool LooksPasted(std::string_view bytes) {
  if (bytes.find(kEscChar) != std::string_view::npos) return false;
  bool text_before = false;
  bool break_after_text = false;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') {
      // Only a break after text counts: "ab\rcd" is a paste, found at 'c', while "ab\r" (text and
      // Enter) and "\rab" are not.
      break_after_text = break_after_text || text_before;
    } else if (Printable(c)) {
      if (break_after_text) return true;
      text_before = true;
    }
  }
  return false;
}

// Whether `s` (starting with a byte >= 0x80) is the start of a UTF-8
// sequence that more bytes could complete.
bool IncompleteUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    need = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    need = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    need = 4;
  // need stays 0 for bytes that cannot start a character, which are not worth waiting for. E2 82
  // has two of three bytes and is incomplete; E2 82 AC is whole.
  if (need == 0 || s.size() >= need) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// The key of a complete CSI sequence, or none when it is not a legacy key.
std::optional<KeyMsg> CsiKey(std::string_view seq) {
  const char final = seq.back();
  // Drops ESC [ in front and the final byte: "\x1b[1;2A" has 6 bytes, leaving the 3 of "1;2". The
  // sequence must have at least three bytes, which CsiLength ensures.
  const std::string_view params = seq.substr(2, seq.size() - 3);
  KeyMsg k;
  // The number after the semicolon is 1 plus the modifier bits (Shift 1, Alt 2, Ctrl 4), so "1;4"
  // is Shift+Alt. Other combinations give none, and DecodeEscape then passes the sequence on as
  // unknown.
  auto arrow = [&](KeyType plain, KeyType shift, KeyType ctrl) -> std::optional<KeyMsg> {
    if (params.empty() || params == "1") {
      k.type = plain;
    } else if (params == "1;2") {
      k.type = shift;
    } else if (params == "1;3") {
      k.type = plain;
      k.alt = true;
    } else if (params == "1;4") {
      k.type = shift;
      k.alt = true;
    } else if (params == "1;5") {
      k.type = ctrl;
    } else {
      return std::nullopt;
    }
    return k;
  };
  switch (final) {
    case 'A':
      return arrow(KeyType::kUp, KeyType::kShiftUp, KeyType::kCtrlUp);
    case 'B':
      return arrow(KeyType::kDown, KeyType::kShiftDown, KeyType::kCtrlDown);
    case 'C':
      return arrow(KeyType::kRight, KeyType::kShiftRight, KeyType::kCtrlRight);
    case 'D':
      return arrow(KeyType::kLeft, KeyType::kShiftLeft, KeyType::kCtrlLeft);
    case 'H':
      // Home and End have one type for every modifier, so Shift and Ctrl are not reported for
      // them.
      return arrow(KeyType::kHome, KeyType::kHome, KeyType::kHome);
    case 'F':
      return arrow(KeyType::kEnd, KeyType::kEnd, KeyType::kEnd);
    case 'Z':
      if (!params.empty()) return std::nullopt;
      k.type = KeyType::kShiftTab;
      return k;
    case '~':
      break;
    default:
      return std::nullopt;
  }
  std::string_view num = params;
  const size_t semi = params.find(';');
  if (semi != std::string_view::npos) {
    // Alt is the only modifier accepted for these keys: "3;3~" is Alt+Delete, while "3;5~" gives
    // none.
    if (params.substr(semi + 1) != "3") return std::nullopt;
    num = params.substr(0, semi);
    k.alt = true;
  }
  struct Tilde {
    std::string_view num;
    KeyType type;
  };
  static constexpr Tilde kTilde[] = {
      {"1", KeyType::kHome}, {"7", KeyType::kHome},   {"4", KeyType::kEnd},
      {"8", KeyType::kEnd},  {"2", KeyType::kInsert}, {"3", KeyType::kDelete},
      {"5", KeyType::kPgUp}, {"6", KeyType::kPgDown}, {"11", KeyType::kF1},
      {"12", KeyType::kF2},  {"13", KeyType::kF3},    {"14", KeyType::kF4},
      {"15", KeyType::kF5},  {"17", KeyType::kF6},    {"18", KeyType::kF7},
      {"19", KeyType::kF8},  {"20", KeyType::kF9},    {"21", KeyType::kF10},
      {"23", KeyType::kF11}, {"24", KeyType::kF12},
  };
  for (const Tilde& t : kTilde) {
    if (t.num == num) {
      k.type = t.type;
      return k;
    }
  }
  return std::nullopt;
}

// Maps the byte after ESC O, the form terminals use for cursor keys in application mode and for F1
// to F4.
std::optional<KeyMsg> Ss3Key(char c) {
  KeyMsg k;
  switch (c) {
    case 'A':
      k.type = KeyType::kUp;
      break;
    case 'B':
      k.type = KeyType::kDown;
      break;
    case 'C':
      k.type = KeyType::kRight;
      break;
    case 'D':
      k.type = KeyType::kLeft;
      break;
    case 'H':
      k.type = KeyType::kHome;
      break;
    case 'F':
      k.type = KeyType::kEnd;
      break;
    case 'P':
      k.type = KeyType::kF1;
      break;
    case 'Q':
      k.type = KeyType::kF2;
      break;
    case 'R':
      k.type = KeyType::kF3;
      break;
    case 'S':
      k.type = KeyType::kF4;
      break;
    default:
      return std::nullopt;
  }
  return k;
}

// The length of a complete CSI sequence at the start of `s` (ESC [ ...), 0
// when more bytes could complete it, npos when it is malformed.
size_t CsiLength(std::string_view s) {
  size_t i = 2;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A byte from 0x40 to 0x7E ends the sequence, so "\x1b[A" gives 3. Bytes from 0x20 to 0x3F
    // belong to its parameters and are passed over; anything else makes it malformed.
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x7E) return std::string_view::npos;
    ++i;
  }
  return 0;
}

}  // namespace

void InputDecoder::Feed(std::string_view bytes, TimePoint now, std::vector<Msg>& out) {
  // Checked only when nothing is pending, since bytes that follow a held sequence or an open
  // bracketed paste belong to that.
  if (!raw_paste_since_ && !in_paste_ && buf_.empty() && LooksPasted(bytes)) {
    raw_paste_since_ = now;
  }
  if (raw_paste_since_) {
    // The rest of an unbracketed paste arrives in further reads close behind.
    paste_.append(bytes);
    // Each read restarts the timer, so the paste ends esc_timeout_ after the last one. Until then
    // the reads bypass Decode, and everything in them counts as pasted text.
    raw_paste_since_ = now;
    if (paste_.size() >= kMaxPaste) EndRawPaste(out);
    return;
  }
  buf_.append(bytes);
  Decode(false, out);
  if (buf_.empty()) {
    held_since_.reset();
  } else if (!held_since_) {
    // Set when bytes are first held and not moved by later reads, so a sequence arriving in pieces
    // does not prolong the wait.
    held_since_ = now;
  }
}

void InputDecoder::EndRawPaste(std::vector<Msg>& out) {
  if (!paste_.empty()) out.emplace_back(KeyMsg{KeyType::kRunes, DecodeRunes(paste_), false, true});
  paste_.clear();
  raw_paste_since_.reset();
}

void InputDecoder::Flush(TimePoint now, std::vector<Msg>& out) {
  if (raw_paste_since_ && now - *raw_paste_since_ >= esc_timeout_) EndRawPaste(out);
  // A bracketed paste has no timeout; it stays open until its end marker arrives.
  if (!held_since_ || in_paste_ || now - *held_since_ < esc_timeout_) return;
  Decode(true, out);
  held_since_.reset();
  if (!buf_.empty()) held_since_ = now;
}

std::optional<std::chrono::milliseconds> InputDecoder::Wait(TimePoint now) const {
  if (raw_paste_since_) {
    // Rounded up so that a caller sleeping this long does not wake early: 0.2 ms left gives 1 ms,
    // not 0. A deadline already past gives 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*raw_paste_since_ + esc_timeout_ - now);
    return std::max(left, std::chrono::milliseconds(0));
  }
  // No value means there is no deadline, and the caller can wait for input alone.
  if (!held_since_ || in_paste_) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*held_since_ + esc_timeout_ - now);
  return std::max(left, std::chrono::milliseconds(0));
}

// Consumes buf_ from the front, with i marking the end of what is done; leaving the loop early
// keeps the rest for the next call. With force, unfinished input is resolved now instead of held.
void InputDecoder::Decode(bool force, std::vector<Msg>& out) {
  size_t i = 0;
  while (i < buf_.size()) {
    if (in_paste_) {
      const size_t end = buf_.find(kPasteEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        const size_t keep = std::min(buf_.size() - i, kPasteEnd.size() - 1);
        // The marker has 6 bytes, so up to 5 are kept back. With "hello\x1b[20" in the buffer,
        // "hell" moves to paste_ and "o\x1b[20" waits.
        paste_.append(buf_, i, buf_.size() - i - keep);
        i = buf_.size() - keep;
        // in_paste_ stays set, so what follows goes into a further paste message.
        if (paste_.size() >= kMaxPaste) {
          out.emplace_back(KeyMsg{KeyType::kRunes, DecodeRunes(paste_), false, true});
          paste_.clear();
        }
        break;
      }
      paste_.append(buf_, i, end - i);
      // Sent even when nothing stood between the markers, unlike in EndRawPaste.
      out.emplace_back(KeyMsg{KeyType::kRunes, DecodeRunes(paste_), false, true});
      paste_.clear();
      in_paste_ = false;
      i = end + kPasteEnd.size();
      continue;
    }
    const auto b = static_cast<unsigned char>(buf_[i]);
    if (b == static_cast<unsigned char>(kEscChar)) {
      const size_t used = DecodeEscape(i, force, out);
      // Zero means the sequence is unfinished: it stays at the front of buf_ and nothing behind it
      // is decoded yet.
      if (used == 0) break;
      i += used;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      out.emplace_back(ControlKey(b, false));
      ++i;
      continue;
    }
    // A run of characters, up to the next control byte.
    size_t j = i;
    while (j < buf_.size()) {
      const auto c = static_cast<unsigned char>(buf_[j]);
      if (c < 0x20 || c == 0x7F) break;
      ++j;
    }
    if (j == buf_.size() && !force) {
      // Hold back half a character at the end.
      size_t k = j;
      while (k > i && (static_cast<unsigned char>(buf_[k - 1]) & 0xC0) == 0x80 && j - k < 3) --k;
      // k has stepped back over at most three continuation bytes, so k - 1 may be a lead byte. For
      // "a" followed by E2 82, k is 2, the lead is at 1 and j becomes 1: "a" goes out and the two
      // bytes wait.
      if (k > i && static_cast<unsigned char>(buf_[k - 1]) >= 0xC0 &&
          IncompleteUtf8(std::string_view(buf_).substr(k - 1))) {
        j = k - 1;
      }
    }
    // Nothing but half a character is left.
    if (j == i) break;
    KeyMsg k{KeyType::kRunes, DecodeRunes(std::string_view(buf_).substr(i, j - i)), false, false};
    // Only a space on its own gets this type; "a b" read at once stays one message of three runes.
    if (k.runes == U" ") k.type = KeyType::kSpace;
    out.emplace_back(std::move(k));
    i = j;
  }
  buf_.erase(0, i);
}

// Decodes one sequence at i and returns the bytes used, or 0 to ask for more. The bytes after
// those used are decoded by the caller's loop in the same pass.
size_t InputDecoder::DecodeEscape(size_t i, bool force, std::vector<Msg>& out) {
  const std::string_view s = std::string_view(buf_).substr(i);
  if (s.size() == 1) {
    // A lone ESC may be the key or the start of a sequence; only the timeout decides.
    if (!force) return 0;
    out.emplace_back(KeyMsg{KeyType::kEsc, {}, false, false});
    return 1;
  }
  const char c = s[1];
  if (c == '[') {
    const size_t n = CsiLength(s);
    if (n == 0) {
      if (!force) return 0;
      // ESC [ and nothing more: Alt+[.
      out.emplace_back(KeyMsg{KeyType::kRunes, U"[", true, false});
      return 2;
    }
    // Only ESC [ is consumed, so the byte that broke the sequence is decoded on its own:
    // "\x1b[\x03" gives Alt+[ and then the control key.
    if (n == std::string_view::npos) {
      out.emplace_back(KeyMsg{KeyType::kRunes, U"[", true, false});
      return 2;
    }
    const std::string_view seq = s.substr(0, n);
    if (seq == kPasteStart) {
      in_paste_ = true;
      return n;
    }
    if (std::optional<KeyMsg> k = CsiKey(seq)) {
      out.emplace_back(std::move(*k));
    } else {
      // Passed on whole, so a receiver can interpret sequences this decoder has no key for.
      out.emplace_back(UnknownCsiMsg{std::string(seq)});
    }
    return n;
  }
  if (c == 'O') {
    if (s.size() < 3) {
      if (!force) return 0;
      out.emplace_back(KeyMsg{KeyType::kRunes, U"O", true, false});
      return 2;
    }
    if (std::optional<KeyMsg> k = Ss3Key(s[2])) {
      out.emplace_back(std::move(*k));
    } else {
      out.emplace_back(UnknownCsiMsg{std::string(s.substr(0, 3))});
    }
    return 3;
  }
  if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    // A terminal's reply string: dropped once complete.
    const size_t n = EscapeLength(s);
    const bool terminated = n < s.size() || s.back() == '\a' || s.ends_with("\x1b\\");
    if (!terminated) {
      if (!force) return 0;
      // Only the ESC is used up; the rest of the string is then decoded as ordinary input.
      out.emplace_back(KeyMsg{KeyType::kEsc, {}, false, false});
      return 1;
    }
    return n;
  }
  // The second ESC is left in place because it may open a sequence: ESC ESC [ A gives Esc, then
  // Up.
  if (c == kEscChar) {
    out.emplace_back(KeyMsg{KeyType::kEsc, {}, false, false});
    return 1;
  }
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) {
    // ESC followed by 0x7F is Alt+Backspace.
    out.emplace_back(ControlKey(b, true));
    return 2;
  }
  // Alt and one character.
  const std::string_view rest = s.substr(1);
  // Waits for the rest of a split character, which would otherwise be decoded from half its bytes.
  if (b >= 0x80 && !force && IncompleteUtf8(rest)) return 0;
  const base::DecodedRune r = base::DecodeRune(rest);
  KeyMsg k{KeyType::kRunes, std::u32string(1, r.rune), true, false};
  if (r.rune == U' ') k.type = KeyType::kSpace;
  out.emplace_back(std::move(k));
  // One byte for ESC plus the character's own: 3 for Alt with a two-byte character.
  return 1 + static_cast<size_t>(r.width);
}

}  // namespace zedod::platform::termui
