/*
 * Pins down how sandbox settings merge, how they pass to and from JSON, and which lists permission
 * rules produce. The merge tests give an earlier and a later value and check which fields the
 * later one overrides. The derivation tests first try single domain patterns, then whole rule sets
 * whose sources have different root folders, including rules that must leave no trace in the
 * result.
 */
#include "config/sandbox.h"

#include <gtest/gtest.h>

#include "config/sandbox_derive.h"

namespace zedod::config {
namespace {

using Strings = std::vector<std::string>;

// Falls back to default settings when decoding fails, so the test reports the error and goes on
// without dereferencing it.
SandboxSettings SandboxFrom(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value());
  auto s = SandboxSettingsFromJSON(*v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().What());
  return s ? *s : SandboxSettings{};
}

TEST(SandboxMergeTest, Rules) {
  EXPECT_FALSE(MergeSandboxSettings(std::nullopt, std::nullopt).has_value());
  // Three rules in one pair of inputs: a later boolean wins even when false, a later port of 0
  // does not override 8080, and a later `parentProxy` replaces the earlier one whole, so "http" is
  // lost.
  auto merged = MergeSandboxSettings(SandboxFrom(R"({"enabled":true,"network":{"httpProxyPort":8080,
                      "parentProxy":{"http":"h","https":"s"}}})"),
                                     SandboxFrom(R"({"enabled":false,"network":{"httpProxyPort":0,
                      "parentProxy":{"https":"only"}}})"));
  EXPECT_EQ(merged->enabled, false);
  EXPECT_EQ(merged->network->http_proxy_port, 8080);
  EXPECT_EQ(merged->network->parent_proxy->http, "");
  EXPECT_EQ(merged->network->parent_proxy->https, "only");

  auto kept = MergeSandboxSettings(SandboxFrom(R"({"enabled":true})"), SandboxFrom("{}"));
  EXPECT_EQ(kept->enabled, true);
  EXPECT_FALSE(kept->allow_pty.has_value());

  // A copy shares nothing with its input.
  std::optional<SandboxSettings> input =
      SandboxFrom(R"({"excludedCommands":["git"],"filesystem":{"allowWrite":["/a"]}})");
  // With nothing on the earlier side the result is a plain copy, the case in which shared lists
  // would show up in the changes below.
  auto copy = MergeSandboxSettings(std::nullopt, input);
  copy->excluded_commands->push_back("more");
  copy->filesystem->allow_write->push_back("/b");
  copy->enabled = true;
  EXPECT_EQ(input->excluded_commands, Strings{"git"});
  EXPECT_EQ(input->filesystem->allow_write, Strings{"/a"});
  EXPECT_FALSE(input->enabled.has_value());
}

TEST(SandboxMergeTest, ReadAndWriteKeepAbsentApartFromEmpty) {
  // Sets three states side by side: [] is a present list, while null and a missing key both read
  // as absent.
  SandboxSettings s = SandboxFrom(R"({"excludedCommands":[],"enabled":null,
      "network":{},"ripgrep":{"command":"rg","args":["-a"]}})");
  EXPECT_TRUE(s.excluded_commands.has_value());
  EXPECT_FALSE(s.enabled.has_value());
  EXPECT_FALSE(s.enabled_platforms.has_value());
  auto text = base::json::WriteRecord(s);
  ASSERT_TRUE(text.has_value());
  // Writing must keep the difference: the empty list and the empty `network` come back, the null
  // `enabled` does not.
  EXPECT_EQ(*text,
            R"({"excludedCommands":[],"network":{},"ripgrep":{"command":"rg","args":["-a"]}})");
}

