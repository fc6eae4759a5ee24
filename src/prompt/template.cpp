/*
 * Parses a small template language in the style of Go's text/template and runs it against Value
 * data. Template::Parse has Lex cut the source into text and actions with white space already
 * trimmed, then TreeParser nests these into nodes, using ActionParser to read the words inside
 * each action. Template::Execute has an Executor walk the finished tree, with the current value,
 * the dot, handed down from call to call. Syntax errors and unknown functions surface while
 * parsing, but wrong field names and type mismatches only when the node concerned is executed.
 * Failures travel as Result or Status values.
 */
#include "prompt/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "base/strconv.h"

namespace zedod::prompt {

using base::Error;
using base::Fail;
using base::Result;

// ---- values ----

Value Value::Of(std::string type, std::initializer_list<std::pair<const std::string, Value>> f) {
  Record r{std::move(type), {}};
  // An initializer_list exposes its elements as const, so names and values are copied here and
  // can't be moved out.
  for (const auto& [k, v] : f) r.fields.emplace(k, v);
  return Value(std::move(r));
}

// Decides which branch an if takes. Nil, false, 0, the empty string and the empty list are false.
// The text "0" is true because it isn't empty, and a record is true even without fields.
bool Value::Truth() const {
  if (IsNil()) return false;
  if (const bool* b = AsBool()) return *b;
  if (const int64_t* i = AsInt()) return *i != 0;
  if (const std::string* s = AsString()) return !s->empty();
  if (const List* l = AsList()) return !l->empty();
  return true;  // a record, like a struct, is always true
}

// Produces what an action writes into the output. Lists and records recurse: a list of "a" and "b"
// prints as [a b], without quotes, so the output can't be split back into its elements with
// certainty.
std::string Value::Print() const {
  if (IsNil()) return "<no value>";
  if (const bool* b = AsBool()) return *b ? "true" : "false";
  if (const int64_t* i = AsInt()) return std::to_string(*i);
  if (const std::string* s = AsString()) return *s;
  std::string out;
  if (const List* l = AsList()) {
    out = "[";
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*l)[i].Print();
    }
    return out + "]";
  }
  // Every other kind has returned by now, which is why AsRecord is used without a null check. A
  // new kind of value needs its own case above. Records print their values only, without field
  // names.
  out = "{";
  bool first = true;
  for (const auto& [k, v] : AsRecord()->fields) {
    if (!first) out += ' ';
    first = false;
    out += v.Print();
  }
  return out + "}";
}

// ---- parse tree ----

// Named rather than anonymous: Template::Node, which has external linkage,
// holds an Expr.
namespace template_detail {

// A tagged struct: kind says which of the members below holds meaning, and the others keep their
// defaults.
struct Expr {
  enum Kind { kDot, kField, kString, kInt, kBool, kNil, kEq } kind = kDot;
  std::vector<std::string> path;  // kField: the names after each "."
  std::string str;                // kString
  int64_t num = 0;                // kInt
  bool flag = false;              // kBool
  std::vector<Expr> args;         // kEq
  std::string source;             // as written, for error messages
  // The line on which the action opens. An operand further down in an action that spans lines
  // still reports this one.
  int line = 1;
  int col = 0;
};

}  // namespace template_detail

using template_detail::Expr;

// Nodes own their children by value, so a tree is freed with its root. An "else if" has no kind of
// its own: it is stored as a single kIf node in else_body.
struct Template::Node {
  enum Kind { kList, kText, kAction, kIf, kRange } kind = kList;
  std::string text;             // kText
  Expr expr;                    // kAction, kIf, kRange
  std::vector<Node> body;       // kList, kIf, kRange
  std::vector<Node> else_body;  // kIf, kRange
};

