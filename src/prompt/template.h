// The small text-template language of the prompt library.
//
// A template is plain text with actions between "{{" and "}}":
//   {{.Field}} {{.A.B}} {{.}}           substitute a value (no escaping of any kind)
//   {{if X}} {{else if X}} {{else}} {{end}}
//   {{range X}} ... {{else}} ... {{end}}  inside the body "." is the element
//   {{eq X "lit" ...}}                  true when X equals any later argument
//   {{/* comment */}}
// X is a field, ".", a quoted string, a number, true or false, or an eq call.
// A "-" just inside the braces followed (or preceded) by white space ("{{- ",
// " -}}") removes all white space of the text on that side of the action.
// Truth: false, 0, the empty text, an empty list or record and a missing value
// are false; everything else is true. These are the rules of the Go templates
// the texts were first written for, limited to what the texts use.
//
// Parse() and Execute() return errors in that family's wording, e.g.
// "template: name:3: unexpected EOF". A parsed Template is immutable and may be
// executed from any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zedod::prompt {

// A value handed to a template: nothing, a bool, an integer, a text, a list or
// a record of named fields. Records stand for the plain structs the render
// functions fill; a template that names a field the record lacks fails.
class Value {
 public:
  using List = std::vector<Value>;
  struct Record {
    std::string type;  // shown in errors: "can't evaluate field X in type <type>"
    std::map<std::string, Value, std::less<>> fields;
  };

  Value() = default;  // nothing
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Record r) : v_(std::move(r)) {}

  // A record of the given type with these fields.
  static Value Of(std::string type, std::initializer_list<std::pair<const std::string, Value>> f);

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Record* AsRecord() const { return std::get_if<Record>(&v_); }

  // Whether "if" takes the value as true.
  bool Truth() const;
  // The text substituted for the value.
  std::string Print() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, List, Record> v_;
};

class Template {
 public:
  // Parses `text`; `name` appears in every error message of this template.
  static base::Result<Template> Parse(std::string name, std::string_view text);

  // Runs the template with `data` as ".". A missing field, a range over a
  // non-list or eq on values that cannot be compared fails.
  base::Result<std::string> Execute(const Value& data) const;

  const std::string& Name() const { return name_; }

  struct Node;  // the parsed tree; defined in template.cpp

 private:
  Template(std::string name, std::shared_ptr<const Node> root)
      : name_(std::move(name)), root_(std::move(root)) {}
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace zedod::prompt
