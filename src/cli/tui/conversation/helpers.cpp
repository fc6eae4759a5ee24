/*
 * Builds the one-line summaries of tool calls and tidies text for display. A tool line starts from
 * the arguments' JSON, which may still be incomplete: the extractors parse it whole when they can
 * and otherwise scan for one string value. The value is flattened to a single line, sanitised, cut
 * and set behind the dot and tool name. Paths are shortened against process-wide settings, which
 * must be set first for that to take effect.
 */
#include "cli/tui/conversation/helpers.h"

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json_bom.h"
#include "cli/tui/conversation/styles.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

// One object serves the whole process and is replaced in place, so references from
// GetComponentSettings see later changes. There is no lock: setting must not overlap with reading
// on another thread.
ComponentSettings& MutableSettings() {
  static ComponentSettings settings;
  return settings;
}

bool IsBlankLine(std::string_view s) {
  return s.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

// CR LF, LF, CR and tab each become one space.
std::string Flatten(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// \/ \\ \" \n \t undone (line feed and tab as a space); other pairs kept.
std::string PartialUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // No more input will follow here, so a backslash left unpaired at the end is kept as text.
  if (AppendPartialUnescaped(s, 0, out) < s.size()) out += '\\';
  return out;
}

std::string FloatForm(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  const int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  // Very small and large values keep the scientific form: 100000 stays "100000", 1000000 becomes
  // "1e+06" and 0.00001 becomes "1e-05". The digits are the shortest that read back as the same
  // double.
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Nested values recurse: {"b":null,"a":[1,true]} gives map[a:[1 true] b:<nil>], with keys sorted
// because nlohmann::json stores objects in key order.
std::string PlainForm(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double too, so 2000000 shows as 2e+06.
      return FloatForm(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PlainForm(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + PlainForm(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return {};
  }
}

std::optional<nlohmann::json> ParseObject(std::string_view text) {
  auto j = base::json::ParseOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Matches whole path components: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc". dir has to
// come without a trailing slash. An empty dir matches nothing, so an unset directory setting has
// no effect.
bool HasDirPrefix(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

void SetComponentSettings(ComponentSettings settings) { MutableSettings() = std::move(settings); }
const ComponentSettings& GetComponentSettings() { return MutableSettings(); }

std::string CleanRenderedMarkdown(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    if (!IsBlankLine(text.substr(0, nl))) break;
    text.remove_prefix(nl + 1);
  }
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    // Two line feeds in a row make one blank line and further ones are dropped, so "a\n\n\n\nb"
    // becomes "a\n\nb".
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  return out;
}

// Just the dot is styled; the rest of the line passes through as given, so the caller must have
// sanitised it. The failed flag changes a filled dot, not a hollow one.
std::string RenderDotLine(std::string_view line, bool failed) {
  static constexpr std::string_view kDone = "●";
  static constexpr std::string_view kPending = "○";
  const Styles& st = SharedStyles();
  if (line.starts_with(kDone)) {
    return "  " + (failed ? st.failed_dot : st.done_dot).Render(kDone) +
           std::string(line.substr(kDone.size()));
  }
  if (line.starts_with(kPending)) {
    return "  " + st.pending_dot.Render(kPending) + std::string(line.substr(kPending.size()));
  }
  return "  " + std::string(line);
}

// Returns the kept lines and the number hidden: "a\nb\nc\n" with max 2 gives a and b, and 1. Empty
// text still counts as one empty line, and a negative max acts as 0.
std::pair<std::vector<std::string>, int> TruncateLines(std::string_view text, int max) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (max < 0) max = 0;
  if (static_cast<size_t>(max) >= lines.size()) return {std::move(lines), 0};
  const int hidden = static_cast<int>(lines.size()) - max;
  lines.resize(static_cast<size_t>(max));
  return {std::move(lines), hidden};
}

// Returns the index of the first byte not used: the end, or a backslash that is the last byte. A
// caller with growing text can pass that index back as `from` once more has arrived.
size_t AppendPartialUnescaped(std::string_view s, size_t from, std::string& out) {
  size_t i = from;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 == s.size()) break;
    const char n = s[i + 1];
    const char* rep = n == '/'                 ? "/"
                      : n == '\\'              ? "\\"
                      : n == '"'               ? "\""
                      : (n == 'n' || n == 't') ? " "
                                               : nullptr;
    if (rep != nullptr) {
      out += rep;
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return i;
}

std::string ObjectArg(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return {};
  return Flatten(PlainForm(*it));
}

std::string ObjectArgs(const nlohmann::json& args) {
  std::string out;
  for (const auto& [k, v] : args.items()) {
    if (!out.empty()) out += ' ';
    out += platform::termui::Sanitize(Flatten(k)) + "=" +
           textwidth::Truncate(platform::termui::Sanitize(Flatten(PlainForm(v))), 60);
  }
  return out;
}

std::string CutArg(std::string raw) {
  return raw.empty() ? raw : textwidth::Truncate(platform::termui::Sanitize(raw), 80);
}

int ObjectQuestions(const nlohmann::json& args) {
  auto it = args.find("questions");
  return it != args.end() && it->is_array() ? static_cast<int>(it->size()) : 0;
}

std::string ExtractArgRaw(std::string_view args_json, std::string_view key) {
  if (args_json.empty()) return {};
  if (args_json.ends_with('}')) {
    // Arguments that parse settle the answer, even when the key is missing; the scan below is for
    // text that is not yet a whole object.
    if (auto obj = ParseObject(args_json)) return ObjectArg(*obj, key);
  }
  const std::string quoted = "\"" + std::string(key) + "\"";
  const size_t at = args_json.find(quoted);
  if (at == std::string_view::npos) return {};
  size_t i = SkipSpace(args_json, at + quoted.size());
  if (i >= args_json.size() || args_json[i] != ':') return {};
  i = SkipSpace(args_json, i + 1);
  if (i >= args_json.size() || args_json[i] != '"') return {};
  // {"command":"ls -l gives "ls -l" although the closing quote hasn't come. A backslash skips its
  // partner, so \" doesn't end the value; that step can run past the end, hence the min below.
  const size_t start = ++i;
  while (i < args_json.size() && args_json[i] != '"') i += args_json[i] == '\\' ? 2 : 1;
  return PartialUnescape(args_json.substr(start, std::min(i, args_json.size()) - start));
}

std::string ExtractArg(std::string_view args_json, std::string_view key) {
  return CutArg(ExtractArgRaw(args_json, key));
}

std::string ExtractAllArgs(std::string_view args_json) {
  if (args_json.empty()) return {};
  auto obj = ParseObject(args_json);
  if (!obj) return {};
  return ObjectArgs(*obj);
}

std::string FormatToolLine(std::string_view dot, std::string_view tool_name,
                           std::string_view arg_key, std::string_view args_json) {
  std::string value = arg_key.empty() ? std::string() : ExtractArgRaw(args_json, arg_key);
  const std::string all = value.empty() ? ExtractAllArgs(args_json) : std::string();
  return ToolLine(dot, tool_name, arg_key, std::move(value), all);
}

std::string ToolLine(std::string_view dot, std::string_view tool_name, std::string_view arg_key,
                     std::string value, std::string_view all_args) {
  const std::string head = std::string(dot) + " " + platform::termui::Sanitize(tool_name);
  if (!arg_key.empty()) {
    if (!value.empty()) {
      if (arg_key == "file_path") {
        const bool read = tool_name == "Read";
        // The memory and plan tests need the path as given, because RelPath may make it relative
        // and it would then match no directory.
        if (IsMemoryPath(value)) {
          return std::string(dot) + (read ? " Read memory" : " Update memory");
        }
        const std::string& plans = GetComponentSettings().plans_dir;
        if (HasDirPrefix(value, plans))
          return std::string(dot) + (read ? " Read plan" : " Update plan");
        value = RelPath(value, GetComponentSettings().working_dir);
      }
      return head + "(" + textwidth::Truncate(platform::termui::Sanitize(value), 80) + ")";
    }
  }
  // all_args is appended as it is, so it must arrive sanitised, as ObjectArgs returns it.
  return all_args.empty() ? head : head + " " + std::string(all_args);
}

// Works on the text of the paths without touching the file system, so symlinks aren't resolved.
// With base /w, /w/src/a.cpp gives src/a.cpp and /w itself gives "."; a path outside the base,
// whose relative form starts with "..", comes back unchanged.
std::string RelPath(std::string_view path, std::string_view base) {
  if (base.empty() || !path.starts_with('/')) return std::string(path);
  namespace fs = std::filesystem;
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path b = fs::path(base).lexically_normal();
  fs::path rel = p.lexically_relative(b);
  std::string out = rel.string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  if (out.empty() || out.starts_with("..")) return std::string(path);
  return out;
}

std::string RelPathLine(std::string_view line) {
  const std::string& wd = GetComponentSettings().working_dir;
  if (wd.empty()) return std::string(line);
  const size_t colon = line.find(':');
  // The path ends at the first colon: with working directory /w, "/w/a.cpp:12: x" becomes
  // "a.cpp:12: x". Without a colon the whole line is taken as the path.
  const std::string_view path = line.substr(0, colon);
  if (path.empty() || !path.starts_with('/')) return std::string(line);
  std::string out = RelPath(path, wd);
  if (colon != std::string_view::npos) out += line.substr(colon);
  return out;
}

bool IsMemoryPath(std::string_view path) {
  const ComponentSettings& s = GetComponentSettings();
  return HasDirPrefix(path, s.global_memory_dir) || HasDirPrefix(path, s.project_memory_dir);
}

}  // namespace zedod::cli::tui::conversation
