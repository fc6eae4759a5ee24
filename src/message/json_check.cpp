/*
 * Checks JSON syntax one byte at a time with a state machine that keeps no decoded values.
 * CheckJson builds a Scanner for one text, and Run feeds the bytes to Step, which moves to the
 * next state or fails with an error text; inside strings Run skips plain bytes in bulk through
 * PlainStringRun. Step hands over to BeginValue where a value may start and to EndValue where one
 * may have ended. EndValue looks at the innermost open container to decide which byte may follow,
 * so the state and the container stack must change together.
 */
#include "message/json_check.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zedod::message {
namespace {

// The length of the run of bytes at the start of `s` that a JSON string holds
// as they are: up to the first quote, backslash or control character.
std::size_t PlainStringRun(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  // SSE2 has no unsigned less-than for bytes, so a control character is found by max(byte, 0x1F)
  // == 0x1F: 0x0A becomes 0x1F and hits, while 0x20 and 0xC3 stay as they are. A signed compare
  // would see bytes from 0x80 up as negative and stop on all non-ASCII text.
  const __m128i ctl = _mm_set1_epi8(0x1F);
  // Only whole blocks are loaded, so no byte past the end is read: of 40 bytes, two blocks cover
  // 32 and the plain loop below takes the last 8.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask is byte k of the block, so the lowest set bit is the first stop: mask
    // 0b101000 gives 3. The zero test must come first, as __builtin_ctz is undefined for 0.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte as the scanner's messages quote it: the rune U+00XX in Go's quoted form.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  if (c == '\\') {
    out += R"(\\)";
  } else if (c >= 0x20 && c <= 0x7E) {
    out += static_cast<char>(c);
  } else if (c >= 0xA1 && c != 0xAD) {  // printable Latin-1, written as UTF-8
    // Two bytes suffice for U+00A1 to U+00FF: 0xE9 gives 0xC3 and 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    switch (c) {
      case '\a':
        out += R"(\a)";
        break;
      case '\b':
        out += R"(\b)";
        break;
      case '\f':
        out += R"(\f)";
        break;
      case '\n':
        out += R"(\n)";
        break;
      case '\r':
        out += R"(\r)";
        break;
      case '\t':
        out += R"(\t)";
        break;
      case '\v':
        out += R"(\v)";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += R"(\x)";
        } else {
          out += R"(\u00)";
        }
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  return out + "'";
}

// What the next byte is matched against. The four kInStringEscU states must stay adjacent and in
// this order, since Step moves through them by adding 1 to the value.
enum class State : uint8_t {
  kBeginValueOrEmpty,
  kBeginValue,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
  kInStringEscU1,
  kInStringEscU12,
  kInStringEscU123,
  kNeg,
  kOne,
  kZero,
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kT,
  kTr,
  kTru,
  kF,
  kFa,
  kFal,
  kFals,
  kN,
  kNu,
  kNul,
};

// The part of an open container being read. An object alternates between key and value, changed in
// place on the stack; an array keeps its one value throughout.
enum class Open : uint8_t { kObjectKey, kObjectValue, kArrayValue };

// Serves a single Run: state, depth and end_top_ are never reset.
class Scanner {
 public:
  // Enclosing containers use up part of the allowance: with outer_depth 9998, two more levels may
  // open here and a third fails.
  explicit Scanner(int outer_depth) : limit_(kMaxJsonDepth - outer_depth) {}

