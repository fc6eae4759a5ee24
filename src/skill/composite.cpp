/*
 * Merges the skills of several loaders into one list in which each name occurs once.
 * NewDefaultLoader lines the loaders up and LoadSkills walks them from the front, so position
 * alone decides which of two equal names is kept.
 */
#include "skill/composite.h"

#include <set>

#include "base/path.h"
#include "skill/builtin.h"

namespace zedod::skill {

CompositeLoader::CompositeLoader(std::vector<std::shared_ptr<Loader>> loaders)
    : loaders_(std::move(loaders)) {}

std::shared_ptr<CompositeLoader> NewCompositeLoader(std::vector<std::shared_ptr<Loader>> loaders) {
  return std::make_shared<CompositeLoader>(std::move(loaders));
}

void CompositeLoader::SetLoaders(std::vector<std::shared_ptr<Loader>> loaders) {
  std::lock_guard lock(mu_);
  loaders_ = std::move(loaders);
}

base::Result<std::vector<Skill>> CompositeLoader::LoadSkills() {
  std::vector<std::shared_ptr<Loader>> loaders;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep these loaders alive through the load even if SetLoaders drops them
    // meanwhile.
    loaders = loaders_;
  }
  std::vector<Skill> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& loader : loaders) {
    if (!loader) continue;
    auto skills = loader->LoadSkills();
    if (!skills) continue;
    for (Skill& skill : *skills) {
      // The set copies the name before the skill is moved. A repeated name makes insert report
      // false, also within one loader.
      if (seen.insert(skill.name).second) out.push_back(std::move(skill));
    }
  }
  return out;
}

std::shared_ptr<Loader> NewDefaultLoader(std::shared_ptr<env::FileSystem> fs,
                                         const std::string& project, const std::string& home,
                                         const SkillWarning& warn) {
  std::vector<std::shared_ptr<Loader>> loaders;
  if (!project.empty()) {
    for (const char* dir : {".zedod/skills", ".ziruva/skills", ".agents/skills"}) {
      loaders.push_back(NewFileLoader(fs, base::path::Join(project, dir), project, warn));
    }
  }
  if (!home.empty()) {
    for (const char* dir : {".zedod/skills", ".ziruva/skills"}) {
      loaders.push_back(NewFileLoader(fs, base::path::Join(home, dir), home, warn));
    }
  }
  // Goes last so that skills from the folders win over built-in ones.
  loaders.push_back(std::make_shared<BuiltinLoader>());
  return NewCompositeLoader(std::move(loaders));
}

}  // namespace zedod::skill
