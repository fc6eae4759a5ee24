/*
 * Filters property values by the name of their key. Keys are lower-cased once and searched for
 * fixed substrings; SanitizeProperty then drops the property, shortens a path, or hands the value
 * to CopyNested, which rebuilds maps and lists level by level. CopyWritable uses the same copy
 * without the key filter, for callers that only need bounded nesting and finite numbers.
 */
#include "cli/analytics/sanitize.h"

#include <utf8proc.h>

#include <array>
#include <cmath>

#include "base/utf8.h"

namespace zedod::cli::analytics {

namespace {

using base::json::Json;

// Go's strings.ToLower: Unicode simple lower case, invalid bytes as U+FFFD.
std::string GoLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    auto r = base::DecodeRune(s.substr(i));
    char32_t lower = r.rune;
    // kRuneError skips the case mapping and is appended as it stands, so an invalid byte neither
    // ends the loop nor hides a match after it.
    if (r.rune != base::kRuneError) {
      lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune)));
    }
    base::AppendRune(out, lower);
    i += static_cast<std::size_t>(r.width);
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool LowerIsSensitive(std::string_view lower) {
  return ContainsAny(lower, {"token", "key", "secret", "password", "credential", "api_key"});
}

bool LowerIsPath(std::string_view lower) { return ContainsAny(lower, {"path", "file", "dir"}); }

bool IsNonFinite(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

// Copies `in` into `out` `depth` levels below the top, dropping sensitive keys
// of maps when `drop_keys` is set.
void CopyNested(const Json& in, Json& out, std::size_t depth, bool drop_keys, bool& non_finite) {
  // Tested before going down a level, so the recursion is bounded however deep the input is.
  // Anything at this depth becomes null, even a plain number, and is not checked for being finite.
  if (depth >= base::json::kMaxValueDepth) {
    out = nullptr;
    return;
  }
  if (in.is_object()) {
    out = Json::object();
    for (const auto& [k, v] : in.get_ref<const Json::object_t&>()) {
      // Skipped before its value is visited, so a non-finite number under a sensitive key is not
      // reported.
      if (drop_keys && IsSensitiveKey(k)) continue;
      CopyNested(v, out[k], depth + 1, drop_keys, non_finite);
    }
    return;
  }
  if (in.is_array()) {
    out = Json::array();
    out.get_ref<Json::array_t&>().reserve(in.size());
    for (const auto& v : in) {
      // The null gives the recursion an element to fill in place.
      out.push_back(nullptr);
      CopyNested(v, out.back(), depth + 1, drop_keys, non_finite);
    }
    return;
  }
  if (IsNonFinite(in)) non_finite = true;
  out = in;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) { return LowerIsSensitive(GoLower(key)); }

bool IsPathKey(std::string_view key) { return LowerIsPath(GoLower(key)); }

// "/a//b//" is trimmed to "/a//b" and gives "b"; "//" is trimmed to "/", since the loop keeps one
// character. An empty text stays empty.
std::string LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The flag is set but never cleared here, so one flag can gather the result over several
// properties; the caller must start it at false.
std::optional<Json> SanitizeProperty(std::string_view key, const Json& value, bool& non_finite) {
  std::string lower = GoLower(key);
  if (LowerIsSensitive(lower)) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '/' && LowerIsPath(lower)) return LastPathElement(text);
    return value;
  }
  Json out;
  CopyNested(value, out, 0, /*drop_keys=*/true, non_finite);
  return out;
}

bool CopyWritable(const Json& value, Json& out) {
  bool non_finite = false;
  CopyNested(value, out, 0, /*drop_keys=*/false, non_finite);
  return !non_finite;
}

}  // namespace zedod::cli::analytics