  std::optional<std::string> Run(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (state_ == State::kInString) {
        // Moves to the byte that ends the plain run, which Step then judges. When the run reaches
        // the end of the text there is no such byte, and without the break s[n] would be read.
        i += PlainStringRun(text.substr(i));
        if (i == n) break;
      }
      if (!Step(s[i])) return std::move(err_);
    }
    if (end_top_) return std::nullopt;
    // A number is ended only by the byte after it, and a top-level string or literal is confirmed
    // the same way, so a space is fed in as that byte. "12" completes here; empty text or an open
    // string accepts the space without finishing and gets the message below; "tr" fails on the
    // space itself.
    if (!Step(' ')) return std::move(err_);
    if (end_top_) return std::nullopt;
    return std::string("unexpected end of JSON input");
  }

 private:
  bool Fail(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }

  // Callers set the state before this call, which is harmless on failure because Run stops at the
  // first error. The test precedes the increment, so exactly limit_ levels can be open.
  bool Push(unsigned char c, Open open) {
    if (depth_ >= limit_) return Fail(c, "exceeded max depth");
    if (depth_ < kInline) {
      inline_[depth_] = open;
    } else {
      deep_.push_back(open);
    }
    ++depth_;
    return true;
  }

  // Needs depth_ of at least 1. Level 32 is inline_[31]; level 33 is the first entry of deep_.
  Open& Top() { return depth_ <= kInline ? inline_[depth_ - 1] : deep_.back(); }

  void Pop() {
    // Compares the depth before it is lowered, so closing level 33 removes from deep_ and closing
    // level 32 leaves it alone.
    if (depth_ > kInline) deep_.pop_back();
    --depth_;
    if (depth_ == 0) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }

  // White space leaves the state unchanged, so any amount may precede a value.
  bool BeginValue(unsigned char c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{':
        state_ = State::kBeginStringOrEmpty;
        return Push(c, Open::kObjectKey);
      case '[':
        state_ = State::kBeginValueOrEmpty;
        return Push(c, Open::kArrayValue);
      case '"':
        state_ = State::kInString;
        return true;
      case '-':
        state_ = State::kNeg;
        return true;
      case '0':
        state_ = State::kZero;
        return true;
      case 't':
        state_ = State::kT;
        return true;
      case 'f':
        state_ = State::kF;
        return true;
      case 'n':
        state_ = State::kN;
        return true;
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::kOne;
          return true;
        }
        return Fail(c, "looking for beginning of value");
    }
  }

  // Takes the byte after a finished value, or a closing bracket. Numbers come here straight from
  // their digit states, with the byte that ended them still to be judged.
  bool EndValue(unsigned char c) {
    if (depth_ == 0) {
      state_ = State::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      // Leaves the digit states for good: in "[1 2]" the space moves on from kOne, so the 2 is
      // refused after the element and does not extend the number.
      state_ = State::kEndValue;
      return true;
    }
    switch (Top()) {
      case Open::kObjectKey:
        if (c == ':') {
          Top() = Open::kObjectValue;
          state_ = State::kBeginValue;
          return true;
        }
        return Fail(c, "after object key");
      case Open::kObjectValue:
        if (c == ',') {
          Top() = Open::kObjectKey;
          state_ = State::kBeginString;
          return true;
        }
        if (c == '}') {
          Pop();
          return true;
        }
        return Fail(c, "after object key:value pair");
      case Open::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return true;
        }
        if (c == ']') {
          Pop();
          return true;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  bool EndTop(unsigned char c) {
    if (!IsSpace(c)) return Fail(c, "after top-level value");
    return true;
  }

  bool Literal(unsigned char c, char want, State next, std::string_view context) {
    if (c == want) {
      state_ = next;
      return true;
    }
    return Fail(c, context);
  }

  bool Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return true;
        // Only directly after '[' may ']' come in place of a value. A comma leads to kBeginValue,
        // which refuses it, so "[]" passes and "[1,]" fails.
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::kBeginValue:
        return BeginValue(c);
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return true;
        if (c == '}') {
          // EndValue accepts '}' only after a value, so the empty object is marked as if one had
          // been read. After a comma the state is kBeginString, and "{"a":1,}" fails.
          Top() = Open::kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case State::kBeginString:
        if (IsSpace(c)) return true;
        if (c == '"') {
          state_ = State::kInString;
          return true;
        }
        return Fail(c, "looking for beginning of object key string");
      case State::kEndValue:
        return EndValue(c);
      case State::kEndTop:
        return EndTop(c);
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return true;
        }
        if (c < 0x20) return Fail(c, "in string literal");
        return true;
      case State::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::kInString;
            return true;
          case 'u':
            state_ = State::kInStringEscU;
            return true;
          default:
            return Fail(c, "in string escape code");
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        // The fourth hex digit returns to the string; each earlier one steps to the next
        // enumerator. Surrogates are not paired here, only the digits are checked.
        state_ = state_ == State::kInStringEscU123
                     ? State::kInString
                     : static_cast<State>(static_cast<uint8_t>(state_) + 1);
        return true;
      case State::kNeg:
        if (c == '0') {
          state_ = State::kZero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::kOne;
          return true;
        }
        return Fail(c, "in numeric literal");
      case State::kOne:
        if (IsDigit(c)) return true;
        [[fallthrough]];
      // No digit is accepted after a leading zero: in "01" the 1 goes to EndValue and fails as a
      // byte after the top-level value.
      case State::kZero:
        if (c == '.') {
          state_ = State::kDot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return true;
        }
        return EndValue(c);
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
          return true;
        }
        return Fail(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (IsDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return true;
        }
        return EndValue(c);
      case State::kE:
        // A sign is allowed once: kESign enters below this test, so "1e+-2" fails, and so does
        // "1e+" for want of a digit.
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return true;
        }
        [[fallthrough]];
      case State::kESign:
        if (IsDigit(c)) {
          state_ = State::kE0;
          return true;
        }
        return Fail(c, "in exponent of numeric literal");
      case State::kE0:
        if (IsDigit(c)) return true;
        return EndValue(c);
      case State::kT:
        return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
      case State::kTr:
        return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
      case State::kTru:
        return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
      case State::kF:
        return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
      case State::kFa:
        return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
      case State::kFal:
        return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
      case State::kFals:
        return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
      case State::kN:
        return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
      case State::kNu:
        return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
      case State::kNul:
        return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
    }
    return Fail(c, "");
  }

  const int limit_;
  State state_ = State::kBeginValue;
  static constexpr int kInline = 32;
  int depth_ = 0;
  // Not initialised: Push writes a level before Top can read it. Up to 32 levels need no
  // allocation.
  Open inline_[kInline];
  std::vector<Open> deep_;  // containers past the first kInline
  // Set once the top-level value is complete; from then on only white space is accepted.
  bool end_top_ = false;
  std::optional<std::string> err_;
};

}  // namespace

std::optional<std::string> CheckJson(std::string_view text, int outer_depth) {
  return Scanner(outer_depth).Run(text);
}

}  // namespace zedod::message
