#include "skill/builtin.h"

namespace zedod::skill {

base::Result<std::vector<Skill>> BuiltinLoader::LoadSkills() {
  std::vector<Skill> skills;
  for (const internal::EmbeddedFile& file : internal::BuiltinFiles()) {
    if (!file.name.ends_with(".md")) continue;
    Skill skill = Parse(file.content);
    if (skill.name.empty()) skill.name = file.name.substr(0, file.name.size() - 3);
    skills.push_back(std::move(skill));
  }
  return skills;
}

}  // namespace zedod::skill
