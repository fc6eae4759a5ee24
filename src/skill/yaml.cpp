#include "skill/yaml.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

namespace zedod::skill::internal {
namespace {

constexpr int kMaxNodes = 100000;

bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

std::optional<bool> CoreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Walks every node (aliases at each use) within the budget; false on a
// repeated mapping key or when the budget runs out.
bool CheckKeys(const YAML::Node& node, int& budget) {
  if (--budget < 0) return false;
  if (node.IsSequence()) {
    for (const auto& item : node) {
      if (!CheckKeys(item, budget)) return false;
    }
  } else if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) return false;
      if (!CheckKeys(kv.first, budget) || !CheckKeys(kv.second, budget)) return false;
    }
  }
  return true;
}

base::json::Json Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (!IsPlain(node)) return s;
  if (auto b = CoreBool(s)) return *b;
  int64_t i = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
      !digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    return i;
  }
  bool numeric = !s.empty() && s.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                 s.find_first_of("0123456789") != std::string::npos;
  if (numeric) {
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return d;
  }
  return s;
}

std::optional<base::json::Json> ToJson(const YAML::Node& node, int& budget, std::size_t depth) {
  if (--budget < 0) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return base::json::Json(nullptr);
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      if (depth >= base::json::kMaxValueDepth) return std::nullopt;
      auto out = base::json::Json::array();
      for (const auto& item : node) {
        auto v = ToJson(item, budget, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      if (depth >= base::json::kMaxValueDepth) return std::nullopt;
      auto out = base::json::Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return std::nullopt;
        auto v = ToJson(kv.second, budget, depth + 1);
        if (!v) return std::nullopt;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return std::nullopt;
}

bool IsKeyStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '-'; }

// Words YAML reads as null rather than as text.
bool IsNullWord(std::string_view s) { return s == "null" || s == "Null" || s == "NULL"; }

// A value YAML reads as this very text on one line: printable ASCII with no
// colon or hash anywhere, and no quote, flow, anchor, tag, block or reserved
// indicator first.
bool IsPlainWords(std::string_view v) {
  if (v.empty() || IsNullWord(v)) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`~").find(v.front()) != std::string_view::npos) {
    return false;
  }
  for (char c : v) {
    if (c < 0x20 || c > 0x7e || c == ':' || c == '#') return false;
  }
  return true;
}

}  // namespace

std::optional<YAML::Node> LoadFlatMap(std::string_view text) {
  YAML::Node map(YAML::NodeType::Map);
  std::vector<std::string_view> keys;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    size_t k = 0;
    if (!IsKeyStart(line[0])) return std::nullopt;
    while (k < line.size() && IsKeyChar(line[k])) ++k;
    if (line.substr(k, 2) != ": ") return std::nullopt;
    const std::string_view key = line.substr(0, k);
    std::string_view value = line.substr(k + 2);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (IsNullWord(key) || !IsPlainWords(value)) return std::nullopt;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    // Tagged as the parser tags a plain scalar, which the readers check.
    YAML::Node key_node(std::string{key}), value_node(std::string{value});
    key_node.SetTag("?");
    value_node.SetTag("?");
    map.force_insert(key_node, value_node);
  }
  if (keys.empty()) return std::nullopt;
  return map;
}

std::optional<YAML::Node> LoadYaml(std::string_view text) {
  try {
    // Most frontmatters are a few "key: words" lines, read here in a
    // fifteenth of the parser's time; the parser reads the rest.
    if (auto flat = LoadFlatMap(text)) return flat;
    // A final line break, so that a last line ending in a lone "\r" (a CRLF
    // file cut before its "\n---") still ends there.
    YAML::Node doc = YAML::Load(std::string(text) + "\n");
    int budget = kMaxNodes;
    if (!CheckKeys(doc, budget)) return std::nullopt;
    return doc;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const std::exception&) {  // yaml-cpp's depth guard and allocation failures
    return std::nullopt;
  }
}

std::optional<std::string> ReadString(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

std::optional<bool> ReadBool(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (!node.IsScalar()) return std::nullopt;
  if (!IsPlain(node) && node.Tag() != "tag:yaml.org,2002:bool") return std::nullopt;
  return CoreBool(node.Scalar());
}

std::optional<std::vector<std::string>> ReadStringList(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return std::vector<std::string>();
  if (!node.IsSequence()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : node) {
    auto s = ReadString(item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<base::json::Json> YamlToJson(const YAML::Node& node) {
  int budget = kMaxNodes;
  try {
    return ToJson(node, budget, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zedod::skill::internal
