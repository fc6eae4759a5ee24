// JSON reading and writing in the system's one written form.
//
// Writing: compact (no insignificant whitespace), keys in the order the caller
// writes them (records declare their order), the keys of dynamic objects
// (plain maps) sorted bytewise, <, >, &, U+2028 and U+2029 escaped as \u003c,
// \u003e, \u0026, \u2028, \u2029, each invalid UTF-8 byte written as \ufffd,
// and raw JSON embedded compacted as written (its escapes and number spellings
// kept). Numbers that are not integers use the shortest form that reads back
// exactly ("1e+21", "0.000001", "1.5").
//
// Reading: any valid JSON, into nlohmann's ordered_json; record fields are
// looked up by exact key first, then case-insensitively.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::base::json {

using Json = nlohmann::ordered_json;

// Raw JSON text carried as written (a Go json.RawMessage). Empty means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Streams one JSON value into a string. Records call Key() then a value
// function for each field in their declared order. The first failure (invalid
// raw JSON) is kept and reported by Finish(); later calls are ignored.
class Writer {
 public:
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
  // A dynamic value: objects are written with sorted keys, as plain maps are.
  Writer& Value(const Json& value);

  // Optional fields: written only when not empty / not zero / true.
  Writer& StringIfNotEmpty(std::string_view key, std::string_view value);
  Writer& IntIfNotZero(std::string_view key, int64_t value);
  Writer& BoolIfTrue(std::string_view key, bool value);

  bool ok() const { return !failed_; }
  // The text written, or the first failure.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Fail(Error err);

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  bool failed_ = false;
  std::optional<Error> err_;
};

// The JSON text of a record that embeds no raw JSON (so writing cannot fail),
// written by its WriteJSON(Writer&, const T&) overload, found by argument lookup.
template <class T>
std::string WriteRecord(const T& record) {
  Writer w;
  WriteJSON(w, record);
  return std::move(w).Finish().value_or(std::string());
}

// Appends `value` as a JSON string literal (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view value);

// Writes a dynamic value compactly (objects with sorted keys).
std::string Write(const Json& value);

// Compacts raw JSON text, applying the escapes above; fails on invalid JSON.
Result<std::string> Compact(std::string_view json_text);

// Parses any valid JSON text.
Result<Json> Parse(std::string_view text);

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
// case-insensitively (ASCII); nullptr when absent or when `object` is not an object.
const Json* Field(const Json& object, std::string_view key);

// Whether two keys are equal ignoring ASCII case, as record keys are matched.
bool EqualFoldKey(std::string_view a, std::string_view b);

// Typed field readers for records: absent or null leaves `out` unchanged; a
// value of the wrong JSON type is an error naming the field.
Status ReadString(const Json& object, std::string_view key, std::string& out);
Status ReadBool(const Json& object, std::string_view key, bool& out);
Status ReadInt(const Json& object, std::string_view key, int64_t& out);
Status ReadDouble(const Json& object, std::string_view key, double& out);
Status ReadOptionalInt(const Json& object, std::string_view key, std::optional<int64_t>& out);
Status ReadStringList(const Json& object, std::string_view key, std::vector<std::string>& out);

// Reads the fields of one record in turn and keeps the first failure:
//   auto st = json::RecordReader(obj).Str("id", r.id).Int("createdAt", r.created_at).Done();
class RecordReader {
 public:
  explicit RecordReader(const Json& object) : object_(object) {}
  RecordReader& Str(std::string_view key, std::string& out) { return Read(ReadString, key, out); }
  RecordReader& Int(std::string_view key, int64_t& out) { return Read(ReadInt, key, out); }
  RecordReader& OptInt(std::string_view key, std::optional<int64_t>& out) {
    return Read(ReadOptionalInt, key, out);
  }
  RecordReader& Bool(std::string_view key, bool& out) { return Read(ReadBool, key, out); }
  RecordReader& Double(std::string_view key, double& out) { return Read(ReadDouble, key, out); }
  RecordReader& StrList(std::string_view key, std::vector<std::string>& out) {
    return Read(ReadStringList, key, out);
  }
  Status Done() { return std::move(status_); }

 private:
  template <class T>
  RecordReader& Read(Status (*read)(const Json&, std::string_view, T&), std::string_view key,
                     T& out) {
    if (status_) status_ = read(object_, key, out);
    return *this;
  }

  const Json& object_;
  Status status_;
};

// Re-serialises the member (compact, escapes as above) as raw JSON. Number
// spellings and string escapes are normalised; use the span functions below
// where the text must stay exactly as written.
Status ReadRaw(const Json& object, std::string_view key, RawJson& out);

// Exact spans of valid JSON text: each member of an object (key decoded, value
// as written) and each element of an array. Fails when `text` is not a valid
// object (or array).
Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text);
Result<std::vector<std::string_view>> ArrayElements(std::string_view text);

}  // namespace zedod::base::json