namespace {

using Node = Template::Node;

// Fixed to four ASCII characters, so trimming and word splitting don't vary with the locale as
// std::isspace would.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast is required: passing a negative char to std::isalpha is undefined. Bytes from 0x80 up
// count as letters, which keeps UTF-8 names in one piece without decoding them.
bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdent(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// One piece of the template text after the delimiters have been found and the
// trim markers applied.
struct Item {
  enum Kind { kText, kAction } kind;
  std::string text;  // the text, or the action's inside without the delimiters
  int line;          // line of the first byte
  int col;           // byte column of the action's inside
};

// When error is set, items holds only what came before it, and Template::Parse discards both after
// reporting.
struct Lexed {
  std::vector<Item> items;
  std::optional<std::pair<int, std::string>> error;  // line, message
};

// Each pass handles one stretch of text and the action after it. "a {{- .X -}} b" gives the text
// "a", the action ".X" at column 6 and the text "b". Empty stretches yield no item.
Lexed Lex(std::string_view in) {
  Lexed out;
  size_t pos = 0;
  int line = 1;
  size_t line_start = 0;
  // Carries a right trim marker over to the next pass, where the text it applies to is cut out.
  bool trim_next = false;
  // Must be given adjoining ranges in order, so that each newline is counted once. It also moves
  // line_start, from which columns are computed.
  auto advance_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (in[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  };
  while (pos <= in.size()) {
    size_t open = in.find("{{", pos);
    std::string_view text = in.substr(pos, open == std::string_view::npos ? in.npos : open - pos);
    if (trim_next) {
      size_t skip = 0;
      while (skip < text.size() && IsSpace(text[skip])) ++skip;
      // The skipped newlines are counted before text_line is taken, so the item gets the line of
      // its first kept byte.
      advance_lines(pos, pos + skip);
      pos += skip;
      text.remove_prefix(skip);
    }
    int text_line = line;
    // Runs before the left trim shortens text; otherwise the newlines removed there would be
    // missing from later line numbers.
    advance_lines(pos, pos + text.size());
    if (open == std::string_view::npos) {
      if (!text.empty()) out.items.push_back({Item::kText, std::string(text), text_line, 0});
      break;
    }
    // Left trim marker: "{{-" followed by white space.
    size_t inner = open + 2;
    // The white space is part of the marker: "{{- 3}}" trims and prints 3, while "{{-3}}" is the
    // number -3.
    if (inner + 1 < in.size() && in[inner] == '-' && IsSpace(in[inner + 1])) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      inner += 2;
    }
    if (!text.empty()) out.items.push_back({Item::kText, std::string(text), text_line, 0});
    int action_line = line;
    // Find the closing delimiter, stepping over quoted strings and comments.
    size_t i = inner;
    bool comment = in.substr(i).starts_with("/*");
    size_t close = std::string_view::npos;
    if (comment) {
      size_t end = in.find("*/", i + 2);
      if (end == std::string_view::npos) {
        out.error = {action_line, "unclosed comment"};
        return out;
      }
      size_t j = end + 2;
      if (in.substr(j).starts_with("}}")) {
        close = j;
      } else if (j < in.size() && IsSpace(in[j]) && in.substr(j + 1).starts_with("-}}")) {
        // Points at the "}}" behind the space and dash, so that the right trim test below finds
        // the marker just as it does for other actions.
        close = j + 2;
      } else {
        out.error = {action_line, "comment ends before closing delimiter"};
        return out;
      }
    } else {
      for (; i < in.size(); ++i) {
        char c = in[i];
        if (c == '"' || c == '`') {
          size_t j = i + 1;
          // A double-quoted string may not cross a newline, a raw one in backquotes may. The
          // backslash step keeps \" from ending the string and can carry j past the input, hence
          // the range test that follows.
          while (j < in.size() && in[j] != c && !(c == '"' && in[j] == '\n')) {
            if (c == '"' && in[j] == '\\') ++j;
            ++j;
          }
          if (j >= in.size() || in[j] != c) {
            out.error = {action_line, "unterminated quoted string"};
            return out;
          }
          // Lands on the closing quote and the loop's increment steps over it, so a "}}" between
          // quotes never counts as the delimiter.
          i = j;
          continue;
        }
        if (in.substr(i).starts_with("}}")) {
          close = i;
          break;
        }
      }
      if (close == std::string_view::npos) {
        out.error = {action_line, "unclosed action"};
        return out;
      }
    }
    // Right trim marker: white space, "-" and then the closing delimiter.
    size_t inner_end = close;
    trim_next = false;
    // The length test makes sure the dash and its space lie inside the action and aren't the space
    // already used by the left marker. Without a space before the dash, as in "{{.X-}}", nothing
    // is trimmed and the dash is left for the parser to reject.
    if (close >= inner + 2 && in[close - 1] == '-' && IsSpace(in[close - 2])) {
      inner_end = close - 2;
      trim_next = true;
    }
    // A comment leaves no item, yet its trim markers work and its newlines are counted below.
    if (!comment) {
      int col = static_cast<int>(inner - line_start);
      out.items.push_back(
          {Item::kAction, std::string(in.substr(inner, inner_end - inner)), action_line, col});
    }
    // Starts at the opening delimiter because the text before it has been counted. It has to
    // follow the column calculation, which needs line_start of the action's own line.
    advance_lines(open, close + 2);
    pos = close + 2;
  }
  return out;
}

// Splits an action's inside into words and parses them.
class ActionParser {
 public:
  // Keeps a view of the action text, not a copy, so the Item must outlive the parser and any
  // copies made of it.
  ActionParser(std::string_view s, int line, int col) : s_(s), line_(line), col_(col) {}

  // The first word when it is a keyword, else empty; consumes it.
  std::string Keyword() {
    SkipSpace();
    size_t j = p_;
    while (j < s_.size() && IsIdent(s_[j])) ++j;
    std::string word(s_.substr(p_, j - p_));
    // The whole word is compared, so "iffy" isn't taken for "if". On no match p_ stays before the
    // word and Pipeline can read it from its start.
    if (word == "if" || word == "else" || word == "end" || word == "range") {
      p_ = j;
      return word;
    }
    return "";
  }

  bool AtEnd() {
    SkipSpace();
    return p_ >= s_.size();
  }

  // Parses the rest as one value: an operand or an eq call.
  Result<Expr> Pipeline(std::string_view context) {
    SkipSpace();
    // The context ends up in the message: "{{}}" gives "missing value for command" and "{{if}}"
    // gives "missing value for if".
    if (p_ >= s_.size()) return Fail(Error(fmt::format("missing value for {}", context)));
    size_t start = p_;
    auto first = Operand(true);
    if (!first) return Fail(first.error());
    // eq takes every remaining operand as an argument. They are read with functions disallowed, so
    // one eq can't stand inside another.
    if (first->kind == Expr::kEq) {
      while (!AtEnd()) {
        auto arg = Operand(false);
        if (!arg) return Fail(arg.error());
        first->args.push_back(std::move(*arg));
      }
      if (first->args.size() < 2) {
        // Checked when run, as the original language does; keep the call.
      }
    } else if (!AtEnd()) {
      // The extra operand is parsed only for its errors: if it is malformed itself, that is
      // reported first. A well-formed one, as in ".X .Y", gives "can't give argument to
      // non-function .X".
      auto extra = Operand(false);
      if (!extra) return Fail(extra.error());
      return Fail(Error(fmt::format("can't give argument to non-function {}", first->source)));
    }
    // Widens source from the first word to the full call, for example from eq to eq .A "b", so
    // that execution errors quote all of it.
    first->source = std::string(s_.substr(start, p_ - start));
    while (!first->source.empty() && IsSpace(first->source.back())) first->source.pop_back();
    return first;
  }

 private:
  void SkipSpace() {
    while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
  }

  // Reads s_[p_] without a range test, so callers must first make sure that something other than
  // white space is left. Pipeline does so before both kinds of call.
  Result<Expr> Operand(bool allow_function) {
    SkipSpace();
    Expr e;
    e.line = line_;
    e.col = col_ + static_cast<int>(p_);
    size_t start = p_;
    char c = s_[p_];
    if (c == '.') {
      ++p_;
      // A dot alone is the current value and must be followed by white space or the end; ".5" is
      // therefore an error and not a number.
      if (p_ >= s_.size() || !IsIdentStart(s_[p_])) {
        if (p_ < s_.size() && !IsSpace(s_[p_]))
          return Fail(Error(fmt::format("unexpected \"{}\" in operand", s_[p_])));
        e.kind = Expr::kDot;
      } else {
        e.kind = Expr::kField;
        // Collects a chain, so ".A.B" becomes the path A, B. In ".A." the last dot has no name
        // after it, so the loop stops in front of it and the check below reports it.
        while (true) {
          size_t j = p_;
          while (j < s_.size() && IsIdent(s_[j])) ++j;
          e.path.emplace_back(s_.substr(p_, j - p_));
          p_ = j;
          if (p_ + 1 < s_.size() && s_[p_] == '.' && IsIdentStart(s_[p_ + 1])) {
            ++p_;
            continue;
          }
          break;
        }
        if (p_ < s_.size() && !IsSpace(s_[p_]))
          return Fail(Error(fmt::format("unexpected \"{}\" in operand", s_[p_])));
      }
    } else if (c == '"' || c == '`') {
      auto str = Quoted(c);
      if (!str) return Fail(str.error());
      e.kind = Expr::kString;
      e.str = std::move(*str);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && p_ + 1 < s_.size() &&
                std::isdigit(static_cast<unsigned char>(s_[p_ + 1])))) {
      size_t j = p_ + 1;
      while (j < s_.size() && !IsSpace(s_[j])) ++j;
      std::string word(s_.substr(p_, j - p_));
      p_ = j;
      // stoll stops at the first character that doesn't fit, so the whole word must have been
      // used: "12ab" uses 2 of 4 and fails. A number too large for the type throws, and used = 0
      // sends it to the same error.
      size_t used = 0;
      try {
        e.num = std::stoll(word, &used, 10);
      } catch (...) {
        used = 0;
      }
      if (used != word.size()) return Fail(Error(fmt::format("bad number syntax: \"{}\"", word)));
      e.kind = Expr::kInt;
    } else if (IsIdentStart(c)) {
      size_t j = p_;
      while (j < s_.size() && IsIdent(s_[j])) ++j;
      std::string word(s_.substr(p_, j - p_));
      p_ = j;
      if (word == "true" || word == "false") {
        e.kind = Expr::kBool;
        e.flag = word == "true";
      } else if (word == "nil") {
        return Fail(Error("nil is not a command"));
      } else if (word == "eq" && allow_function) {
        e.kind = Expr::kEq;
      } else if (word == "eq") {
        return Fail(Error("unexpected function eq in operand"));
      } else {
        // The function set is closed, so an unknown name is caught while parsing, unlike an
        // unknown field.
        return Fail(Error(fmt::format("function \"{}\" not defined", word)));
      }
    } else if (c == '$') {
      size_t j = p_ + 1;
      while (j < s_.size() && IsIdent(s_[j])) ++j;
      return Fail(Error(fmt::format("undefined variable \"{}\"", s_.substr(p_, j - p_))));
    } else {
      return Fail(Error(fmt::format("unexpected \"{}\" in command", c)));
    }
    e.source = std::string(s_.substr(start, p_ - start));
    return e;
  }

  // The string literal at p_, which the lexer saw closed: a raw one as it
  // stands, a double-quoted one with Go's escapes.
  Result<std::string> Quoted(char q) {
    // Skips two bytes at a backslash in a double-quoted string, the same rule Lex applies, so both
    // agree on where the literal ends. Raw strings have no escapes.
    size_t j = p_ + 1;
    while (j < s_.size() && s_[j] != q) j += q == '"' && s_[j] == '\\' ? 2 : 1;
    const std::string_view body = s_.substr(p_ + 1, std::min(j, s_.size()) - p_ - 1);
    // Keeps both quotes, unlike body, because this is the complete literal that is handed to
    // Unquote.
    const std::string_view literal = s_.substr(p_, j + 1 - p_);
    p_ = j + 1;
    if (q != '"') return std::string(body);
    std::optional<std::string> text = base::Unquote(literal);
    if (!text) return Fail(Error("invalid syntax"));
    return std::move(*text);
  }

  std::string_view s_;
  size_t p_ = 0;
  int line_;
  int col_;
};

// Builds the tree from the lexed items.
class TreeParser {
 public:
  // Stores references to the name and the items, so both must stay alive and unmoved while parsing
  // runs.
  TreeParser(const std::string& name, const std::vector<Item>& items)
      : name_(name), items_(items) {}

