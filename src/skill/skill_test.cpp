/*
 * Checks skill parsing, name lookup and the loaders from the outside, through returned skills and
 * log lines. The parsing tests hand whole texts to Parse and compare fields and body, including
 * inputs built to be costly or malformed. The folder tests write small trees, load them through a
 * DiskFileSystem and compare names in order, since both order and precedence are part of the
 * contract. FixedLoader supplies canned results, so that merging can be tested without files.
 */
#include "skill/skill.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "skill/builtin.h"
#include "skill/composite.h"
#include "skill/disk_fs_test.h"

namespace zedod::skill {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseTest, FrontmatterFields) {
  // Blank space before the opening "---" is accepted, quoted values lose their outer spaces, and
  // the unknown key is ignored instead of spoiling the rest. The body is trimmed at both ends too,
  // while its inner line break stays.
  Skill s = Parse(
      "\n  ---\nname: review\ndescription: '  Review a diff  '\nhidden: true\ncontext: Fork\n"
      "model: ' apex '\nallowed-tools:\n  - Read\n  - Grep\nunknown: [1, 2]\n---\n\n# Body\n"
      "text\n\n");
  EXPECT_EQ(s.name, "review");
  EXPECT_EQ(s.description, "Review a diff");
  EXPECT_TRUE(s.hidden);
  EXPECT_EQ(s.context, "fork");
  EXPECT_EQ(s.model, "apex");
  EXPECT_EQ(s.allowed_tools, (Strings{"Read", "Grep"}));
  EXPECT_EQ(s.content, "# Body\ntext");
  EXPECT_FALSE(s.hooks);
  EXPECT_TRUE(s.source.empty());
  EXPECT_TRUE(s.plugin_id.empty());
}

TEST(ParseTest, WhatCountsAsFrontmatter) {
  struct Case {
    const char* text;
    const char* want_name;
    const char* want_content;
  };
  // Where no frontmatter is recognised, the whole text comes back as content, delimiters included.
  // The delimiters match by their three dashes alone: " trailing" after the opening ones is
  // ignored, and "after" directly behind the closing ones begins the body. A closing "---" that
  // ends the text leaves an empty body.
  const Case cases[] = {
      {"no frontmatter\n---\nname: x", "", "no frontmatter\n---\nname: x"},
      {"---\nname: x\nnever closed", "", "---\nname: x\nnever closed"},
      {"---\n---\nbody", "", "---\n---\nbody"},  // empty frontmatter is not one
      {"---", "", "---"},
      {"--- trailing\nname: x\n---after\nbody", "x", "after\nbody"},
      {"---\r\nname: x\r\n---\r\nbody\r\n", "x", "body"},
      {"---\nname: x\n---", "x", ""},
  };
  for (const auto& c : cases) {
    Skill s = Parse(c.text);
    EXPECT_EQ(s.name, c.want_name) << c.text;
    EXPECT_EQ(s.content, c.want_content) << c.text;
  }
}

// A frontmatter that does not decode, or holds a value of the wrong type, is
// dropped whole; the body stays.
TEST(ParseTest, WrongTypesDropTheFrontmatter) {
  const char* bad[] = {
      "allowed-tools: Read, Grep",  // a text where a list belongs
      "allowed-tools: Read",
      "allowed-tools: [Read, [Grep]]",
      "hidden: yes",  // YAML 1.1 words are not booleans
      "hidden: on",
      "hidden: y",
      "hidden: 'true'",
      "hidden: 1",
      "name: [a, b]",
      "description: {a: b}",
      "context: [fork]",
      "model:\n  name: apex",
      "hooks: not a map",
      "name: a\nname: b",  // a repeated key
      "name: [unclosed",
      "\tname: tab-indented",
      "just a line of text",
      "- a\n- list",
  };
  for (const char* fm : bad) {
    // The tested line sits between a name and a description, so finding both empty shows that the
    // fields around a bad line go with it, whether they come before or after.
    Skill s = Parse(std::string("---\nname: kept?\n") + fm + "\ndescription: d\n---\nbody");
    EXPECT_EQ(s.name, "") << fm;
    EXPECT_EQ(s.description, "") << fm;
    EXPECT_EQ(s.content, "body") << fm;
  }
}

