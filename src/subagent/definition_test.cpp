/*
 * These tests cover the path from definition text to finished records. Literal frontmatter goes
 * through the parser, real files in a temporary tree go through the folder loaders, and the
 * built-in definitions are checked field by field against the prompt library. The parser tests pin
 * down the line-based rules, many of which differ from YAML.
 */
#include "subagent/definition.h"

#include <gtest/gtest.h>

#include <thread>

#include "prompt/prompt.h"
#include "skill/disk_fs_test.h"
#include "subagent/builtin.h"

namespace zedod::subagent {
namespace {

using Strings = std::vector<std::string>;

// The comment line, the line without a colon and the unknown key must all be skipped without
// disturbing their neighbours. The quoted description shows that a second colon belongs to the
// value.
TEST(ParseAgentDefinitionTest, Fields) {
  AgentDefinition d = ParseAgentDefinition(
      "---\n# a comment\nname: reviewer\ndescription: \"Reviews: code\"\nmodel: 'apex'\n"
      "tools: Read, Grep\ndisallowedTools: [Write, \"Edit\"]\nreadOnly: true\nno colon here\n"
      "unknown: x\n---\n\nYou review code.\n");
  EXPECT_EQ(d.name, "reviewer");
  EXPECT_EQ(d.description, "Reviews: code");
  EXPECT_EQ(d.model, "apex");
  EXPECT_EQ(d.allowed_tools, (Strings{"Read", "Grep"}));
  EXPECT_EQ(d.disallowed_tools, (Strings{"Write", "Edit"}));
  EXPECT_TRUE(d.read_only);
  // The blank line after the frontmatter and the final newline are both trimmed from the body.
  EXPECT_EQ(d.system_prompt, "You review code.");
  EXPECT_TRUE(d.source.empty());
  EXPECT_FALSE(d.hidden);
  EXPECT_EQ(d.max_tokens, 0);
}

TEST(ParseAgentDefinitionTest, ValuesAndLists) {
  struct Case {
    const char* frontmatter;
    Strings tools;
  };
  // Tools stand in for both list keys, since disallowedTools goes through the same parser. In the
  // third case the blank line does not end the block and the bare "-" adds no item.
  const Case cases[] = {
      {"tools: Read, Grep", {"Read", "Grep"}},
      {"tools: [Read, \"Grep\"]", {"Read", "Grep"}},
      {"tools:\n  - Read\n\n  - 'Grep'\n  -\n", {"Read", "Grep"}},
      {"tools:\n- Read\n- Grep", {}},  // block items must be indented
      {"tools: []", {}},
      {"tools: [ ]", {}},
      {"tools: 'Read', \"Grep\"", {"Read'", "\"Grep"}},  // outer quotes go, inner stay
      {"tools: Read,,  ,Grep", {"Read", "Grep"}},
      {"tools:\n  - Read\nname: after", {"Read"}},
  };
  for (const auto& c : cases) {
    AgentDefinition d = ParseAgentDefinition(std::string("---\n") + c.frontmatter + "\n---\nP");
    EXPECT_EQ(d.allowed_tools, c.tools) << c.frontmatter;
  }
  // The line that ended the list must still be read as a key. Consuming one line too many would
  // lose the name.
  EXPECT_EQ(ParseAgentDefinition("---\ntools:\n  - Read\nname: after\n---\nP").name, "after");
  EXPECT_EQ(ParseAgentDefinition("---\nmodel: Inherit\n---\nP").model, "");
  EXPECT_EQ(ParseAgentDefinition("---\nmodel: INHERIT\n---\nP").model, "");
  EXPECT_FALSE(ParseAgentDefinition("---\nreadOnly: True\n---\nP").read_only);
  EXPECT_FALSE(ParseAgentDefinition("---\nreadOnly: \"yes\"\n---\nP").read_only);
  // Quotes are stripped before the comparison, so 'true' sets the flag, while "True" above fails
  // because case matters.
  EXPECT_TRUE(ParseAgentDefinition("---\nreadOnly: 'true'\n---\nP").read_only);
  EXPECT_EQ(ParseAgentDefinition("---\nname: a\nname: b\n---\nP").name, "b");
  EXPECT_EQ(ParseAgentDefinition("---\nName: a\n---\nP").name, "");
  // The closing "---" need not stand alone on its line; what follows it becomes the start of the
  // body.
  EXPECT_EQ(ParseAgentDefinition("---\nname: a\n---trailing\nP").system_prompt, "trailing\nP");
}

// A block that is never closed, one closed at once and one that begins after other text are not
// taken as frontmatter. The whole text becomes the prompt, and just the padding added around it is
// trimmed.
TEST(ParseAgentDefinitionTest, WithoutFrontmatter) {
  for (const char* text :
       {"---\nname: x\nno end", "---\n---\nbody", "plain prompt\n---\nname: x"}) {
    AgentDefinition d = ParseAgentDefinition(std::string("  ") + text + "\n\n");
    EXPECT_EQ(d.system_prompt, text);
    EXPECT_EQ(d.name, "");
  }
}

TEST(ParseAgentDefinitionTest, Hooks) {
  AgentDefinition d = ParseAgentDefinition(
      "---\nname: h\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n"
      "          command: ./check.sh\n---\nP");
  ASSERT_TRUE(d.hooks);
  // The decoded hooks keep the nesting of the YAML: event, entry, inner hook list, then the
  // command's fields.
  EXPECT_EQ((*d.hooks)["Stop"][0]["hooks"][0]["command"], "./check.sh");
  // A frontmatter that is not YAML as a whole gives no hooks but keeps its lines.
  AgentDefinition odd =
      ParseAgentDefinition("---\nname: h\ndescription: use: this\nhooks:\n  Stop: [\n---\nP");
  EXPECT_EQ(odd.description, "use: this");
  EXPECT_FALSE(odd.hooks);
}

// Both folders hold a reviewer.md without a name key, so the two take the same name from their
// file name and compete in the second half of the test.
TEST(LoadAgentDefinitionsTest, FoldersAndPrecedence) {
  testing::TempTree tree;
  tree.Write("a/reviewer.md", "---\ndescription: first\n---\nR1");
  tree.Write("a/named.md", "---\nname: custom\n---\nN");
  tree.Write("a/sub/deep.md", "---\nname: deep\n---\nD");
  tree.Write("a/notes.txt", "not markdown");
  tree.Write("b/reviewer.md", "---\ndescription: second\n---\nR2");
  tree.Write("b/other.md", "Just a prompt.");
  testing::DiskFileSystem fs;
  auto one = LoadAgentDefinitions(fs, tree.Path("a"));
  Strings names;
  for (const auto& d : one) names.push_back(d.name);
  // Sorted because the loader keeps the file system's listing order, which is not fixed. The text
  // file and the file in the subfolder must not appear.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"custom", "reviewer"}));

  auto both =
      LoadAgentDefinitionsFromDirs(fs, {tree.Path("a"), tree.Path("missing"), tree.Path("b")});
  // Folder a gives custom and reviewer, the missing folder gives nothing, and b adds other; its
  // reviewer is dropped as a repeat.
  ASSERT_EQ(both.size(), 3u);
  // Entries are looked up by name, since their order within a folder is not fixed.
  for (const auto& d : both) {
    if (d.name == "reviewer") {
      EXPECT_EQ(d.description, "first");
    }
    if (d.name == "other") {
      EXPECT_EQ(d.system_prompt, "Just a prompt.");
    }
  }
  EXPECT_TRUE(LoadAgentDefinitions(fs, tree.Path("missing")).empty());
}

TEST(BuiltinDefinitionTest, ExploreGeneralAndShadow) {
  AgentDefinition e = ExploreDefinition("/w", true, {"anthropic/ziruva-breeze-4.5"});
  EXPECT_EQ(e.name, "Explore");
  EXPECT_EQ(e.description, prompt::Text(prompt::kAgentExploreDescription));
  EXPECT_EQ(e.system_prompt,
            BuildSystemPrompt(prompt::Text(prompt::kAgentExploreSystem), "/w", true));
  EXPECT_NE(e.system_prompt.find("Working directory: /w"), std::string::npos);
  EXPECT_NE(e.system_prompt.find("Is directory a git repo: true"), std::string::npos);
  EXPECT_NE(e.system_prompt.find("Platform: darwin"), std::string::npos);
  // No opening "{{." may remain, which would show a placeholder in the template that the builder
  // does not know.
  EXPECT_EQ(e.system_prompt.find("{{."), std::string::npos);
  EXPECT_EQ(e.model_fallback_chain, Strings{"anthropic/ziruva-breeze-4.5"});
  EXPECT_EQ(e.max_tokens, 16384);
  EXPECT_EQ(e.thinking_effort, "off");
  EXPECT_EQ(e.disallowed_tools, (Strings{"Agent", "Edit", "Write"}));
  EXPECT_TRUE(e.read_only);
  EXPECT_EQ(e.source, "builtin");
  EXPECT_FALSE(e.hidden);
  // These fields must stay unset: a value here would, for example, restrict the child's tools or
  // request a permission mode.
  EXPECT_TRUE(e.model.empty() && e.allowed_tools.empty() && e.permission_mode.empty() && !e.hooks &&
              e.plugin_id.empty());

  AgentDefinition g = GeneralDefinition("/w", false, {});
  EXPECT_EQ(g.name, "general-purpose");
  EXPECT_EQ(g.description, prompt::Text(prompt::kAgentGeneralDescription));
  EXPECT_NE(g.system_prompt.find("Is directory a git repo: false"), std::string::npos);
  EXPECT_EQ(g.max_tokens, 32768);
  // Empty means the parent's effort, in contrast to Explore's explicit "off".
  EXPECT_EQ(g.thinking_effort, "");
  EXPECT_EQ(g.disallowed_tools, Strings{"Agent"});
  EXPECT_FALSE(g.read_only);
  EXPECT_EQ(g.source, "builtin");

  AgentDefinition s = ExploreShadowDefinition("/w", true, "deepseek/deepseek-v4-pro");
  // The expected record is a plain Explore with three fields changed, and whole records are
  // compared, so a difference in some other field fails too.
  AgentDefinition want = ExploreDefinition("/w", true, {"deepseek/deepseek-v4-pro"});
  want.name = "Explore-shadow";
  want.description = "";
  want.hidden = true;
  EXPECT_EQ(s, want);
}

TEST(BuiltinDefinitionTest, PlaceholdersArePlainText) {
  // A repeated placeholder is replaced each time, while the spaced form and the unknown name stay
  // as they are.
  EXPECT_EQ(BuildSystemPrompt("{{.WorkingDir}}|{{.IsGitRepo}}|{{.Platform}}|{{.WorkingDir}}|"
                              "{{ .Platform }}|{{.Other}}",
                              "/p", false),
            "/p|false|darwin|/p|{{ .Platform }}|{{.Other}}");
  // A folder whose name looks like a placeholder is inserted as it is.
  EXPECT_EQ(BuildSystemPrompt("dir={{.WorkingDir}} os={{.Platform}}", "/x/{{.Platform}}", true),
            "dir=/x/{{.Platform}} os=darwin");
}

}  // namespace
}  // namespace zedod::subagent
