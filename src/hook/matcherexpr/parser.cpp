// The recursive-descent parser of matcher expressions. Positions in errors
// are byte offsets into the body (the text after "expr:", trimmed).
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/strconv.h"
#include "base/text.h"
#include "hook/matcherexpr/expr.h"
#include "hook/matcherexpr/node.h"

namespace zedod::hook::matcherexpr {

namespace {

using internal::Node;
using internal::Value;
using NodePtr = std::unique_ptr<Node>;

// White space as Go's unicode.IsSpace sees a single byte taken as a rune.
bool IsSpaceByte(unsigned char c) {
  // The parameter is unsigned because 0x85 and 0xA0 held in a signed char would be negative and
  // would match neither comparison.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
         c == 0xA0;
}

// The dot counts as an identifier byte, so a path such as a.b.c is read as one run and ParseIdent
// splits it afterwards. A digit may come first, since there is no separate number token.
bool IsIdentByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// A byte printed by %c: the code point of that value, encoded in UTF-8.
std::string ByteAsRune(unsigned char c) {
  // Values from 0x80 up become two bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  // Appending the raw byte instead would put broken UTF-8 into the error text.
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

base::Error ParseError(std::string_view what) {
  return base::Error("matcherexpr: " + std::string(what));
}

// Each grammar level calls the next tighter one, from ParseOr through ParseAnd, ParseUnary,
// ParsePrimary and ParseAtom to ParseValue, so "a || b && !c" becomes Or(a, And(b, Not(c))). All
// levels share pos_, which moves forward without backtracking, and the first error is passed
// straight up. The parser keeps a view of the body, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view body) : s_(body) {}

  base::Result<NodePtr> ParseAll() {
    auto root = ParseOr();
    if (!root) return root;
    SkipSpace();
    // Parsing stops quietly at the first byte that no level accepts, so leftovers are caught here:
    // "a b" parses "a" and is then refused at offset 2.
    if (pos_ < s_.size()) {
      return base::Fail(ParseError(
          fmt::format("unexpected trailing input at {}: {}", pos_, base::Quote(s_.substr(pos_)))));
    }
    return root;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpaceByte(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // At the end of input the substring is empty and no token matches. substr would throw if pos_
  // went past the size, so code that advances pos_ must first know the bytes are there.
  bool At(std::string_view tok) const { return s_.substr(pos_).starts_with(tok); }

  // Terms joined by `op`, one node for the whole chain.
  template <class Chain>
  base::Result<NodePtr> ParseChain(std::string_view op, base::Result<NodePtr> (Parser::*term)()) {
    auto first = (this->*term)();
    if (!first) return first;
    // The chain node is made when a second term appears. A lone term is returned unwrapped, while
    // "a || b || c" gives one node with three terms.
    std::unique_ptr<Chain> chain;
    NodePtr single = std::move(*first);
    for (;;) {
      SkipSpace();
      if (!At(op)) break;
      // Both operators passed in are two bytes long; one of another length would need a different
      // step.
      pos_ += 2;
      auto next = (this->*term)();
      if (!next) return next;
      if (!chain) {
        chain = std::make_unique<Chain>();
        chain->terms.push_back(std::move(single));
      }
      chain->terms.push_back(std::move(*next));
    }
    if (chain) return NodePtr(std::move(chain));
    return single;
  }

  base::Result<NodePtr> ParseOr() { return ParseChain<internal::OrNode>("||", &Parser::ParseAnd); }
  base::Result<NodePtr> ParseAnd() {
    return ParseChain<internal::AndNode>("&&", &Parser::ParseUnary);
  }

  // Negations and parentheses nest; past kMaxNesting levels the text is
  // refused rather than recursed into.
  base::Status Enter() {
    // depth_ counts open "!" and "(" together. The 1000th level is accepted and the 1001st
    // refused. A failed Enter leaves the count raised, which does not matter because the error
    // ends the whole parse.
    if (++depth_ > kMaxNesting) {
      return base::Fail(ParseError(fmt::format("nesting deeper than {} at {}", kMaxNesting, pos_)));
    }
    return base::Ok();
  }

  base::Result<NodePtr> ParseUnary() {
    SkipSpace();
    // "!=" is a comparison, not a negation: stay and let the primary fail.
    if (At("!") && !At("!=")) {
      if (auto st = Enter(); !st) return base::Fail(st.error());
      ++pos_;
      // The operand may itself be a negation, so "!!a" nests two nodes. It also reaches down to a
      // full comparison: "!a == b" means !(a == b), not (!a) == b.
      auto inner = ParseUnary();
      // The level is given back before the error check, so groups side by side, as in "(a) ||
      // (b)", do not add up towards the limit.
      --depth_;
      if (!inner) return inner;
      return NodePtr(std::make_unique<internal::NotNode>(std::move(*inner)));
    }
    return ParsePrimary();
  }

  base::Result<NodePtr> ParsePrimary() {
    SkipSpace();
    if (At("(")) {
      if (auto st = Enter(); !st) return base::Fail(st.error());
      ++pos_;
      auto inner = ParseOr();
      --depth_;
      if (!inner) return inner;
      SkipSpace();
      if (!At(")")) return base::Fail(ParseError(fmt::format("expected ')' at {}", pos_)));
      ++pos_;
      // A group comes back as a finished condition, not a value, so it cannot be compared: "(a) ==
      // b" ends as trailing input at 4.
      return inner;
    }
    return ParseAtom();
  }

  base::Result<NodePtr> ParseAtom() {
    auto lhs = ParseValue();
    if (!lhs) return base::Fail(lhs.error());
    SkipSpace();
    internal::CmpOp op;
    if (At("==")) {
      op = internal::CmpOp::kEq;
      pos_ += 2;
    } else if (At("!=")) {
      op = internal::CmpOp::kNe;
      pos_ += 2;
    } else if (AtMatchesWord()) {
      op = internal::CmpOp::kMatches;
      pos_ += 7;
    } else {
      // Without an operator the value stands as its own condition, true when its resolved text is
      // not empty.
      return NodePtr(std::make_unique<internal::TruthyNode>(std::move(*lhs)));
    }
    auto rhs = ParseValue();
    if (!rhs) return base::Fail(rhs.error());
    return NodePtr(std::make_unique<internal::CmpNode>(op, std::move(*lhs), std::move(*rhs)));
  }

  // "matches" followed by the end or by a byte that cannot continue a word.
  bool AtMatchesWord() const {
    if (!At("matches")) return false;
    // At has just matched these seven bytes, so next is at most the size, and the equality test is
    // enough to guard the index below.
    const size_t next = pos_ + 7;
    if (next == s_.size()) return true;
    const char c = s_[next];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '(' || c == ')';
  }

  base::Result<Value> ParseValue() {
    SkipSpace();
    if (pos_ >= s_.size()) return base::Fail(ParseError("expected value at end of input"));
    if (s_[pos_] == '"') return ParseString();
    if (IsIdentByte(static_cast<unsigned char>(s_[pos_]))) return ParseIdent();
    return base::Fail(ParseError(fmt::format("expected identifier at {}", pos_)));
  }

  base::Result<Value> ParseString() {
    // The offset of the opening quote is kept, since by the time an unterminated string is noticed
    // pos_ has reached the end of the input.
    const size_t start = pos_++;
    Value v;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return v;
      }
      if (c != '\\') {
        v.literal += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) {
        return base::Fail(ParseError(fmt::format("dangling escape at {}", pos_)));
      }
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"':
        case '\\':
          v.literal += e;
          break;
        case 'n':
          v.literal += '\n';
          break;
        case 'r':
          v.literal += '\r';
          break;
        case 't':
          v.literal += '\t';
          break;
        default:
          return base::Fail(ParseError(fmt::format(
              "unknown escape \\{} at {}", ByteAsRune(static_cast<unsigned char>(e)), pos_)));
      }
      // Stepping over the backslash and its partner together keeps an escaped quote from ending
      // the literal.
      pos_ += 2;
    }
    return base::Fail(ParseError(fmt::format("unterminated string starting at {}", start)));
  }

