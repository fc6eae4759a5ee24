// Sub-agent definitions: the record describing one kind of child agent, and
// the reader of definition files (Markdown with a line-based "key: value"
// frontmatter whose body is the child's system prompt).
//
// Pure parsing plus reads through a file system; safe on any thread. Called
// by the front ends when they build the list of definitions they hand to the
// agent, and by the plugin loader for plugin agents.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"
#include "provider/model_config.h"
#include "skill/frontmatter.h"

namespace zedod::subagent {

inline constexpr std::string_view kSourceBuiltin = "builtin";

struct AgentDefinition {
  std::string name;           // what the model passes as subagent_type; case-sensitive
  std::string description;    // shown in the Agent tool's description
  std::string system_prompt;  // empty: the child keeps the parent's system blocks
  std::string model;          // empty: the parent's model
  std::vector<std::string> model_fallback_chain;  // when set, its first entry is the model
  int max_tokens = 0;                             // 0 or less: the parent's limit
  provider::ThinkingEffort thinking_effort;       // empty: the parent's
  std::vector<std::string> allowed_tools;         // when set, the child keeps only these
  std::vector<std::string> disallowed_tools;      // removed after allowed_tools applies
  bool read_only = false;
  std::string permission_mode;  // empty: none requested
  std::optional<skill::FrontmatterHooks> hooks;
  std::string source;  // "builtin" for the built-ins; empty for files
  std::string plugin_id;
  bool hidden = false;  // left out of the Agent tool's list, still launchable by name
  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

// One entry of the Agent tool's list.
struct AgentInfo {
  std::string name;
  std::string description;
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// Reads one definition file; never fails. Without a frontmatter the whole
// trimmed text is the system prompt. Keys: name, description, model
// ("inherit" in any case means the parent's), tools, disallowedTools,
// readOnly (only the exact "true" sets it), and a YAML "hooks:" section.
AgentDefinition ParseAgentDefinition(std::string_view content);

// The definitions of the "*.md" files directly in `dir`, in the order the
// file system lists them; an unnamed one takes its file name. Never fails.
// A file is read only when, after links, it is a regular file of at most
// env::kMaxDefinitionFileBytes inside `root` (`dir` when empty); any other
// is left out and `warn`, when given, is told why, naming the file.
using DefinitionWarning = std::function<void(const std::string& text)>;
std::vector<AgentDefinition> LoadAgentDefinitions(env::FileSystem& fs, std::string_view dir,
                                                  std::string_view root = {},
                                                  const DefinitionWarning& warn = {});

// Several folders in order; of definitions with the same name the first wins.
std::vector<AgentDefinition> LoadAgentDefinitionsFromDirs(env::FileSystem& fs,
                                                          const std::vector<std::string>& dirs,
                                                          std::string_view root = {},
                                                          const DefinitionWarning& warn = {});

// A list value: "[a, 'b']", "a, b", or (for an empty value) the indented
// "- item" lines after line `index` of `lines`. Returns the list and the
// number of following lines it consumed; an empty list means no filter.
struct ParsedList {
  std::vector<std::string> items;
  size_t consumed = 0;
};
ParsedList ParseStringList(std::string_view value, const std::vector<std::string_view>& lines,
                           size_t index);

// Splits at ",", trims, keeps the non-empty items (quotes stay).
std::vector<std::string> SplitCSV(std::string_view text);

}  // namespace zedod::subagent
