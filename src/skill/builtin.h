// The skills built into the program: Markdown files under src/skill/builtin/,
// embedded at build time and read like a skills folder (no description
// required). Safe on any thread.
#pragma once

#include <span>
#include <string_view>

#include "skill/skill.h"

namespace zedod::skill {

class BuiltinLoader : public Loader {
 public:
  base::Result<std::vector<Skill>> LoadSkills() override;
};

namespace internal {

// One embedded file of the "builtin" folder, in name order.
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};
std::span<const EmbeddedFile> BuiltinFiles();

}  // namespace internal
}  // namespace zedod::skill
