// JSON reading and writing in the system's one written form.
//
// Writing: compact (no insignificant whitespace), keys in the order the caller
// writes them (records declare their order), the keys of dynamic objects
// (plain maps) sorted bytewise, <, >, &, U+2028 and U+2029 escaped as \u003c,
// \u003e, \u0026, \u2028, \u2029, each invalid UTF-8 byte written as \ufffd,
// and raw JSON embedded compacted as written (its escapes and number spellings
// kept). Numbers that are not integers are written as Go writes a float64: the
// shortest digits that read back exactly, in plain form from 1e-6 up to 1e21
// ("18069113868071470", "0.000001", "1.5") and as "1e+21", "1e-7" outside it.
// NaN and infinities cannot be written: the writer fails and says so.
// Indented output (WriteIndented, Indent) follows Go's MarshalIndent.
//
// Reading: Go's grammar and limits. Exactly one value with only white space
// around it (a NUL or anything else after it is an error), nesting up to
// 10,000 levels ("exceeded max depth" beyond), invalid UTF-8 and lone
// surrogate escapes inside strings read as U+FFFD. Dynamic values are
// nlohmann's sorted `json`: integers that fit 64 bits stay exact (Go's float64
// maps would round them), larger ones become doubles. A dynamic value is held
// to a shallower limit, kMaxValueDepth (see there); text is checked,
// compacted and split at the full 10,000 levels. Record fields are looked
// up by exact key first, then ignoring case with Unicode simple folding, as
// Go's decoder matches struct fields.
//
// Everything here is a pure function or a value used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::base::json {

using Json = nlohmann::json;

// The deepest nesting a reader accepts and a writer writes.
inline constexpr std::size_t kMaxDepth = 10000;

// The deepest nesting Parse builds into a dynamic value; deeper text fails
// with "exceeded max depth". nlohmann's json is freed without recursion, but
// copying and comparing one recurse once per level, and values parsed from
// outside data (tool inputs, hook answers, settings) are copied around. In
// the test build under AddressSanitizer a copy takes about 1.7 KiB of stack
// per level, so 512 levels need under 1 MiB. Our threads take glibc's default
// stack: the stack limit (usually 8 MiB), or 2 MiB when it is unlimited.
inline constexpr std::size_t kMaxValueDepth = 512;

// Raw JSON text carried as written (a Go json.RawMessage). Empty means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Streams one JSON value into a string. Records call Key() then a value
// function for each field in their declared order. The first failure (invalid
// raw JSON, a number that JSON cannot hold, nesting beyond kMaxDepth) is kept
// and reported by Finish().
//
// A writer made with Literals::kCount finds the size of a value without
// writing its string literals and raw JSON, the bulk of most values: Key,
// String, Raw and RawOr add the size of what they would write to counted()
// instead (raw JSON is still checked), and everything else is written and
// checked as usual. The text taken and finished then plus counted() is
// exactly the size of the same value written.
class Writer {
 public:
  // What Key and String do with their literals.
  enum class Literals { kWrite, kCount };

  Writer() = default;
  explicit Writer(Literals literals);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // Embeds raw JSON text, compacted; fails the writer if it is not valid JSON.
  Writer& Raw(std::string_view json_text);
  // The same for text kept from outside: when it is not one JSON value,
  // `fallback` (JSON this writer family produced) goes in its place and the
  // answer is false. Nesting beyond the limit still fails the writer.
  bool RawOr(std::string_view json_text, std::string_view fallback);
  // Embeds raw JSON text as it is: for text this writer family produced.
  Writer& RawCompacted(std::string_view compact_json);
  // A dynamic value: objects are written with sorted keys, as plain maps are.
  Writer& Value(const Json& value);

  // Optional fields: written only when not empty / not zero / true.
  Writer& StringIfNotEmpty(std::string_view key, std::string_view value);
  Writer& IntIfNotZero(std::string_view key, int64_t value);
  Writer& BoolIfTrue(std::string_view key, bool value);

  // Makes room for about `bytes` more of output, so that a large value is
  // written without the text growing and moving as it goes.
  Writer& Reserve(std::size_t bytes);

