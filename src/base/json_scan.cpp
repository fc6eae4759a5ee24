#include "base/json_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strconv.h"
#include "base/utf8.h"

namespace zedod::base::json::scan {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a plain run inside a string for each output form.
enum : uint8_t { kPlain = 0, kStop = 1 };

constexpr std::array<uint8_t, 256> MakeStopTable(bool escape_html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') ? kStop : kPlain;
    if (escape_html && (c == '<' || c == '>' || c == '&')) t[c] = kStop;
  }
  return t;
}
constexpr auto kStopPlain = MakeStopTable(false);
constexpr auto kStopHtml = MakeStopTable(true);

// The index of the first byte from `i` on that ends a plain run of a string
// (<, > and & among them when `html`), or the text's size.
std::size_t SkipPlain(std::string_view s, std::size_t i, bool html) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: below 0x20 and (a signed compare) from 0x80 up,
  // the quote and the backslash, and the markup bytes when escaped.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, space),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  const auto& stop = html ? kStopHtml : kStopPlain;
  while (i < n && stop[static_cast<unsigned char>(s[i])] == kPlain) ++i;
  return i;
}

// The index of the first quote or backslash from `i` on, or the text's size:
// the end of a plain stretch inside a string literal that Scan accepted.
std::size_t SkipToQuoteOrEscape(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` as a code unit, or -1.
int32_t Hex4(std::string_view s, std::size_t p) {
  if (p + 4 > s.size()) return -1;
  int32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[p + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The escape \uXXXX of `code`.
std::array<char, 6> Escape(unsigned code) {
  return {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
          kHex[code & 0xF]};
}

// Go's quoteChar: the offending byte as it appears in scanner errors.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);
  const std::string q = Quote(rune);  // "…": the quotes are replaced below
  std::string out = "'";
  out.append(std::string_view(q).substr(1, q.size() - 2));
  out += '\'';
  return out;
}

class Scanner {
 public:
  Scanner(std::string_view s, Output output, std::string* out, std::size_t outer_depth,
          std::size_t max_depth)
      : s_(s), output_(output), out_(out), outer_depth_(outer_depth), max_depth_(max_depth) {
    // Most text asked to be compacted is compact already (written by us):
    // nothing is written until the first byte that compacting changes, and
    // text that has none is appended whole at the end.
    if (output == Output::kCompact && out != nullptr) {
      pending_ = out;
      out_ = nullptr;
    }
  }

  Status Run();
  bool needs_repair() const { return needs_repair_; }
  std::size_t depth() const { return depth_; }
  // Whether the compact form, if one was asked for, is the text itself and
  // is yet to be written.
  bool unchanged() const { return pending_ != nullptr; }
  // Bytes of the form written, or that would have been written without `out`.
  std::size_t emitted() const { return emitted_; }

 private:
  Error Invalid(std::size_t at, std::string_view context) const {
    if (at >= s_.size()) return Error("unexpected end of JSON input");
    return InvalidChar(static_cast<unsigned char>(s_[at]), context);
  }
  Error InvalidChar(unsigned char c, std::string_view context) const {
    return Error("invalid character " + QuoteChar(c) + " " + std::string(context));
  }
  void SkipSpace() {
    if (i_ >= s_.size() || !IsSpace(s_[i_])) return;
    Diverge(i_);
    do {
      ++i_;
    } while (i_ < s_.size() && IsSpace(s_[i_]));
  }
  // The compact form leaves the text at `at`: everything before it is
  // written as it stands, and the rest as it is scanned.
  void Diverge(std::size_t at) {
    if (pending_ == nullptr) return;
    pending_->append(s_.data(), at);
    out_ = std::exchange(pending_, nullptr);
  }
  void Emit(char c) {
    ++emitted_;
    if (out_ != nullptr) *out_ += c;
  }
  void EmitText(std::string_view text) {
    emitted_ += text.size();
    if (out_ != nullptr) out_->append(text);
  }
  void EmitRange(std::size_t from, std::size_t to) { EmitText(s_.substr(from, to - from)); }
  void EmitEscape(unsigned code) {
    const auto escape = Escape(code);
    EmitText({escape.data(), escape.size()});
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  Status String();
  Status Number();
  Status Literal(std::string_view word);

  std::string_view s_;
  Output output_;
  std::string* out_;
  std::string* pending_ = nullptr;  // the compact form's place while it is the text itself
  std::size_t i_ = 0;
  bool needs_repair_ = false;
  std::size_t outer_depth_ = 0;
  std::size_t max_depth_ = kMaxDepth;
  std::size_t depth_ = 0;
  std::size_t emitted_ = 0;
};

Status Scanner::Run() {
  std::string stack;  // '{' or '[' per open container; a shallow value needs no allocation
  SkipSpace();
  enum class State { kValue, kKey, kAfterValue } state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        if (i_ >= s_.size()) return Fail(Invalid(i_, ""));
        const char c = s_[i_];
        if (c == '{' || c == '[') {
          stack.push_back(c);
          if (stack.size() + outer_depth_ > max_depth_) {
            return Fail(Invalid(i_, "exceeded max depth"));
          }
          depth_ = std::max(depth_, stack.size());
          Emit(c);
          ++i_;
          SkipSpace();
          const char close = c == '{' ? '}' : ']';
          if (Peek() == close) {
            Emit(close);
            ++i_;
            stack.pop_back();
            state = State::kAfterValue;
          } else {
            state = c == '{' ? State::kKey : State::kValue;
          }
          continue;
        }
        Status st;
        if (c == '"') {
          st = String();
        } else if (c == '-' || IsDigit(c)) {
          st = Number();
        } else if (c == 't') {
          st = Literal("true");
        } else if (c == 'f') {
          st = Literal("false");
        } else if (c == 'n') {
          st = Literal("null");
        } else {
          return Fail(Invalid(i_, "looking for beginning of value"));
        }
        if (!st) return st;
        state = State::kAfterValue;
        continue;
      }
      case State::kKey: {
        if (Peek() != '"' || i_ >= s_.size()) {
          return Fail(Invalid(i_, "looking for beginning of object key string"));
        }
        if (auto st = String(); !st) return st;
        SkipSpace();
        if (Peek() != ':' || i_ >= s_.size()) return Fail(Invalid(i_, "after object key"));
        Emit(':');
        ++i_;
        SkipSpace();
        state = State::kValue;
        continue;
      }
      case State::kAfterValue: {
        SkipSpace();
        if (stack.empty()) {
          if (i_ != s_.size()) return Fail(Invalid(i_, "after top-level value"));
          return Ok();
        }
        const bool in_object = stack.back() == '{';
        if (i_ >= s_.size()) return Fail(Invalid(i_, ""));
        const char c = s_[i_];
        if (c == ',') {
          Emit(',');
          ++i_;
          SkipSpace();
          state = in_object ? State::kKey : State::kValue;
          continue;
        }
        if (c == (in_object ? '}' : ']')) {
          Emit(c);
          ++i_;
          stack.pop_back();
          continue;
        }
        return Fail(Invalid(i_, in_object ? "after object key:value pair" : "after array element"));
      }
    }
  }
}

Status Scanner::String() {
  const std::size_t n = s_.size();
  Emit('"');
  std::size_t run = ++i_;  // start of the bytes not yet written
  for (;;) {
    i_ = SkipPlain(s_, i_, output_ == Output::kCompact);
    if (i_ >= n) return Fail(Invalid(i_, ""));
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      EmitRange(run, i_ + 1);
      ++i_;
      return Ok();
    }
    if (c == '\\') {
      if (i_ + 1 >= n) return Fail(Invalid(n, ""));
      const char e = s_[i_ + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i_ += 2;
          continue;
        case 'u':
          break;
        default:
          return Fail(Invalid(i_ + 1, "in string escape code"));
      }
      const int32_t unit = Hex4(s_, i_ + 2);
      if (unit < 0) {
        std::size_t bad = i_ + 2;
        while (bad < n && HexValue(s_[bad]) >= 0) ++bad;
        return Fail(Invalid(bad, "in \\u hexadecimal character escape"));
      }
      bool lone = false;
      std::size_t width = 6;
      if (unit >= 0xD800 && unit < 0xDC00) {
        const bool pair = i_ + 7 < n && s_[i_ + 6] == '\\' && s_[i_ + 7] == 'u';
        const int32_t low = pair ? Hex4(s_, i_ + 8) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
          width = 12;
        } else {
          lone = true;
        }
      } else if (unit >= 0xDC00 && unit < 0xE000) {
        lone = true;
      }
      if (lone) {
        needs_repair_ = true;
        if (output_ == Output::kRepaired) {
          EmitRange(run, i_);
          EmitText("\\ufffd");
          i_ += 6;
          run = i_;
          continue;
        }
      }
      i_ += width;
      continue;
    }
    if (c < 0x20) return Fail(Invalid(i_, "in string literal"));
    if (c < 0x80) {  // <, > or & in compact output
      Diverge(run);
      EmitRange(run, i_);
      EmitEscape(c);
      run = ++i_;
      continue;
    }
    const auto [rune, width] = DecodeRune(s_.substr(i_));
    const auto len = static_cast<std::size_t>(width);
    if (rune == kRuneError && len == 1) {
      needs_repair_ = true;
      if (output_ != Output::kNone) {
        Diverge(run);
        EmitRange(run, i_);
        EmitText(output_ == Output::kCompact ? "\\ufffd" : "\xEF\xBF\xBD");
        run = ++i_;
        continue;
      }
    } else if ((rune == 0x2028 || rune == 0x2029) && output_ == Output::kCompact) {
      Diverge(run);
      EmitRange(run, i_);
      EmitEscape(rune);
      run = i_ + len;
    }
    i_ += len;
  }
}

Status Scanner::Number() {
  const std::size_t start = i_;
  const std::size_t n = s_.size();
  // At the end of the input Go's scanner steps one more space, so a number
  // or literal cut short is reported as that space.
  if (s_[i_] == '-') {
    ++i_;
    if (i_ >= n) return Fail(InvalidChar(' ', "in numeric literal"));
    if (!IsDigit(s_[i_])) return Fail(Invalid(i_, "in numeric literal"));
  }
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < n && s_[i_] == '.') {
    ++i_;
    if (i_ >= n) return Fail(InvalidChar(' ', "after decimal point in numeric literal"));
    if (!IsDigit(s_[i_])) return Fail(Invalid(i_, "after decimal point in numeric literal"));
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n) return Fail(InvalidChar(' ', "in exponent of numeric literal"));
    if (!IsDigit(s_[i_])) return Fail(Invalid(i_, "in exponent of numeric literal"));
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  EmitRange(start, i_);
  return Ok();
}

Status Scanner::Literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (i_ + k < s_.size() && s_[i_ + k] == word[k]) continue;
    // The error's text is built only when there is an error.
    const std::string context = fmt::format("in literal {} (expecting {})", word,
                                            QuoteChar(static_cast<unsigned char>(word[k])));
    if (i_ + k >= s_.size()) return Fail(InvalidChar(' ', context));
    return Fail(Invalid(i_ + k, context));
  }
  EmitRange(i_, i_ + word.size());
  i_ += word.size();
  return Ok();
}

}  // namespace

Status Scan(std::string_view text, Output output, std::string* out, Report* report,
            std::size_t outer_depth, std::size_t max_depth) {
  constexpr std::size_t kRoomAfter = 4096;
  if (output == Output::kNone) out = nullptr;
  // Room for the whole text at once, and a little for what a record writes
  // after it, so a large value is not copied as the buffer grows under it; a
  // shared buffer still at least doubles, as growing it to exact sizes call
  // after call would copy it each time.
  if (out != nullptr && out->capacity() - out->size() < text.size()) {
    out->reserve(std::max(out->size() + text.size() + kRoomAfter, 2 * out->capacity()));
  }
  Scanner scanner(text, output, out, outer_depth, max_depth);
  auto st = scanner.Run();
  if (st && scanner.unchanged()) out->append(text);
  if (report != nullptr) {
    report->needs_repair = scanner.needs_repair();
    report->depth = scanner.depth();
    report->size = scanner.emitted();
  }
  return st;
}

std::size_t SkipValue(std::string_view s, std::size_t pos) {
  const char c = s[pos];
  if (c == '"') {
    ++pos;
    for (;;) {
      pos = SkipToQuoteOrEscape(s, pos);
      if (s[pos] == '"') return pos + 1;
      pos += 2;  // an escape: the byte after the backslash never ends the string
    }
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (pos < s.size()) {
      const char d = s[pos];
      if (d == '"') {
        pos = SkipValue(s, pos);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return pos + 1;
      ++pos;
    }
    return pos;
  }
  while (pos < s.size() && s[pos] != ',' && s[pos] != '}' && s[pos] != ']' && !IsSpace(s[pos])) {
    ++pos;
  }
  return pos;
}

std::string Unquote(std::string_view lit) {
  std::string out;
  out.reserve(lit.size());
  const std::size_t end = lit.size() - 1;  // the closing quote
  std::size_t i = 1;
  while (i < end) {
    const auto c = static_cast<unsigned char>(lit[i]);
    if (c == '\\') {
      const char e = lit[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t unit = static_cast<char32_t>(Hex4(lit, i + 2));
          i += 6;
          if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < end && lit[i] == '\\' &&
              lit[i + 1] == 'u') {
            const int32_t low = Hex4(lit, i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i += 6;
            }
          }
          AppendRune(out, unit);  // a lone surrogate is written as U+FFFD
          continue;
        }
        default:  // '"', '\\', '/'
          out += e;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII goes out in one piece.
      // Scan accepted the literal: before its closing quote the run can end
      // only at a backslash or a byte from 0x80 up.
      const std::size_t run = SkipPlain(lit.substr(0, end), i + 1, false);
      out.append(lit.data() + i, run - i);
      i = run;
      continue;
    }
    const auto [rune, width] = DecodeRune(lit.substr(i, end - i));
    if (rune == kRuneError && width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(lit.data() + i, static_cast<std::size_t>(width));
    }
    i += static_cast<std::size_t>(width);
  }
  return out;
}

}  // namespace zedod::base::json::scan
