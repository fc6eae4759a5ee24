// Skills: named instructions written as Markdown with a YAML frontmatter,
// their parser, the loader contract, the folder loader and two lookups.
//
// The model sees the skills in a reminder and invokes one with the Skill tool
// (inline, or as a sub-agent for "context: fork"); the interactive front end
// offers them as slash commands. Plugins add loaders of their own. Parsing
// and lookups are pure; a FileLoader only reads through its file system and
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "env/file_system.h"
#include "skill/frontmatter.h"

namespace zedod::skill {

inline constexpr std::string_view kContextFork = "fork";

struct Skill {
  std::string name;         // compared exactly
  std::string description;  // when to use it
  std::string content;      // the instructions: the body after the frontmatter
  bool hidden = false;      // kept out of slash-command suggestions, still listed to the model
  std::optional<FrontmatterHooks> hooks;  // as the frontmatter declares them
  std::string source;                     // hook source; set by plugin loaders only
  std::string plugin_id;                  // set by plugin loaders only
  std::string context;                    // "fork" or empty (inline)
  std::string model;                      // model for a forked run; empty for the parent's
  std::vector<std::string> allowed_tools;
  friend bool operator==(const Skill&, const Skill&) = default;
};

// Reads one skill file; never fails. A frontmatter that is not valid YAML or
// holds a value of the wrong type (such as a text where a list belongs, or
// "yes" for a boolean) is dropped whole: only the body is kept.
Skill Parse(std::string_view content);

// "fork" for any spelling of fork; empty for "", "inline" and, with a
// warning in the log, for every other value.
std::string NormalizeContext(std::string_view raw, std::string_view skill_name);

// Finds skills. Implemented by the folder, built-in and composite loaders
// here and by plugin loaders; the loaders here never fail.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual base::Result<std::vector<Skill>> LoadSkills() = 0;
};

// The skills of one folder: "<name>/SKILL.md" (kept without a description)
// and loose "<name>.md" files (dropped without a description), in listing
// order; deeper files are never read.
//
// A file is read only when, after links, it is a regular file of at most
// env::kMaxDefinitionFileBytes inside `root` (`dir` when empty: the project
// or the home folder the skills belong to); any other is left out, and the
// first time for each reason `warn` (when given) and the log are told why,
// naming the file. The warning may come from any thread that loads.
using SkillWarning = std::function<void(const std::string& text)>;
class FileLoader : public Loader {
 public:
  FileLoader(std::shared_ptr<env::FileSystem> fs, std::string dir, std::string root = {},
             SkillWarning warn = {});
  base::Result<std::vector<Skill>> LoadSkills() override;

 private:
  void Warn(const std::string& text);

  std::shared_ptr<env::FileSystem> fs_;
  const std::string dir_;
  const std::string root_;
  const SkillWarning warn_;
  std::mutex warned_mu_;          // guards warned_
  std::set<std::string> warned_;  // the warnings already given
};

std::shared_ptr<FileLoader> NewFileLoader(std::shared_ptr<env::FileSystem> fs, std::string dir,
                                          std::string root = {}, SkillWarning warn = {});

// The first skill named exactly `name`; failing that, when the name holds
// ":", the first named like the part after its last ":".
std::optional<Skill> Match(const std::vector<Skill>& skills, std::string_view name);

// The names joined by ", ", or "(none)".
std::string Names(const std::vector<Skill>& skills);

}  // namespace zedod::skill
