// The parsed tree of a matcher expression; private to this folder.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace zedod::hook::matcherexpr::internal {

// A string literal (its unescaped text) or an identifier (its segments).
struct Value {
  std::string literal;
  bool is_ident = false;
  std::vector<std::string> ident_key;

  // The value's text over `view`: the literal itself, or what the identifier
  // reaches (empty when a step is missing or walks through a non-object).
  std::string Resolve(const base::json::Json& view) const;
};

struct Node {
  virtual ~Node() = default;
  virtual bool Eval(const base::json::Json& view) const = 0;
};

// A chain of "||" (or "&&") terms, kept flat rather than nested to the left:
// evaluated in order with the same short cut, and a long chain costs no
// stack depth.
struct OrNode final : Node {
  bool Eval(const base::json::Json& view) const override {
    for (const auto& t : terms) {
      if (t->Eval(view)) return true;
    }
    return false;
  }
  std::vector<std::unique_ptr<Node>> terms;
};

struct AndNode final : Node {
  bool Eval(const base::json::Json& view) const override {
    for (const auto& t : terms) {
      if (!t->Eval(view)) return false;
    }
    return true;
  }
  std::vector<std::unique_ptr<Node>> terms;
};

struct NotNode final : Node {
  explicit NotNode(std::unique_ptr<Node> inner) : inner(std::move(inner)) {}
  bool Eval(const base::json::Json& view) const override { return !inner->Eval(view); }
  std::unique_ptr<Node> inner;
};

struct TruthyNode final : Node {
  explicit TruthyNode(Value v) : v(std::move(v)) {}
  bool Eval(const base::json::Json& view) const override { return !v.Resolve(view).empty(); }
  Value v;
};

enum class CmpOp { kEq, kNe, kMatches };

struct CmpNode final : Node {
  CmpNode(CmpOp op, Value lhs, Value rhs) : op(op), lhs(std::move(lhs)), rhs(std::move(rhs)) {}
  bool Eval(const base::json::Json& view) const override;

  CmpOp op;
  Value lhs, rhs;

 private:
  // For kMatches: the pattern compiled from the right side's text at the
  // first evaluation, or the fact that it did not compile; set once.
  mutable std::mutex mu_;
  mutable std::unique_ptr<re2::RE2> pattern_;  // guarded by mu_
  mutable bool compiled_ = false;              // guarded by mu_
};

// Go's %v of a float64: the shortest digits that read back exactly, in
// exponent form ("1e+06", "1e-05") when the decimal exponent is below -4 or
// at least 6.
std::string FormatNumber(double v);

}  // namespace zedod::hook::matcherexpr::internal