TEST(ParseTest, ScalarsReadAsText) {
  Skill s = Parse(
      "---\nname: 123\ndescription: yes\nhidden: False\nmodel: ~\n"
      "allowed-tools: [1, true, ~]\n---\nb");
  // Text fields take the scalar as written, so 123 and yes are not converted. A null (~) reads as
  // empty text, and inside a list it still fills its place as an empty element.
  EXPECT_EQ(s.name, "123");
  EXPECT_EQ(s.description, "yes");
  EXPECT_FALSE(s.hidden);
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.allowed_tools, (Strings{"1", "true", ""}));
  EXPECT_TRUE(Parse("---\nhidden: TRUE\n---\nb").hidden);
  // An explicit bool tag is accepted just like a plain word, whereas the quoted 'true' in the list
  // of wrong types is refused.
  EXPECT_TRUE(Parse("---\nhidden: !!bool true\n---\nb").hidden);
}

TEST(ParseTest, Hooks) {
  Skill s = Parse(
      "---\nname: h\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n"
      "        - type: command\n          command: echo hi\n          timeout: 30\n---\nb");
  ASSERT_TRUE(s.hooks);
  // Parsing both sides again compares values, so the key order and spacing of the dump do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(s.hooks->dump()),
            nlohmann::json::parse(
                R"({"PreToolUse":[{"hooks":[{"command":"echo hi","timeout":30,"type":"command"}],)"
                R"("matcher":"Bash"}]})"));
  // A hooks map of the wrong shape gives no hooks but keeps the other fields.
  Skill odd = Parse("---\nname: h\nhooks:\n  Stop: yes\n---\nb");
  // Here hooks is a map and only the value under Stop is off, so the name survives. With "hooks:
  // not a map", tested above, the field itself has the wrong type and everything is dropped.
  EXPECT_EQ(odd.name, "h");
  EXPECT_FALSE(odd.hooks);
}

TEST(ParseTest, HostileInput) {
  // Aliases that would expand to billions of nodes.
  std::string laughs = "---\nname: x\na: &a [1,1,1,1,1,1,1,1,1,1]\n";
  // Each letter is a list of ten aliases to the letter before it: a holds 10 values, b 100, and k,
  // the eleventh, 10^11, all from a few hundred bytes. CheckKeys in yaml.cpp counts an alias at
  // each use and stops after 100,000 nodes, so such a text is refused early.
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ",*" : "*") + prev;
    laughs += "]\n";
  }
  laughs += "hooks:\n  Stop:\n    - matcher: '*'\n      hooks: *k\n---\nbody";
  Skill s = Parse(laughs);
  EXPECT_FALSE(s.hooks);
  EXPECT_EQ(s.content, "body");

  // Nesting this deep must come back as an unreadable frontmatter and not exhaust the stack; the
  // body is still found.
  std::string deep = "---\nname: " + std::string(20000, '[') + "\n---\nbody";
  EXPECT_EQ(Parse(deep).name, "");
  EXPECT_EQ(Parse(deep).content, "body");

  // The length is spelled out because a plain literal would end at the NUL, leaving only "bo".
  const std::string body("bo\0dy\xfe", 6);
  const std::string binary = std::string("---\nname: a\xff") + '\0' + "b\n---\n" + body;
  Skill b = Parse(binary);
  // Bytes that are not valid UTF-8, and the NUL, must pass through the body unchanged.
  EXPECT_EQ(b.content, body);

  // A long but honest list stays well under the limit of 100,000 nodes and must be read in full.
  std::string wide = "---\nallowed-tools:\n";
  for (int i = 0; i < 10000; ++i) wide += "  - t\n";
  wide += "---\nb";
  EXPECT_EQ(Parse(wide).allowed_tools.size(), 10000u);
}

