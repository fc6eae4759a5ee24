#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/utf8.h"

namespace zedod::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at `pos` in valid JSON text.
std::size_t SkipValue(std::string_view s, std::size_t pos) {
  const char c = s[pos];
  if (c == '"') {
    ++pos;
    while (s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
    return pos + 1;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (pos < s.size()) {
      const char d = s[pos];
      if (d == '"') {
        pos = SkipValue(s, pos);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  while (pos < s.size() && s[pos] != ',' && s[pos] != '}' && s[pos] != ']' && !IsSpace(s[pos])) {
    ++pos;
  }
  return pos;
}

std::size_t SkipSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string s(text);
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(v), key, want);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    const auto [rune, width] = DecodeRune(s.substr(i));
    const auto len = static_cast<std::size_t>(width);
    if (rune == kRuneError && len == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      AppendUnicodeEscape(out, rune);
      start = i += len;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::Fail(Error err) {
  if (!failed_) err_ = std::move(err);
  failed_ = true;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    Fail(Errorf("json: unsupported value: {}", value));
    out_ += "null";
    return *this;
  }
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json_text) {
  BeforeValue();
  auto compacted = Compact(json_text);
  if (!compacted) {
    Fail(compacted.error());
    out_ += "null";
    return *this;
  }
  out_ += *compacted;
  return *this;
}

Writer& Writer::Value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Null();
    case Json::value_t::boolean:
      return Bool(value.get<bool>());
    case Json::value_t::number_integer:
      return Int(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Uint(value.get<uint64_t>());
    case Json::value_t::number_float:
      return Double(value.get<double>());
    case Json::value_t::string:
      return String(value.get_ref<const std::string&>());
    case Json::value_t::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      return EndArray();
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> sorted;
      sorted.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace_back(it.key(), &*it);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      BeginObject();
      for (const auto& [key, member] : sorted) {
        Key(key);
        Value(*member);
      }
      return EndObject();
    }
    default:
      Fail(Error("json: unsupported value: binary"));
      return Null();
  }
}

Writer& Writer::StringIfNotEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) Key(key).String(value);
  return *this;
}

Writer& Writer::IntIfNotZero(std::string_view key, int64_t value) {
  if (value != 0) Key(key).Int(value);
  return *this;
}

Writer& Writer::BoolIfTrue(std::string_view key, bool value) {
  if (value) Key(key).Bool(true);
  return *this;
}

Result<std::string> Writer::Finish() && {
  if (failed_) return base::Fail(std::move(*err_));
  return std::move(out_);
}

std::string Write(const Json& value) {
  Writer w;
  w.Value(value);
  auto out = std::move(w).Finish();
  return out ? std::move(*out) : std::string("null");
}

bool Valid(std::string_view text) { return Json::accept(text); }

Result<std::string> Compact(std::string_view text) {
  if (!Valid(text)) {
    return Fail(Errorf("json: invalid raw JSON: {}", text.substr(0, 64)));
  }
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        out += text[++i];
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, static_cast<unsigned char>(c));
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          AppendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
}

const Json* Field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFoldKey(m.key(), key)) return &*m;
  }
  return nullptr;
}

bool EqualFoldKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Status ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const Json& object, std::string_view key, bool& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadInt(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return Fail(TypeError(*v, key, "int64"));
}

Status ReadDouble(const Json& object, std::string_view key, double& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(TypeError(*v, key, "float64"));
  out = v->get<double>();
  return Ok();
}

Status ReadOptionalInt(const Json& object, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  int64_t value = 0;
  if (auto st = ReadInt(object, key, value); !st) return st;
  out = value;
  return Ok();
}

Status ReadStringList(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_string()) return Fail(TypeError(element, key, "string"));
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status ReadRaw(const Json& object, std::string_view key, RawJson& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  out.text = Write(*v);
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text) {
  if (!Valid(text)) return Fail(Error("json: invalid object"));
  std::size_t pos = SkipSpace(text, 0);
  if (text[pos] != '{') return Fail(Error("json: not an object"));
  std::vector<std::pair<std::string, std::string_view>> members;
  pos = SkipSpace(text, pos + 1);
  while (text[pos] != '}') {
    const std::size_t key_end = SkipValue(text, pos);
    std::string key = Json::parse(text.substr(pos, key_end - pos)).get<std::string>();
    pos = SkipSpace(text, key_end);
    pos = SkipSpace(text, pos + 1);  // ':'
    const std::size_t value_end = SkipValue(text, pos);
    members.emplace_back(std::move(key), text.substr(pos, value_end - pos));
    pos = SkipSpace(text, value_end);
    if (text[pos] == ',') pos = SkipSpace(text, pos + 1);
  }
  return members;
}

Result<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  if (!Valid(text)) return Fail(Error("json: invalid array"));
  std::size_t pos = SkipSpace(text, 0);
  if (text[pos] != '[') return Fail(Error("json: not an array"));
  std::vector<std::string_view> elements;
  pos = SkipSpace(text, pos + 1);
  while (text[pos] != ']') {
    const std::size_t end = SkipValue(text, pos);
    elements.push_back(text.substr(pos, end - pos));
    pos = SkipSpace(text, end);
    if (text[pos] == ',') pos = SkipSpace(text, pos + 1);
  }
  return elements;
}

}  // namespace zedod::base::json
