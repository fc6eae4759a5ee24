/*
 * Turns Markdown definition files into AgentDefinition records. A folder is globbed, each file is
 * read within the size and root limits, its frontmatter is scanned line by line, and the rest
 * becomes the system prompt. Hooks are decoded separately from the same frontmatter. Problems with
 * one file leave the others unaffected, and the loader for several folders keeps the first
 * definition of each name.
 */
#include "subagent/definition.h"

#include <set>

#include "base/path.h"
#include "base/text.h"

namespace zedod::subagent {
namespace {

// Quotes are removed from each end separately and need not pair up: `'Read', "Grep"` becomes
// `Read', "Grep`.
std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them. Text with n newlines gives n + 1 lines, so
// empty text gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item = base::TrimSpace(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    // The return comes after the item is stored, so the piece behind the last comma is kept.
    // "Read,,  ,Grep" gives Read and Grep.
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Expects `value` already trimmed and without outer quotes, as ParseAgentDefinition passes it. The
// inline forms leave `consumed` at 0.
ParsedList ParseStringList(std::string_view value, const std::vector<std::string_view>& lines,
                           size_t index) {
  ParsedList out;
  // The size test comes first because front() and back() are undefined on an empty view.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::string_view inner = base::TrimSpace(value.substr(1, value.size() - 2));
    if (inner.empty()) return out;
    for (const std::string& item : SplitCSV(inner)) {
      // Items in brackets lose their quotes one by one, whereas the plain comma form below keeps
      // inner quotes.
      std::string_view v = StripQuotes(base::TrimSpace(item));
      if (!v.empty()) out.items.emplace_back(v);
    }
    return out;
  }
  if (!value.empty()) {
    out.items = SplitCSV(value);
    return out;
  }
  for (size_t i = index + 1; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) {
      // Blank lines inside a block count as consumed, because the caller skips ahead by this
      // number and would otherwise stop short of the last items.
      ++out.consumed;
      continue;
    }
    // A line equal to its trimmed form has no indentation, so it ends the list and is left for the
    // caller, such as a following "name: after".
    if (trimmed == raw || !trimmed.starts_with("-")) break;
    std::string_view item = StripQuotes(base::TrimSpace(trimmed.substr(1)));
    if (!item.empty()) out.items.emplace_back(item);
    ++out.consumed;
  }
  return out;
}

// Keys are case-sensitive and unknown ones are ignored. When a key is repeated the later line
// wins.
AgentDefinition ParseAgentDefinition(std::string_view content) {
  skill::SplitMarkdown split = skill::SplitFrontmatter(content);
  AgentDefinition def{.system_prompt = std::move(split.body)};
  if (!split.frontmatter) return def;
  const std::vector<std::string_view> lines = SplitLines(*split.frontmatter);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty() || line.starts_with("#")) continue;
    // The line is split at its first colon, so "description: use: this" gives the value "use:
    // this".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string_view value = StripQuotes(base::TrimSpace(line.substr(colon + 1)));
    if (key == "name") {
      def.name = value;
    } else if (key == "description") {
      def.description = value;
    } else if (key == "model") {
      def.model = base::EqualFoldASCII(value, "inherit") ? "" : std::string(value);
    } else if (key == "tools" || key == "disallowedTools") {
      ParsedList list = ParseStringList(value, lines, i);
      (key == "tools" ? def.allowed_tools : def.disallowed_tools) = std::move(list.items);
      // Skips the "- item" lines already taken, so that an item holding a colon is not read as a
      // key. The loop's own ++i then moves to the next line.
      i += list.consumed;
    } else if (key == "readOnly") {
      def.read_only = value == "true";
    }
  }
  // This decodes the frontmatter as a whole, so if it yields no hooks the fields read above still
  // stand.
  def.hooks = skill::DecodeFrontmatterHooks(*split.frontmatter);
  return def;
}

std::vector<AgentDefinition> LoadAgentDefinitions(env::FileSystem& fs, std::string_view dir,
                                                  std::string_view root,
                                                  const DefinitionWarning& warn) {
  std::vector<AgentDefinition> out;
  auto paths = fs.Glob("*.md", dir);
  // A folder that cannot be listed counts as empty, and no warning is given.
  if (!paths) return out;
  for (const std::string& path : *paths) {
    auto text =
        env::ReadFolderFile(fs, path, root.empty() ? dir : root, env::kMaxDefinitionFileBytes);
    if (!text) {
      if (warn) warn(text.error().What());
      continue;
    }
    // A read that succeeds without yielding text is passed over silently, unlike a failed one.
    if (!*text) continue;
    AgentDefinition def = ParseAgentDefinition(**text);
    if (def.name.empty()) {
      // The name comes from the last part of the path: "a/reviewer.md" gives "reviewer".
      std::string_view base = path;
      if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
        base.remove_prefix(slash + 1);
      }
      if (base.ends_with(".md")) base.remove_suffix(3);
      def.name = base;
    }
    out.push_back(std::move(def));
  }
  return out;
}

std::vector<AgentDefinition> LoadAgentDefinitionsFromDirs(env::FileSystem& fs,
                                                          const std::vector<std::string>& dirs,
                                                          std::string_view root,
                                                          const DefinitionWarning& warn) {
  std::vector<AgentDefinition> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& dir : dirs) {
    for (AgentDefinition& def : LoadAgentDefinitions(fs, dir, root, warn)) {
      // insert copies the name before `def` is moved from, and reports false for a name already
      // seen, whether in an earlier folder or in this one.
      if (seen.insert(def.name).second) out.push_back(std::move(def));
    }
  }
  return out;
}

}  // namespace zedod::subagent
