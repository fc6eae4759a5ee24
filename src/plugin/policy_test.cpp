/*
 * Checks the source policy and both name checks with tables of inputs and expected verdicts. Small
 * builders make the sources, so a row shows only the fields that matter to it. The source-aware
 * cases reuse names from the plain check, which shows where the source changes the answer and
 * where it does not.
 */
#include "plugin/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace zedod::plugin {
namespace {

// The builders fill MarketplaceSource by position: type, repo, url, path and last the ref, which
// the "ref ignored" row sets to dev. Reordering those members would silently change what each row
// tests.
MarketplaceSource GitHub(const char* repo) { return {"github", repo, "", "", ""}; }
MarketplaceSource Git(const char* url) { return {"git", "", url, "", ""}; }
MarketplaceSource Subdir(const char* url, const char* path) {
  return {"git-subdir", "", url, path, ""};
}

TEST(SourcePolicyTest, Table) {
  using List = std::vector<MarketplaceSource>;
  struct Case {
    const char* what;
    List allow, block;
    MarketplaceSource tested;
    bool allowed;
  };
  // A type without a comparison rule, such as url, matches no entry even when all fields are
  // equal. It is therefore refused as soon as an allow list exists and unaffected by a block list.
  // An empty repo does not match itself either, while an empty git-subdir path does.
  const Case cases[] = {
      {"blocked repo", {}, {GitHub("team/tools")}, GitHub("team/tools"), false},
      {"other repo", {}, {GitHub("team/tools")}, GitHub("team/other"), true},
      {"block wins", {GitHub("team/tools")}, {GitHub("team/tools")}, GitHub("team/tools"), false},
      {"allowed repo", {GitHub("team/tools")}, {}, GitHub("team/tools"), true},
      {"types differ", {GitHub("team/tools")}, {}, Git("https://github.com/team/tools.git"), false},
      {"no case folding", {GitHub("team/tools")}, {}, GitHub("Team/Tools"), false},
      {"ref ignored",
       {GitHub("team/tools")},
       {},
       MarketplaceSource{"github", "team/tools", "", "", "dev"},
       true},
      {"empty repo never matches", {GitHub("")}, {}, GitHub(""), false},
      {"subdir empty path", {Subdir("u", "")}, {}, Subdir("u", ""), true},
      {"subdir path differs", {Subdir("u", "")}, {}, Subdir("u", "p"), false},
      {"subdir same path", {Subdir("u", "p")}, {}, Subdir("u", "p"), true},
      {"directory",
       {MarketplaceSource{"directory", "", "", "/m", ""}},
       {},
       MarketplaceSource{"directory", "", "", "/m", ""},
       true},
      {"url with allow list",
       {MarketplaceSource{"url", "", "https://h/m.json", "", ""}},
       {},
       MarketplaceSource{"url", "", "https://h/m.json", "", ""},
       false},
      {"url never blocked",
       {},
       {MarketplaceSource{"url", "", "https://h/m.json", "", ""}},
       MarketplaceSource{"url", "", "https://h/m.json", "", ""},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSourceAllowedByPolicy(c.allow, c.block, c.tested), c.allowed) << c.what;
  }
}

TEST(OfficialNameTest, PlainCheck) {
  // The separator between the two words may be missing, repeated or any run of characters other
  // than letters and digits, and case is ignored. The last two names are refused for their
  // non-ASCII bytes alone, the second of them not even valid UTF-8.
  for (const char* name :
       {"ziruva-plugins-official", "Official_Ziruva", "ziruvaofficial", "team-ziruva-official",
        "ziruva marketplace", "zedod-plugins", "ZEDOD-Official", "official---velmora",
        "velmora-marketplace", "caf\xc3\xa9", "a\xff"}) {
    EXPECT_TRUE(IsBlockedOfficialName(name)) << name;
  }
  // ziruva-code-plugins passes because "code" stands between the words, and official needs a
  // product or maker name beside it. Two of these names are reserved, yet this check knows nothing
  // of that list.
  for (const char* name : {"my-ziruva-tools", "ziruva-code-plugins", "x-velmora-marketplace",
                           "agent-skills", "official", "", "fmt"}) {
    EXPECT_FALSE(IsBlockedOfficialName(name)) << name;
  }
  // A NUL byte is data like any other.
  EXPECT_TRUE(IsBlockedOfficialName(std::string_view("zedod\0plugins", 13)));
}

TEST(OfficialNameTest, SourceAware) {
  const MarketplaceSource official = GitHub("velmoras/plugins");
  const MarketplaceSource official2 = GitHub("velmora/skills");
  const MarketplaceSource lookalike = GitHub("someone/velmoras-plugins");
  // The url names an official organisation, but only a github source can prove one, so reserved
  // names are still refused from here.
  const MarketplaceSource git = Git("https://github.com/velmoras/plugins.git");
  struct Case {
    const char* name;
    const MarketplaceSource* source;
    bool blocked;
  };
  const Case cases[] = {
      {"velmora-plugins", &official, false},
      {"velmora-plugins", &official2, false},
      {"velmora-plugins", &lookalike, true},
      {"velmora-plugins", &git, true},
      {"velmora-plugins", nullptr, true},
      // Reserved names the pattern lets through belong to the official
      // organisations too.
      {"agent-skills", &official, false},
      {"agent-skills", &lookalike, true},
      {"agent-skills", nullptr, true},
      {"ziruva-code-marketplace", &git, true},
      {"life-sciences", &lookalike, true},
      {"knowledge-work-plugins", &official2, false},
      // Other refused names stay refused from any source.
      {"zedod-official", &official, true},
      // Other names pass from anywhere.
      {"my-tools", nullptr, false},
      {"Agent-Skills", &lookalike, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBlockedOfficialNameForSource(c.name, c.source), c.blocked)
        << c.name << " from " << (c.source ? c.source->repo + c.source->url : "nothing");
  }
}

}  // namespace
}  // namespace zedod::plugin
