/*
 * Evaluates a parsed expression over a JSON view by turning operands into text. Expr::Eval passes
 * the view to the root node; a comparison resolves its left side and then either compares it with
 * the right or searches it with a pattern. CmpNode keeps that pattern under its own lock for later
 * calls.
 */
#include "hook/matcherexpr/expr.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "hook/matcherexpr/node.h"

namespace zedod::hook::matcherexpr {

using base::json::Json;

namespace internal {

// v must be finite, as the split relies on the 'e'. 600000 gives digits "6" and exponent 5, hence
// "600000"; 1000000 has exponent 6 and becomes "1e+06".
std::string FormatNumber(double v) {
  // The shortest round-trip digits, as d.ddde±x.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    // 0.00012 has exponent -4 and digits "12": three zeros follow the point.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 100 has digits "1" and int_len 3, so two zeros are added; 2.5 has "25" and int_len 1, so the
  // point goes after the 2.
  if (digits.size() <= int_len) {
    out += digits + std::string(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len) + '.' + digits.substr(int_len);
  }
  return out;
}

std::string Value::Resolve(const Json& view) const {
  if (!is_ident) return literal;
  const Json* cur = &view;
  for (const auto& seg : ident_key) {
    if (!cur->is_object()) return "";
    auto it = cur->find(seg);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  switch (cur->type()) {
    case Json::value_t::string:
      return cur->get_ref<const std::string&>();
    case Json::value_t::boolean:
      return cur->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Decoded JSON numbers are doubles to the hooks that read them.
      return FormatNumber(cur->get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      // Any container is present, so truthy; empty ones included.
      return cur->dump(-1, ' ', false, Json::error_handler_t::replace);
    // Null ends up here and reads like a missing key.
    default:
      return "";
  }
}

bool CmpNode::Eval(const Json& view) const {
  const std::string left = lhs.Resolve(view);
  if (op != CmpOp::kMatches) {
    const bool eq = left == rhs.Resolve(view);
    return op == CmpOp::kEq ? eq : !eq;
  }
  const re2::RE2* pattern = nullptr;
  {
    std::lock_guard lock(mu_);
    // The right side is resolved just this once, so the first view fixes the pattern. A failed
    // compile is remembered too, as a null pattern_.
    if (!compiled_) {
      compiled_ = true;
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(rhs.Resolve(view), options);
      if (re->ok()) pattern_ = std::move(re);
    }
    pattern = pattern_.get();
  }
  // Matching runs outside the lock; pattern_ no longer changes once compiled_ is set.
  return pattern != nullptr && re2::RE2::PartialMatch(left, *pattern);
}

}  // namespace internal

bool Expr::Eval(const Json& view) const { return root_ != nullptr && root_->Eval(view); }

bool HasExprPrefix(std::string_view text) {
  const auto t = base::TrimSpace(text);
  return t.size() >= 5 && t.starts_with("expr:");
}

}  // namespace zedod::hook::matcherexpr
