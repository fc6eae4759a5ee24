// The composite loader: several loaders merged with a fixed precedence (the
// first loader to give a name wins), and the standard set of skill folders.
//
// THREAD-SAFETY: LoadSkills and SetLoaders may run on different threads; the
// loader list is copied under the lock and the loaders are asked outside it,
// so a replacement takes effect for the next load.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "skill/skill.h"

namespace zedod::skill {

class CompositeLoader : public Loader {
 public:
  explicit CompositeLoader(std::vector<std::shared_ptr<Loader>> loaders);
  // Never fails: a loader that fails contributes nothing.
  base::Result<std::vector<Skill>> LoadSkills() override;
  // Replaces the list for every holder of this loader (plugin reloads).
  void SetLoaders(std::vector<std::shared_ptr<Loader>> loaders);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Loader>> loaders_;  // guarded by mu_
};

std::shared_ptr<CompositeLoader> NewCompositeLoader(std::vector<std::shared_ptr<Loader>> loaders);

// The project's .zedod/skills, .ziruva/skills and .agents/skills (when
// `project` is not empty), then (when `home` is not empty) the user's ~/.zedod/skills and
// ~/.ziruva/skills, then the built-in skills: a project skill overrides a personal one of the same
// name, and both override a built-in one. A project's skill files are read
// only inside the project, the user's only inside the home folder; `warn`
// hears of each file left out (see FileLoader).
std::shared_ptr<Loader> NewDefaultLoader(std::shared_ptr<env::FileSystem> fs,
                                         const std::string& project, const std::string& home,
                                         const SkillWarning& warn = {});

}  // namespace zedod::skill