  base::Result<Value> ParseIdent() {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsIdentByte(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    const std::string_view ident = s_.substr(start, pos_ - start);
    Value v{.is_ident = true};
    size_t from = 0;
    for (;;) {
      const size_t dot = ident.find('.', from);
      // Without a further dot, npos serves as the length and takes the rest of the identifier.
      const auto seg = ident.substr(from, dot == std::string_view::npos ? dot : dot - from);
      // Catches a leading, doubled or trailing dot. For "a." the second round starts at from ==
      // size, where substr still gives an empty view.
      if (seg.empty()) {
        return base::Fail(ParseError(fmt::format("empty ident segment in {}", base::Quote(ident))));
      }
      v.ident_key.emplace_back(seg);
      if (dot == std::string_view::npos) return v;
      from = dot + 1;
    }
  }

  static constexpr int kMaxNesting = 1000;

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

base::Result<Expr> Parse(std::string_view text) {
  auto body = base::TrimSpace(text);
  // The prefix is optional and removed once; the second trim makes offset 0 the first byte of the
  // expression proper.
  if (body.starts_with("expr:")) body = base::TrimSpace(body.substr(5));
  if (body.empty()) return base::Fail(ParseError("empty expression"));
  auto root = Parser(body).ParseAll();
  if (!root) return base::Fail(root.error());
  return Expr(std::shared_ptr<const Node>(std::move(*root)));
}

}  // namespace zedod::hook::matcherexpr