  Result<Node> Parse() {
    Node root;
    std::string stop;
    // At the top level only the end of input may stop the list. Stopping at "end" or "else" means
    // no open block claimed it.
    auto st = List(root.body, stop, 1);
    if (!st) return Fail(st.error());
    if (stop == "end") return Fail(ErrorAt(last_line_, "unexpected {{end}}"));
    if (stop == "else") return Fail(ErrorAt(last_line_, "unexpected {{else}}"));
    return root;
  }

 private:
  Error ErrorAt(int line, std::string_view msg) const {
    return Error(fmt::format("template: {}:{}: {}", name_, line, msg));
  }

  // Parses nodes until {{end}}, {{else ...}} or the end of input. `stop` is set
  // to "end", "else" (the parser then stands after "else") or "" for the end of
  // input.
  base::Status List(std::vector<Node>& out, std::string& stop, int depth) {
    // List and Control call each other once per nested block, so this bounds the use of the call
    // stack. Each "else if" adds a level too.
    if (depth > 1000) return Fail(ErrorAt(last_line_, "template nesting too deep"));
    while (i_ < items_.size()) {
      // i_ is shared by all levels of the recursion: a nested call consumes its block's items and
      // the outer loop goes on after them.
      const Item& it = items_[i_++];
      last_line_ = it.line;
      if (it.kind == Item::kText) {
        out.push_back(Node{Node::kText, it.text, {}, {}, {}});
        continue;
      }
      ActionParser ap(it.text, it.line, it.col);
      std::string kw = ap.Keyword();
      if (kw == "end") {
        if (!ap.AtEnd()) return Fail(ErrorAt(it.line, "unexpected input after {{end}}"));
        stop = "end";
        return {};
      }
      if (kw == "else") {
        stop = "else";
        // ap is about to go out of scope, so a copy standing after "else" is kept. Control uses it
        // to see whether "if" follows.
        else_parser_.emplace(ap);
        return {};
      }
      if (kw == "if" || kw == "range") {
        auto node = Control(kw, ap, it.line, depth);
        if (!node) return Fail(node.error());
        out.push_back(std::move(*node));
        continue;
      }
      auto e = ap.Pipeline("command");
      // ActionParser's errors carry only the message; the template name and line are added here.
      if (!e) return Fail(ErrorAt(it.line, e.error().What()));
      Node n{Node::kAction, {}, std::move(*e), {}, {}};
      out.push_back(std::move(n));
    }
    stop = "";
    return {};
  }