  bool ok() const { return !failed_; }
  // The bytes of the literals counted instead of written (Literals::kCount).
  std::size_t counted() const { return counted_; }
  // Moves the text written since the last Take (or the start) into `piece`,
  // whose old text is dropped and whose room the writer reuses, and goes on
  // writing where it left off: a large value is made in pieces this way.
  void Take(std::string& piece);
  // The text written, or the first failure.
  Result<std::string> Finish() &&;

 private:
  // Whether the key or value about to be written follows an element of its
  // container, and so a comma; the container counts as begun afterwards.
  bool NextElement() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    if (begun_.empty()) return false;
    const bool later = begun_.back() != 0;
    begun_.back() = 1;
    return later;
  }
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Fail(Error err);
  // Appends the compact form of `json_text`, or with Literals::kCount adds
  // its size to counted_; `depth` is its deepest nesting.
  Status CompactRaw(std::string_view json_text, std::size_t& depth);

  std::string out_;
  bool count_literals_ = false;  // Literals::kCount
  std::size_t counted_ = 0;
  std::vector<unsigned char> begun_;  // per open container: 1 once an element is written
  bool after_key_ = false;
  bool failed_ = false;
  std::optional<Error> err_;
};

// The JSON text of a record, written by its WriteJSON(Writer&, const T&)
// overload (found by argument lookup); fails as the writer fails.
template <class T>
Result<std::string> WriteRecord(const T& record) {
  Writer w;
  WriteJSON(w, record);
  return std::move(w).Finish();
}

// Go's Indent: `compact_json` (valid JSON without insignificant white space)
// with each element on its own line, `indent` per level after `prefix`, and
// "[]" and "{}" kept as they are.
std::string Indent(std::string_view compact_json, std::string_view prefix = "",
                   std::string_view indent = "  ");

// The record indented by two spaces, as Go's MarshalIndent(v, "", "  ").
template <class T>
Result<std::string> WriteRecordIndented(const T& record) {
  auto compact = WriteRecord(record);
  if (!compact) return compact;
  return Indent(*compact);
}

// Appends `value` as a JSON string literal (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view value);
// The size of the literal AppendQuoted writes for `value` (quotes included),
// found without writing it.
std::size_t QuotedSize(std::string_view value);

// Writes a dynamic value compactly (objects with sorted keys); fails on NaN
// and infinities.
Result<std::string> Write(const Json& value);
// The same, indented by two spaces.
Result<std::string> WriteIndented(const Json& value);

// Compacts raw JSON text, applying the escapes above; fails on invalid JSON.
Result<std::string> Compact(std::string_view json_text);

// Parses one JSON value nested at most kMaxValueDepth levels; errors use Go's
// texts ("invalid character 'x' after top-level value", "unexpected end of
// JSON input", "invalid character '[' exceeded max depth").
Result<Json> Parse(std::string_view text);

// Checks that `text` is one JSON value as Parse reads it, without building
// it; `outer_depth` containers are taken to enclose it already (for a value
// cut out of a larger text), so the depth limit holds for the whole.
Status Check(std::string_view text, std::size_t outer_depth = 0);

// Parses `text` and reads the record from it with `from_json`.
template <class T>
Result<T> ParseRecord(std::string_view text, Result<T> (*from_json)(const Json&)) {
  auto value = Parse(text);
  if (!value) return base::Fail(value.error());
  return from_json(*value);
}

// Whether `text` is one valid JSON value.
bool Valid(std::string_view text);

// Record field lookup: the member named `key`, matched exactly first and then
// ignoring case; nullptr when absent or when `object` is not an object.
const Json* Field(const Json& object, std::string_view key);

// Whether two keys are equal under Unicode simple case folding, as Go matches
// a JSON key to a struct field ("K", "k" and the Kelvin sign are one).
bool EqualFoldKey(std::string_view a, std::string_view b);

