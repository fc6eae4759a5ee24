#include "skill/builtin.h"

namespace zedod::skill {
namespace {

// The embedded files never change, so they are parsed once per process
// (every turn of a run lists the skills).
std::vector<Skill> ParseBuiltins() {
  std::vector<Skill> skills;
  for (const internal::EmbeddedFile& file : internal::BuiltinFiles()) {
    if (!file.name.ends_with(".md")) continue;
    Skill skill = Parse(file.content);
    if (skill.name.empty()) skill.name = file.name.substr(0, file.name.size() - 3);
    skills.push_back(std::move(skill));
  }
  return skills;
}

}  // namespace

base::Result<std::vector<Skill>> BuiltinLoader::LoadSkills() {
  static const std::vector<Skill> parsed = ParseBuiltins();
  return parsed;
}

}  // namespace zedod::skill