TEST(NormalizeContextTest, ForkInlineAndUnknown) {
  base::log::LineRecorder recorder;
  // The default logger is shared by the whole process, so it is put back below. The EXPECT checks
  // in between do not leave the test when they fail, so the restore still runs.
  auto old = base::log::SetDefault(recorder.logger());
  EXPECT_EQ(NormalizeContext(" Fork ", "a"), "fork");
  EXPECT_EQ(NormalizeContext("FORK", "a"), "fork");
  EXPECT_EQ(NormalizeContext("", "a"), "");
  EXPECT_EQ(NormalizeContext("Inline", "a"), "");
  EXPECT_EQ(NormalizeContext("isolated", "deploy"), "");
  base::log::SetDefault(old);
  // Exactly one line is expected: only "isolated" warns, while the empty value and "Inline" stay
  // silent.
  EXPECT_EQ(recorder.Lines(),
            (Strings{R"(level=WARN msg="skill: unknown context value, treating as inline")"
                     R"( skill=deploy context=isolated)"}));
}

TEST(MatchTest, ExactThenAfterLastColon) {
  std::vector<Skill> skills = {{.name = "review"}, {.name = "tools:review"}, {.name = "x"}};
  // The exact name wins although "review" comes first in the list.
  EXPECT_EQ(Match(skills, "tools:review")->name, "tools:review");
  EXPECT_EQ(Match(skills, "other:review")->name, "review");
  // The cut is at the last colon; cutting at the first would look for "y:review" and find nothing.
  EXPECT_EQ(Match(skills, "x:y:review")->name, "review");
  EXPECT_FALSE(Match(skills, "Review"));
  EXPECT_FALSE(Match(skills, "review:"));
  EXPECT_FALSE(Match({}, "x"));
  EXPECT_EQ(Names({}), "(none)");
  EXPECT_EQ(Names({{.name = "a"}, {.name = "b"}}), "a, b");
}

TEST(FileLoaderTest, FolderRules) {
  testing::TempTree tree;
  tree.Write("s/deploy/SKILL.md", "Deploy the app.\n");
  tree.Write("s/notes.md", "no description here");
  tree.Write("s/README.MD", "---\ndescription: read me\n---\nR");
  tree.Write("s/named.md", "---\nname: custom\ndescription: d\n---\nN");
  // The text under allowed-tools drops the whole frontmatter, description included, and a loose
  // file without a description is left out.
  tree.Write("s/scalar-tools.md", "---\ndescription: d\nallowed-tools: Read\n---\nS");
  tree.Write("s/empty-dir/other.md", "---\ndescription: d\n---\nnot SKILL.md");
  tree.Write("s/deep/inner/SKILL.md", "---\ndescription: d\n---\ntoo deep");
  tree.Write("s/notes.txt", "---\ndescription: d\n---\nnot markdown");
  tree.Write("s/a.b.md", "---\ndescription: dotted\n---\nD");
  auto fs = std::make_shared<testing::DiskFileSystem>();
  auto skills = FileLoader(fs, tree.Path("s")).LoadSkills().value();
  Strings names;
  for (const auto& s : skills) names.push_back(s.name);
  // Order follows the file and folder names, not the skill names: "custom" comes last because its
  // file is named.md. An upper-case .MD counts as Markdown, and only the last extension is cut,
  // giving "a.b". The deploy folder stays without a description, unlike notes.md.
  EXPECT_EQ(names, (Strings{"README", "a.b", "deploy", "custom"}));
  EXPECT_EQ(skills[2].content, "Deploy the app.");
  // A missing folder and a null file system both count as success with no skills.
  EXPECT_EQ(FileLoader(fs, tree.Path("missing")).LoadSkills().value().size(), 0u);
  EXPECT_EQ(FileLoader(nullptr, tree.Path("s")).LoadSkills().value().size(), 0u);
}