// Typed field readers for records: absent or null leaves `out` unchanged; a
// value of the wrong JSON type, or a number out of the target's range, is an
// error naming the field. Integers also accept a float with no fraction.
Status ReadString(const Json& object, std::string_view key, std::string& out);
Status ReadBool(const Json& object, std::string_view key, bool& out);
Status ReadInt(const Json& object, std::string_view key, int64_t& out);
Status ReadDouble(const Json& object, std::string_view key, double& out);
Status ReadOptionalInt(const Json& object, std::string_view key, std::optional<int64_t>& out);
Status ReadStringList(const Json& object, std::string_view key, std::vector<std::string>& out);

namespace detail {
// The typed readers on a member already found (nullptr when absent); `name`
// is the field's path as errors show it.
Status ReadStringAt(const Json* v, std::string_view name, std::string& out);
Status ReadBoolAt(const Json* v, std::string_view name, bool& out);
Status ReadIntAt(const Json* v, std::string_view name, int64_t& out);
Status ReadDoubleAt(const Json* v, std::string_view name, double& out);
Status ReadOptionalIntAt(const Json* v, std::string_view name, std::optional<int64_t>& out);
Status ReadStringListAt(const Json* v, std::string_view name, std::vector<std::string>& out);
}  // namespace detail

// Reads the fields of one record in turn and keeps the first failure:
//   auto st = json::RecordReader(obj).Str("id", r.id).Int("createdAt", r.created_at).Done();
// A value that is not an object fails with "expected object". A reader made
// for a nested record (through Member) names the field's whole path in its errors:
//   json: cannot unmarshal string into field "meta.turn_id" of type int64
class RecordReader {
 public:
  explicit RecordReader(const Json& object, std::string path = "");

  RecordReader& Str(std::string_view key, std::string& out) {
    return Read(detail::ReadStringAt, key, out);
  }
  RecordReader& Int(std::string_view key, int64_t& out) {
    return Read(detail::ReadIntAt, key, out);
  }
  RecordReader& OptInt(std::string_view key, std::optional<int64_t>& out) {
    return Read(detail::ReadOptionalIntAt, key, out);
  }
  RecordReader& Bool(std::string_view key, bool& out) { return Read(detail::ReadBoolAt, key, out); }
  RecordReader& Double(std::string_view key, double& out) {
    return Read(detail::ReadDoubleAt, key, out);
  }
  RecordReader& StrList(std::string_view key, std::vector<std::string>& out) {
    return Read(detail::ReadStringListAt, key, out);
  }
  // Reads the member `key` with `read` unless it is absent or null; `read`
  // gets the member and its path (for a nested RecordReader). Its failure is
  // kept as is.
  template <class F>
  RecordReader& Member(std::string_view key, F&& read) {
    if (!status_) return *this;
    const Json* v = Field(object_, key);
    if (v != nullptr && !v->is_null()) status_ = read(*v, PathOf(key));
    return *this;
  }
  Status Done() { return std::move(status_); }

  // `path` + "." + `key`, or `key` at the top.
  std::string PathOf(std::string_view key) const;

 private:
  template <class T>
  RecordReader& Read(Status (*read)(const Json*, std::string_view, T&), std::string_view key,
                     T& out) {
    if (status_) status_ = read(Field(object_, key), PathOf(key), out);
    return *this;
  }
  const Json& object_;
  std::string path_;
  Status status_;
};

// Re-serialises the member (compact, escapes as above) as raw JSON. Number
// spellings and string escapes are normalised; use the span functions below
// where the text must stay exactly as written.
Status ReadRaw(const Json& object, std::string_view key, RawJson& out);

// Exact spans of valid JSON text: each member of an object (key decoded, value
// as written) and each element of an array. Fails when `text` is not a valid
// object (or array), with Parse's errors.
Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text);
Result<std::vector<std::string_view>> ArrayElements(std::string_view text);

// The string member `key` of the object `text`, decoded, found as Field finds
// it in the parsed object, without building one; nullopt when `text` is not a
// valid object or the member is absent or not a string.
std::optional<std::string> StringField(std::string_view text, std::string_view key);
// StringField for each of `keys`, in their order, reading `text` once.
std::vector<std::optional<std::string>> StringFields(std::string_view text,
                                                     std::span<const std::string_view> keys);

}  // namespace zedod::base::json
