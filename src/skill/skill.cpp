/*
 * Reads skills from a folder and finds them by name. LoadSkills lists the folder, reads each
 * candidate file and passes its text to Parse, which fills a Skill from the frontmatter and body;
 * names missing there come from the file or folder. Files that cannot be read are left out and
 * reported through Warn.
 */
#include "skill/skill.h"

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "skill/yaml.h"

namespace zedod::skill {

Skill Parse(std::string_view content) {
  SplitMarkdown split = SplitFrontmatter(content);
  Skill skill{.content = std::move(split.body)};
  if (!split.frontmatter) return skill;
  auto doc = internal::LoadYaml(*split.frontmatter);
  if (!doc) return skill;
  if (!doc->IsNull() && !doc->IsMap()) return skill;  // a bare text or list is the wrong type
  const YAML::Node& map = *doc;
  // A null document, such as a frontmatter holding only comments, has no keys to look up, so every
  // field gets an empty node and the readers below need no special case.
  auto field = [&](const char* key) { return map.IsMap() ? map[key] : YAML::Node(); };
  auto name = internal::ReadString(field("name"));
  auto description = internal::ReadString(field("description"));
  auto hidden = internal::ReadBool(field("hidden"));
  auto context = internal::ReadString(field("context"));
  auto model = internal::ReadString(field("model"));
  auto tools = internal::ReadStringList(field("allowed-tools"));
  YAML::Node hooks_node = field("hooks");
  bool hooks_ok = !hooks_node.IsDefined() || hooks_node.IsNull() || hooks_node.IsMap();
  // All or nothing: one field of the wrong type leaves the skill with its body only, so even a
  // valid name is dropped.
  if (!name || !description || !hidden || !context || !model || !tools || !hooks_ok) {
    return skill;
  }
  skill.name = std::move(*name);
  skill.description = std::string(base::TrimSpace(*description));
  skill.hidden = *hidden;
  // The name must be set before this call, because the warning about an unknown context quotes it.
  skill.context = NormalizeContext(*context, skill.name);
  skill.model = std::string(base::TrimSpace(*model));
  skill.allowed_tools = std::move(*tools);
  // A hooks mapping that is malformed inside gives nullopt here and the other fields stay, unlike
  // a hooks value that is no mapping at all.
  skill.hooks = internal::DecodeFrontmatterHooks(map);
  return skill;
}

std::string NormalizeContext(std::string_view raw, std::string_view skill_name) {
  std::string value = base::ToLowerASCII(base::TrimSpace(raw));
  if (value == kContextFork) return std::string(kContextFork);
  if (!value.empty() && value != "inline") {
    base::log::Warn("skill: unknown context value, treating as inline",
                    {{"skill", skill_name}, {"context", raw}});
  }
  return "";
}

FileLoader::FileLoader(std::shared_ptr<env::FileSystem> fs, std::string dir, std::string root,
                       SkillWarning warn)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      root_(root.empty() ? dir_ : std::move(root)),
      warn_(std::move(warn)) {}

std::shared_ptr<FileLoader> NewFileLoader(std::shared_ptr<env::FileSystem> fs, std::string dir,
                                          std::string root, SkillWarning warn) {
  return std::make_shared<FileLoader>(std::move(fs), std::move(dir), std::move(root),
                                      std::move(warn));
}

void FileLoader::Warn(const std::string& text) {
  {
    std::lock_guard lock(warned_mu_);
    // Repeated loads meet the same bad file again, so each distinct text is reported once per
    // loader. The lock ends before the callback runs, so warn_ is not called with it held.
    if (!warned_.insert(text).second) return;
  }
  base::log::Warn("skill: file skipped", {{"err", text}});
  if (warn_) warn_(text);
}

base::Result<std::vector<Skill>> FileLoader::LoadSkills() {
  std::vector<Skill> skills;
  if (!fs_) return skills;
  auto entries = fs_->ReadDir(dir_);
  // A folder that cannot be listed, for example because it does not exist, counts as having no
  // skills and is not an error.
  if (!entries) return skills;
  for (const env::DirEntry& entry : *entries) {
    const std::string path = base::path::Join(dir_, entry.name);
    auto info = fs_->Stat(path);
    if (!info) continue;
    std::string file;
    std::string default_name;
    bool loose = false;
    if (info->is_dir) {
      file = base::path::Join(path, "SKILL.md");
      default_name = entry.name;
    } else {
      if (!base::ToLowerASCII(entry.name).ends_with(".md")) continue;
      file = path;
      // The suffix test ignores case but the name keeps its own: "Notes.MD" gives "Notes".
      default_name = entry.name.substr(0, entry.name.size() - 3);
      loose = true;
    }
    auto text = env::ReadFolderFile(*fs_, file, root_, env::kMaxDefinitionFileBytes);
    if (!text) {
      Warn(text.error().What());
      continue;
    }
    // The read succeeded but brought no text; the entry is passed over without a warning.
    if (!*text) continue;
    Skill skill = Parse(**text);
    // A plain notes.md without a description is not taken for a skill, while a SKILL.md in its own
    // folder needs none.
    if (loose && skill.description.empty()) continue;
    if (skill.name.empty()) skill.name = default_name;
    skills.push_back(std::move(skill));
  }
  return skills;
}

std::optional<Skill> Match(const std::vector<Skill>& skills, std::string_view name) {
  for (const Skill& s : skills) {
    if (s.name == name) return s;
  }
  // Tried only after the full name fails, so an exact match wins. "a:b:c" is cut at the last colon
  // and looks for "c".
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    std::string_view bare = name.substr(colon + 1);
    for (const Skill& s : skills) {
      if (s.name == bare) return s;
    }
  }
  return std::nullopt;
}

std::string Names(const std::vector<Skill>& skills) {
  if (skills.empty()) return "(none)";
  std::string out;
  for (const Skill& s : skills) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

}  // namespace zedod::skill
