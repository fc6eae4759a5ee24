#include "skill/yaml.h"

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

}  // namespace

std::optional<YAML::Node> LoadYaml(std::string_view text) {
  try {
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