// Surrounding blanks are ignored, but a port, scheme, path, underscore, non-ASCII letter or hyphen
// at a label's edge rules a pattern out. "*.b" fails for having one label after the wildcard,
// "*.1.2.3.4" for putting a wildcard before an address.
TEST(SandboxDeriveTest, DomainPatterns) {
  struct Case {
    const char* pattern;
    bool ok;
  } cases[] = {
      {"*.a.b", true},      {"a.b", true},         {"localhost", true}, {"10.0.0.1", true},
      {" a.b ", true},      {"*.b", false},        {"*", false},        {"a*b.c", false},
      {"a.b:443", false},   {"http://a.b", false}, {"a.b/x", false},    {"-a.b", false},
      {"a-.b", false},      {"a_b.c", false},      {"ä.b", false},      {"", false},
      {"*.1.2.3.4", false}, {"a..b", false},       {"a\\b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSupportedSandboxDomainPattern(c.pattern), c.ok) << c.pattern;
}

TEST(SandboxDeriveTest, RulesToLists) {
  permission::ToolPermissionContext ctx;
  // The project source mixes rules that count with rules that must not: "Edit" names no path, an
  // allowed "Read" grants no writing, and "*.com" is too broad a pattern.
  ctx.allow_rules["projectSettings"] = {
      "Edit(/build)",          "Edit(build)", "Edit", "Read(/x)", "WebFetch(domain:a.example.com)",
      "WebFetch(domain:*.com)"};
  ctx.allow_rules["userSettings"] = {"FileWrite(//etc/hosts)", "WebFetch(domain: b.org )"};
  // "/private" under this source's root and "~/private" both resolve to /home/u/private, so
  // `deny_read` must hold it once.
  ctx.deny_rules["userSettings"] = {"Read(/private)", "Read(~/private)", "MultiEdit(./lib)",
                                    "WebFetch(domain:evil.net)"};
  // Ask rules must not contribute: /home/u/asked appears in no list.
  ctx.ask_rules["userSettings"] = {"Edit(/asked)"};
  permission::SourceRoots roots = {{"userSettings", "/home/u"}, {"projectSettings", "/work/p"}};
  auto d = DeriveSandboxSettingsFromPermissions(&ctx, roots, "/home/u");
  ASSERT_TRUE(d.has_value());
  // The user's entry comes first although the project's rules were added first, so the order
  // follows the sources, not the insertion.
  EXPECT_EQ(d->network->allowed_domains, (Strings{"b.org", "a.example.com"}));
  EXPECT_EQ(d->network->denied_domains, Strings{"evil.net"});
  // "/build" is placed under the project root /work/p, "//etc/hosts" loses one slash and is
  // absolute, and the bare "build" stays as written.
  EXPECT_EQ(d->filesystem->allow_write, (Strings{"/etc/hosts", "/work/p/build", "build"}));
  EXPECT_EQ(d->filesystem->deny_read, Strings{"/home/u/private"});
  EXPECT_EQ(d->filesystem->deny_write, Strings{"/home/u/lib"});
  EXPECT_FALSE(d->enabled.has_value());

  permission::ToolPermissionContext only_bad;
  // Rules exist but none is usable, which must give an absent result rather than empty lists.
  only_bad.allow_rules["userSettings"] = {"WebFetch(domain:*.com)", "Edit"};
  EXPECT_FALSE(DeriveSandboxSettingsFromPermissions(&only_bad, roots, "/home/u").has_value());
  EXPECT_FALSE(DeriveSandboxSettingsFromPermissions(nullptr, roots, "").has_value());

  // Without roots or home: "/x" from the root folder, "./x" alone, "~/x" as written.
  permission::ToolPermissionContext bare;
  // The first path also checks that ".." is resolved: "/a/../b" becomes "/b".
  bare.allow_rules["flagSettings"] = {"Edit(/a/../b)", "Edit(./c)", "Edit(~/d)"};
  auto b = DeriveSandboxSettingsFromPermissions(&bare, {}, "");
  EXPECT_EQ(b->filesystem->allow_write, (Strings{"/b", "c", "~/d"}));
}

}  // namespace
}  // namespace zedod::config