  // Builds one if or range node, with kw already consumed. On success it has also consumed the
  // matching {{end}}.
  Result<Node> Control(const std::string& kw, ActionParser& ap, int line, int depth) {
    auto cond = ap.Pipeline(kw);
    if (!cond) return Fail(ErrorAt(line, cond.error().What()));
    Node n{kw == "if" ? Node::kIf : Node::kRange, {}, std::move(*cond), {}, {}};
    std::string stop;
    auto st = List(n.body, stop, depth + 1);
    if (!st) return Fail(st.error());
    // Input ended with the block still open. The line reported is that of the last item read.
    if (stop.empty()) return Fail(ErrorAt(last_line_, "unexpected EOF"));
    if (stop == "else") {
      // Taken out and cleared before List runs again, since a nested block may store its own
      // parser there.
      ActionParser else_ap = *else_parser_;
      else_parser_.reset();
      int else_line = last_line_;
      std::string next = else_ap.Keyword();
      if (next == "if") {
        if (kw != "if") return Fail(ErrorAt(else_line, "unexpected {{else if}} in range"));
        // "else if" is an if nested in the else branch that shares our {{end}}.
        auto inner = Control("if", else_ap, else_line, depth + 1);
        if (!inner) return Fail(inner.error());
        n.else_body.push_back(std::move(*inner));
        // Returns without another List call because the inner Control has already consumed
        // {{end}}; reading on would swallow the one of the enclosing block.
        return n;
      }
      if (!next.empty() || !else_ap.AtEnd())
        return Fail(ErrorAt(else_line, "unexpected input after {{else}}"));
      std::string stop2;
      auto st2 = List(n.else_body, stop2, depth + 1);
      if (!st2) return Fail(st2.error());
      if (stop2.empty()) return Fail(ErrorAt(last_line_, "unexpected EOF"));
      // A second {{else}} in the same block ends up here.
      if (stop2 == "else") return Fail(ErrorAt(last_line_, "expected end; found {{else}}"));
    }
    return n;
  }