TEST(DefaultLoaderTest, PrecedenceAndBuiltins) {
  testing::TempTree project, home;
  project.Write(".ziruva/skills/review.md", "---\ndescription: project review\n---\nP");
  home.Write(".zedod/skills/review.md", "---\ndescription: personal review\n---\nH");
  home.Write(".ziruva/skills/loop/SKILL.md", "my own loop");
  project.Write(".agents/skills/lint.md", "---\ndescription: lint\n---\nL");
  project.Write(".zedod/skills/lint.md", "---\ndescription: first lint\n---\nL1");
  auto fs = std::make_shared<testing::DiskFileSystem>();

  auto skills = NewDefaultLoader(fs, project.root(), home.root())->LoadSkills().value();
  // A name keeps the place of its first finder: loop stands right after the project's skills
  // because the home folder supplies it, and the built-in loop no longer appears among the
  // built-ins.
  EXPECT_EQ(Names(skills),
            "lint, review, loop, help-zedod, product-config, product-customization, "
            "product-input, product-plugins, product-session, simplify");
  EXPECT_EQ(Match(skills, "review")->description, "project review");
  EXPECT_EQ(Match(skills, "lint")->description, "first lint");
  EXPECT_EQ(Match(skills, "loop")->content, "my own loop");

  // Without a home folder only the project and the built-ins count.
  auto no_home = NewDefaultLoader(fs, project.root(), "")->LoadSkills().value();
  // With an empty home path the lookup falls through to the built-in loop.
  EXPECT_NE(Match(no_home, "loop")->content, "my own loop");
  EXPECT_EQ(Match(no_home, "review")->description, "project review");
}

TEST(BuiltinLoaderTest, NamesHiddenFlagsAndPlainFrontmatter) {
  auto skills = BuiltinLoader().LoadSkills().value();
  // Adding, renaming or hiding a built-in means changing this table, and a new or changed name
  // also alters the list expected in DefaultLoaderTest.
  const std::map<std::string, bool> want = {
      {"help-zedod", false},
      {"loop", false},
      {"simplify", false},
      {"product-config", true},
      {"product-customization", true},
      {"product-input", true},
      {"product-plugins", true},
      {"product-session", true},
  };
  ASSERT_EQ(skills.size(), want.size());
  for (const Skill& s : skills) {
    // This must be a fatal check, since want.at below throws for a name the table lacks.
    ASSERT_TRUE(want.contains(s.name)) << s.name;
    EXPECT_EQ(s.hidden, want.at(s.name)) << s.name;
    EXPECT_FALSE(s.description.empty()) << s.name;
    EXPECT_FALSE(s.content.empty()) << s.name;
    EXPECT_TRUE(s.context.empty() && s.model.empty() && s.allowed_tools.empty() && !s.hooks)
        << s.name;
  }
}

// Hands out a copy of the same stored result at each call, be it skills or an error, so one
// instance can serve several loads.
class FixedLoader : public Loader {
 public:
  explicit FixedLoader(base::Result<std::vector<Skill>> r) : result_(std::move(r)) {}
  base::Result<std::vector<Skill>> LoadSkills() override { return result_; }

 private:
  base::Result<std::vector<Skill>> result_;
};

TEST(CompositeLoaderTest, FirstNameWinsFailuresSkippedListReplaceable) {
  auto a = std::make_shared<FixedLoader>(std::vector<Skill>{
      {.name = "x", .description = "a1"}, {.name = "y"}, {.name = "x", .description = "a2"}});
  auto failing = std::make_shared<FixedLoader>(base::Fail(base::Errorf("plugin broke")));
  auto b = std::make_shared<FixedLoader>(
      std::vector<Skill>{{.name = "z"}, {.name = "x", .description = "b"}});
  auto composite = NewCompositeLoader({a, failing, nullptr, b});
  auto skills = composite->LoadSkills().value();
  // The first loader gives x (a1) and y, and its own second x is dropped; the failing and null
  // loaders add nothing; b adds z, and its x comes too late.
  EXPECT_EQ(Names(skills), "x, y, z");
  EXPECT_EQ(skills[0].description, "a1");

  // The outer loader holds the composite itself and no snapshot of its skills, so replacing the
  // inner list shows through on the next load.
  auto outer = NewCompositeLoader({composite});
  composite->SetLoaders({b});
  EXPECT_EQ(Names(outer->LoadSkills().value()), "z, x");
  EXPECT_EQ(outer->LoadSkills().value()[1].description, "b");
}

}  // namespace
}  // namespace zedod::skill
