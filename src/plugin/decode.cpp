/*
 * Decodes JSON records member by member from text spans. Object splits a text into keys and spans,
 * Find or FindExact picks a span, and a typed function checks its kind before converting it. The
 * spans are views, so the source text must outlive the Members. The typed functions write their
 * output only on success, so a failed member leaves the earlier value in place.
 */
#include "plugin/decode.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_kind.h"
#include "base/text.h"

namespace zedod::plugin::decode {
namespace {

// Reports the kind found, not the value: a number for field "name" gives: json: cannot unmarshal
// number into field "name" of type string.
base::Error TypeError(std::string_view raw, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(raw), field,
                      type);
}

// Parses a small member; its nesting is held to the dynamic-value limit.
base::Result<base::json::Json> Value(std::string_view raw) { return base::json::Parse(raw); }

}  // namespace

// Looks no further than the first character after JSON whitespace, so it does not validate the
// text. Empty or blank text counts as "null", which the typed functions treat like an absent
// member.
std::string_view KindOf(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) {
    ++i;
  }
  return i == raw.size() ? "null" : base::json::ValueKind(raw[i]);
}

bool IsNull(std::string_view raw) { return KindOf(raw) == "null"; }

base::Result<Members> Object(std::string_view text, std::string_view type_name) {
  auto members = base::json::ObjectMembers(text);
  if (!members) {
    // Splitting fails both for broken syntax and for a valid value of another kind; Valid tells
    // them apart. The text [1] gets the message naming its kind, while a lone { gets the parser's
    // error.
    if (base::json::Valid(text)) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type {}",
                                     KindOf(text), type_name));
    }
    return base::Fail(members.error());
  }
  return std::move(*members);
}

const std::string_view* Find(const Members& members, std::string_view key) {
  // An exact key wins even over a later one that differs in case: with "name" then "Name", a
  // search for "name" returns the first. The pointer refers into `members`, so it must not be used
  // after that vector changes or is gone.
  if (const std::string_view* exact = FindExact(members, key)) return exact;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (base::json::EqualFoldKey(it->first, key)) return &it->second;
  }
  return nullptr;
}

const std::string_view* FindExact(const Members& members, std::string_view key) {
  // Searching from the back makes the last of several duplicate keys win.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

base::Status String(const std::string_view* raw, std::string_view field, std::string& out) {
  if (raw == nullptr || IsNull(*raw)) return base::Ok();
  if (KindOf(*raw) != "string") return base::Fail(TypeError(*raw, field, "string"));
  // The common literal, plain ASCII without escapes, is its own content.
  const std::string_view lit = base::TrimSpace(*raw);
  // The size check keeps size() - 2 from wrapping below zero. A backslash or a non-ASCII byte
  // sends the text to the full parser; otherwise cutting the quotes is enough, so "abc" with its
  // quotes, 5 characters, yields the 3 between them.
  if (lit.size() >= 2 && lit.find('\\') == std::string_view::npos &&
      std::all_of(lit.begin(), lit.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(lit.substr(1, lit.size() - 2));
    return base::Ok();
  }
  auto v = Value(*raw);
  if (!v) return base::Fail(v.error());
  out = v->get<std::string>();
  return base::Ok();
}

base::Status StringList(const std::string_view* raw, std::string_view field,
                        std::vector<std::string>& out) {
  if (raw == nullptr || IsNull(*raw)) return base::Ok();
  if (KindOf(*raw) != "array") return base::Fail(TypeError(*raw, field, "[]string"));
  auto elements = base::json::ArrayElements(*raw);
  if (!elements) return base::Fail(elements.error());
  // Collected locally so that a bad element later in the array leaves `out` untouched.
  std::vector<std::string> list;
  list.reserve(elements->size());
  for (std::string_view e : *elements) {
    std::string s;
    // A null element passes, and String then leaves `s` empty: ["a", null] becomes "a" and "".
    if (KindOf(e) != "string" && !IsNull(e)) return base::Fail(TypeError(e, field, "string"));
    if (auto st = String(&e, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return base::Ok();
}

base::Status Bool(const std::string_view* raw, std::string_view field, bool& out) {
  if (raw == nullptr || IsNull(*raw)) return base::Ok();
  if (KindOf(*raw) != "bool") return base::Fail(TypeError(*raw, field, "bool"));
  // The kind is already known to be bool, so the first letter decides.
  out = base::TrimSpace(*raw).starts_with('t');
  return base::Ok();
}

base::Status OptionalBool(const std::string_view* raw, std::string_view field,
                          std::optional<bool>& out) {
  // Null must be caught here: Bool would accept it and leave `v` false, and an unset option would
  // turn into an explicit false.
  if (raw == nullptr || IsNull(*raw)) return base::Ok();
  bool v = false;
  if (auto st = Bool(raw, field, v); !st) return st;
  out = v;
  return base::Ok();
}

base::Status AuthorValue(const std::string_view* raw, std::string_view field,
                         std::optional<Author>& out) {
  if (raw == nullptr || IsNull(*raw)) return base::Ok();
  Author author;
  // A plain string is the short form of an author and sets only the name.
  if (KindOf(*raw) == "string") {
    if (auto st = String(raw, field, author.name); !st) return st;
    out = std::move(author);
    return base::Ok();
  }
  if (KindOf(*raw) != "object") return base::Fail(TypeError(*raw, field, "Author"));
  auto members = Object(*raw, "Author");
  if (!members) return base::Fail(members.error());
  // Nested errors name the whole path: for field "author", a bad email is reported as
  // "author.email".
  const std::string path(field);
  if (auto st = String(Find(*members, "name"), path + ".name", author.name); !st) return st;
  if (auto st = String(Find(*members, "email"), path + ".email", author.email); !st) return st;
  if (auto st = String(Find(*members, "url"), path + ".url", author.url); !st) return st;
  out = std::move(author);
  return base::Ok();
}

void Raw(const std::string_view* raw, base::json::RawJson& out) {
  // Unlike the typed functions, this keeps a JSON null, as its text. The copy no longer depends on
  // the source buffer.
  if (raw != nullptr) out.text = std::string(*raw);
}

}  // namespace zedod::plugin::decode
