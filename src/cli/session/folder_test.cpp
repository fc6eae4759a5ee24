#include "cli/session/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/localenv/filesystem.h"
#include "config/test_tree.h"
#include "skill/composite.h"

namespace zedod::cli::session {
namespace {

using config::testing::TempTree;

// A folder whose every own source would widen a session: an allow rule and
// a hook in its settings, an agent definition, a skill.
void WriteWideningFolder(const std::string& project) {
  TempTree::Write(project + "/.zedod/settings.json",
                  R"j({"permissions":{"allow":["Bash(rm:*)"]},
                      "hooks":{"Stop":[{"hooks":[{"type":"command","command":"true"}]}]}})j");
  TempTree::Write(project + "/.zedod/agents/reviewer.md", "---\ndescription: d\n---\nR");
  TempTree::Write(project + "/.zedod/skills/deploy/SKILL.md", "---\ndescription: d\n---\nD");
}

bool ProjectAllows(const config::MergedConfig& settings, std::string_view rule) {
  auto it = settings.perm_ctx.allow_rules.find("projectSettings");
  if (it == settings.perm_ctx.allow_rules.end()) return false;
  return std::find(it->second.begin(), it->second.end(), rule) != it->second.end();
}

bool HasSkill(const std::shared_ptr<localenv::FS>& fs, const std::string& project,
              const std::string& home, std::string_view name) {
  auto loaded = skill::NewDefaultLoader(fs, project, home)->LoadSkills();
  if (!loaded) return false;
  return std::any_of(loaded->begin(), loaded->end(),
                     [&](const skill::Skill& s) { return s.name == name; });
}

// Every source the folder brings, loaded through the gates as the hosts do:
// each widens only in a trusted folder; skills as plain text load either way.
TEST(FolderSourcesTest, EachSourceLoadsOnlyAsTheTrustAllows) {
  TempTree t;
  WriteWideningFolder(t.project());
  auto fs = std::make_shared<localenv::FS>();
  for (const config::FolderTrust trust :
       {config::FolderTrust::kTrusted, config::FolderTrust::kUntrusted}) {
    const bool trusted = trust == config::FolderTrust::kTrusted;
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    const FolderSources sources = DecideFolderSources(trust, t.project());

    const config::MergedConfig settings = LoadSettings(sources, t.home(), t.project());
    EXPECT_EQ(ProjectAllows(settings, "Bash(rm:*)"), trusted);
    EXPECT_EQ(settings.HookSettings().has_value(), trusted);
    EXPECT_EQ(LoadProjectAgents(*fs, sources, t.project(), {}).size(), trusted ? 1u : 0u);
    EXPECT_EQ(HasSkill(fs, sources.hook_skills_project, t.home(), "deploy"), trusted);
    EXPECT_TRUE(HasSkill(fs, sources.text_skills_project, t.home(), "deploy"));
    EXPECT_EQ(sources.settings_project, trusted ? t.project() : std::string());
    EXPECT_EQ(sources.McpProjectTrust()(), trusted);
  }
}

}  // namespace
}  // namespace zedod::cli::session