  const std::string& name_;
  const std::vector<Item>& items_;
  size_t i_ = 0;
  int last_line_ = 1;
  std::optional<ActionParser> else_parser_;
};

// ---- execution ----

class Executor {
 public:
  Executor(const std::string& name, std::string& out) : name_(name), out_(out) {}

  // Appends to out_ as it goes and stops at the first error, leaving the output written so far for
  // Execute to drop.
  base::Status Walk(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::kText:
          out_ += n.text;
          break;
        case Node::kAction: {
          auto v = Eval(n.expr, dot);
          if (!v) return Fail(v.error());
          out_ += v->Print();
          break;
        }
        case Node::kIf: {
          auto v = Eval(n.expr, dot);
          if (!v) return Fail(v.error());
          auto st = Walk(v->Truth() ? n.body : n.else_body, dot);
          if (!st) return st;
          break;
        }
        case Node::kRange: {
          auto v = Eval(n.expr, dot);
          if (!v) return Fail(v.error());
          // Nil behaves like an empty list and takes the else branch. Text, numbers and records
          // are errors instead.
          if (v->IsNil()) {
            auto st = Walk(n.else_body, dot);
            if (!st) return st;
            break;
          }
          // Points into v, which therefore has to live until the loop below is done.
          const Value::List* list = v->AsList();
          if (list == nullptr)
            return Fail(At(n.expr, fmt::format("range can't iterate over {}", v->Print())));
          if (list->empty()) {
            auto st = Walk(n.else_body, dot);
            if (!st) return st;
            break;
          }
          // The element replaces the dot for the body. As the language has no variables, the outer
          // value can't be reached from inside.
          for (const Value& elem : *list) {
            auto st = Walk(n.body, elem);
            if (!st) return st;
          }
          break;
        }
        case Node::kList: {
          auto st = Walk(n.body, dot);
          if (!st) return st;
          break;
        }
      }
    }
    return {};
  }

 private:
  Error At(const Expr& e, std::string_view msg) const {
    return Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name_, e.line,
                             e.col, name_, e.source, msg));
  }

  // The As functions return pointers, so these tests ask for the kind and not the value: a false
  // bool is still "bool".
  static std::string TypeName(const Value& v) {
    if (v.AsBool()) return "bool";
    if (v.AsInt()) return "int";
    if (v.AsString()) return "string";
    if (v.AsList()) return "list";
    if (const auto* r = v.AsRecord()) return r->type;
    return "<nil>";
  }

  Result<Value> Eval(const Expr& e, const Value& dot) {
    switch (e.kind) {
      case Expr::kDot:
        return dot;
      case Expr::kString:
        return Value(e.str);
      case Expr::kInt:
        return Value(e.num);
      case Expr::kBool:
        return Value(e.flag);
      case Expr::kNil:
        return Value();
      case Expr::kField: {
        // Walks the path by pointer, so only the final value is copied and not the records on the
        // way.
        const Value* cur = &dot;
        for (const std::string& f : e.path) {
          // A nil value ends the path quietly with nil, which prints as "<no value>". A name
          // missing from a record is an error, so a misspelled field doesn't pass unnoticed.
          if (cur->IsNil()) return Value();
          const Value::Record* r = cur->AsRecord();
          if (r == nullptr)
            return Fail(
                At(e, fmt::format("can't evaluate field {} in type {}", f, TypeName(*cur))));
          auto it = r->fields.find(f);
          if (it == r->fields.end())
            return Fail(At(e, fmt::format("can't evaluate field {} in type {}", f, r->type)));
          cur = &it->second;
        }
        return *cur;
      }
      case Expr::kEq:
        return Eq(e, dot);
    }
    return Value();
  }

  Result<Value> Eq(const Expr& e, const Value& dot) {
    if (e.args.empty()) return Fail(At(e, "error calling eq: missing argument for comparison"));
    // Evaluated before the count is checked, so if the only argument is itself faulty, its own
    // error is reported.
    auto first = Eval(e.args[0], dot);
    if (!first) return Fail(first.error());
    if (e.args.size() < 2) return Fail(At(e, "error calling eq: missing argument for comparison"));
    auto basic = [](const Value& v) { return v.AsBool() || v.AsInt() || v.AsString(); };
    if (!basic(*first)) {
      return Fail(At(e, first->IsNil() ? "error calling eq: invalid type for comparison"
                                       : "error calling eq: non-comparable type"));
    }
    // True if the first argument equals one of the others: eq .Kind "a" "b" accepts either. The
    // first match ends the loop, so later arguments aren't evaluated and their errors don't show.
    for (size_t i = 1; i < e.args.size(); ++i) {
      auto other = Eval(e.args[i], dot);
      if (!other) return Fail(other.error());
      if (!basic(*other)) {
        return Fail(At(e, other->IsNil() ? "error calling eq: invalid type for comparison"
                                         : "error calling eq: non-comparable types"));
      }
      bool same;
      if (first->AsString() && other->AsString()) {
        same = *first->AsString() == *other->AsString();
      } else if (first->AsInt() && other->AsInt()) {
        same = *first->AsInt() == *other->AsInt();
      } else if (first->AsBool() && other->AsBool()) {
        same = *first->AsBool() == *other->AsBool();
      } else {
        // Kinds aren't converted: comparing 1 with "1" is an error, not false.
        return Fail(At(e, "error calling eq: incompatible types for comparison"));
      }
      if (same) return Value(true);
    }
    return Value(false);
  }

  const std::string& name_;
  std::string& out_;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Lexed lexed = Lex(text);
  if (lexed.error) {
    return Fail(
        Error(fmt::format("template: {}:{}: {}", name, lexed.error->first, lexed.error->second)));
  }
  TreeParser parser(name, lexed.items);
  auto root = parser.Parse();
  if (!root) return Fail(root.error());
  // The name is moved only now because the parser refers to it while it runs. The tree becomes
  // const and shared, so copies of a Template can use the same one.
  return Template(std::move(name), std::make_shared<const Node>(std::move(*root)));
}

// Starts at the children of the root list. The tree is only read and the output is local, so a
// Template can be executed repeatedly, and a failed run returns the error without partial text.
Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  Executor ex(name_, out);
  auto st = ex.Walk(root_->body, data);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zedod::prompt
