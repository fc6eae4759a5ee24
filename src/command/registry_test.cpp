/*
 * Checks how registered plugin entries are found again, and the built-in command names beside
 * them. Each registry test fills a local PluginRegistry, then compares lookups, candidate lists
 * and recorded rejections. Integer payloads tell apart entries that share a qualified name.
 */
#include "command/registry.h"

#include <gtest/gtest.h>

#include "command/command.h"
#include "prompt/prompt.h"

namespace zedod::command {
namespace {

std::vector<std::string> Names(const std::vector<PluginEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.qualified);
  return out;
}

using Strings = std::vector<std::string>;

TEST(RegistryTest, ReservedShortNameRejectedButQualifiedAndAliasWork) {
  PluginRegistry r;
  // Three kinds of name in one entry: the short name "help" and the alias "clear" are reserved,
  // the empty alias is skipped without a record, and "dochelp" is indexed. Rejections come in
  // order, the short name before the aliases.
  r.Register({.qualified = "docs:help", .aliases = {"dochelp", "", "clear"}, .payload = 7});
  EXPECT_EQ(r.Rejected(), (std::vector<RejectedAlias>{{"docs:help", "help", "reserved name"},
                                                      {"docs:help", "clear", "reserved name"}}));
  ASSERT_TRUE(r.Lookup("docs:help").match);
  EXPECT_EQ(std::any_cast<int>(r.Lookup("docs:help").match->payload), 7);
  EXPECT_EQ(r.Lookup("dochelp").match->qualified, "docs:help");
  EXPECT_FALSE(r.Lookup("help").match);
  EXPECT_TRUE(r.Lookup("help").disambig.empty());
  EXPECT_FALSE(r.Lookup("").match);
}

TEST(RegistryTest, AmbiguousShortNameListsCandidatesSorted) {
  // Both registration orders must give the same list, so the order comes from sorting and not from
  // insertion.
  for (bool reversed : {false, true}) {
    PluginRegistry r;
    PluginEntry a{.qualified = "zeta:deploy"}, b{.qualified = "alpha:deploy"};
    r.Register(reversed ? b : a);
    r.Register(reversed ? a : b);
    LookupResult got = r.Lookup("deploy");
    EXPECT_FALSE(got.match);
    EXPECT_EQ(Names(got.disambig), (Strings{"alpha:deploy", "zeta:deploy"}));
  }
}

TEST(RegistryTest, NameWithoutColonAndPrecedence) {
  PluginRegistry r;
  r.Register({.qualified = "help"});  // the qualified name is never refused
  r.Register({.qualified = "a:build", .aliases = {"b"}});
  r.Register({.qualified = "x:b"});
  // Nothing follows the colon, so there is no short name to index; the entry answers to "tools:"
  // and "t" only.
  r.Register({.qualified = "tools:", .aliases = {"t"}});
  EXPECT_TRUE(r.Rejected().empty());
  EXPECT_EQ(r.Lookup("help").match->qualified, "help");
  EXPECT_EQ(r.Lookup("b").match->qualified, "x:b");  // short names before aliases
  EXPECT_EQ(r.Lookup("t").match->qualified, "tools:");
  // Lookup compares whole strings: a trailing colon or a capital letter makes a different name.
  EXPECT_FALSE(r.Lookup("build:").match);
  EXPECT_FALSE(r.Lookup("B").match);
}

TEST(RegistryTest, ReRegisteringAndDedupe) {
  PluginRegistry r;
  r.Register({.qualified = "p:run", .payload = 1});
  r.Register({.qualified = "p:run", .payload = 2});
  // Register returns before it reaches the aliases when the qualified name is empty, so "ghost" is
  // not indexed.
  r.Register({.qualified = "", .aliases = {"ghost"}});
  EXPECT_EQ(std::any_cast<int>(r.Lookup("p:run").match->payload), 2);
  // The short-name list holds both copies; the candidates hold the first once.
  LookupResult got = r.Lookup("run");
  EXPECT_EQ(Names(got.disambig), Strings{"p:run"});
  // The qualified lookup gives the newest payload, 2, while the deduplicated candidates keep the
  // first one, 1.
  EXPECT_EQ(std::any_cast<int>(got.disambig[0].payload), 1);
  EXPECT_FALSE(r.Lookup("ghost").match);

  // Byte order puts "B" (0x42) before "a" (0x61), and the second "b" is dropped.
  EXPECT_EQ(Names(DedupeAndSort(
                {{.qualified = "b"}, {.qualified = "a"}, {.qualified = "b"}, {.qualified = "B"}})),
            (Strings{"B", "a", "b"}));
  EXPECT_EQ(BareName("a:b:c"), "c");
  EXPECT_EQ(BareName("abc"), "");
  EXPECT_EQ(BareName("abc:"), "");
}

TEST(RegistryTest, MissingOrEmptyRegistry) {
  EXPECT_FALSE(Lookup(nullptr, "x").match);
  EXPECT_TRUE(Lookup(nullptr, "x").disambig.empty());
  PluginRegistry empty;
  EXPECT_FALSE(Lookup(&empty, "x").match);
  EXPECT_TRUE(empty.Rejected().empty());
}

TEST(CommandTest, ReservedNamesAndBuiltins) {
  EXPECT_EQ(ReservedNames().size(), 27u);
  for (std::string_view n : {"agents", "help", "init", "remote-control", "team-tasks", "voice"}) {
    EXPECT_TRUE(IsReserved(n)) << n;
  }
  // Near misses: the match is exact, so case, a leading slash and a trailing space all count. The
  // empty name also fails as long as the reserved list has no unfilled slot.
  for (std::string_view n : {"Help", "/help", "", "compact", "help "}) {
    EXPECT_FALSE(IsReserved(n)) << n;
  }
  auto init = Find("init");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->description, "Analyze codebase and create/update AGENTS.md");
  EXPECT_EQ(init->prompt, prompt::Text(prompt::kInitCommand));
  EXPECT_FALSE(init->prompt.empty());
  EXPECT_FALSE(Find("/init"));
  EXPECT_FALSE(Find("Init"));
  EXPECT_EQ(BuiltinCommands().size(), 1u);
}

}  // namespace
}  // namespace zedod::command
