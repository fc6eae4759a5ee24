/*
 * Exercises the reader and writer of the local `sandbox` section against files in a temporary
 * project. The write tests start from a file with known content or from none, persist a partly
 * filled SandboxSettings and then look at the raw JSON or the exact bytes, which shows what was
 * kept as well as what was set. The read test covers absence, null and the kinds of decoding
 * failure.
 */
#include "config/sandbox_local.h"

#include <gtest/gtest.h>

#include "config/test_tree.h"

namespace zedod::config {
namespace {

using testing::TempTree;
using Strings = std::vector<std::string>;

std::string LocalPath(const TempTree& t) { return t.project() + "/.zedod/settings.local.json"; }

// Parses the file directly instead of calling ReadSandboxLocal, so a mistake in the reader cannot
// hide one in the writer. Unparsable text is reported and yields null rather than a bad
// dereference.
base::json::Json ReadLocal(const TempTree& t) {
  auto v = base::json::Parse(TempTree::Read(LocalPath(t)));
  EXPECT_TRUE(v.has_value());
  return v ? *v : base::json::Json();
}

TEST(SandboxLocalTest, WritesOnlyWhatIsSet) {
  TempTree t;
  TempTree::Write(LocalPath(t),
                  R"({"other":{"x":1},"sandbox":{"enabled":true,"excludedCommands":["git"],
                      "network":{"allowedDomains":["a.com"],"httpProxyPort":8080,
                                 "parentProxy":{"http":"h"}}}})");
  SandboxSettings s;
  // A present empty list, which must replace ["git"]; leaving the field absent would keep it.
  s.excluded_commands = Strings{};
  ASSERT_TRUE(PersistSandboxSettings(t.env(), t.project(), s));
  base::json::Json v = ReadLocal(t);
  EXPECT_EQ(v["sandbox"]["excludedCommands"], base::json::Json::array());
  EXPECT_EQ(v["sandbox"]["enabled"], true);
  EXPECT_EQ(v["sandbox"]["network"]["httpProxyPort"], 8080);
  EXPECT_EQ(v["other"]["x"], 1);

  // Ports of 0 and empty strings are never written; present lists replace.
  SandboxSettings n;
  n.network.emplace();
  n.network->denied_domains = Strings{"b.com"};
  // The fields are http, https and no_proxy in that order; only https is set, so the stored "h"
  // must survive.
  n.network->parent_proxy = SandboxParentProxySettings{"", "s", ""};
  // Present sub-objects with nothing set in them: no key for them may appear in the file.
  n.filesystem.emplace();
  n.ripgrep.emplace();
  // False is a value to be stored, unlike an absent boolean.
  n.allow_pty = false;
  ASSERT_TRUE(PersistSandboxSettings(t.env(), t.project(), n));
  v = ReadLocal(t);
  EXPECT_EQ(v["sandbox"]["network"]["httpProxyPort"], 8080);
  EXPECT_EQ(v["sandbox"]["network"]["allowedDomains"], base::json::Json::array({"a.com"}));
  EXPECT_EQ(v["sandbox"]["network"]["deniedDomains"], base::json::Json::array({"b.com"}));
  EXPECT_EQ(v["sandbox"]["network"]["parentProxy"]["http"], "h");
  EXPECT_EQ(v["sandbox"]["network"]["parentProxy"]["https"], "s");
  EXPECT_FALSE(v["sandbox"].contains("filesystem"));
  EXPECT_FALSE(v["sandbox"].contains("ripgrep"));
  EXPECT_EQ(v["sandbox"]["allowPty"], false);

  auto back = ReadSandboxLocal(t.env(), t.project());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->network->denied_domains, Strings{"b.com"});
  EXPECT_EQ((*back)->enabled, true);
}

TEST(SandboxLocalTest, EmptyPartsAreNotWritten) {
  TempTree t;
  SandboxSettings bare_network;
  bare_network.network.emplace();
  bare_network.network->parent_proxy.emplace();
  ASSERT_TRUE(PersistSandboxSettings(t.env(), t.project(), bare_network));
  // The emptiness travels upwards: `parentProxy` is empty, so `network` is, so `sandbox` is, and
  // only the root object remains.
  EXPECT_EQ(TempTree::Read(LocalPath(t)), "{}\n");

  SandboxSettings empty_list;
  empty_list.network.emplace();
  empty_list.network->allowed_domains = Strings{};
  ASSERT_TRUE(PersistSandboxSettings(t.env(), t.project(), empty_list));
  // An empty list counts as content, so the objects around it stay.
  EXPECT_EQ(TempTree::Read(LocalPath(t)),
            "{\n  \"sandbox\": {\n    \"network\": {\n      \"allowedDomains\": []\n    }\n  "
            "}\n}\n");
  EXPECT_TRUE(PersistSandboxSettings(t.env(), t.project(), std::nullopt));
}

TEST(SandboxLocalTest, Read) {
  TempTree t;
  auto missing = ReadSandboxLocal(t.env(), t.project());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The capitalised key must still be found, and the wrongly typed `permissions` must not matter
  // because it is not decoded.
  TempTree::Write(LocalPath(t), R"({"Sandbox":{"enabled":true},"permissions":"not examined"})");
  auto found = ReadSandboxLocal(t.env(), t.project());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->enabled, true);

  // One input for each place where decoding can fail: the JSON syntax, a field's type, and a root
  // that is not an object.
  for (const char* broken : {"{", R"({"sandbox":{"enabled":"yes"}})", "[1]"}) {
    TempTree::Write(LocalPath(t), broken);
    auto r = ReadSandboxLocal(t.env(), t.project());
    ASSERT_FALSE(r.has_value()) << broken;
    EXPECT_TRUE(r.error().What().starts_with("parse settings: ")) << r.error().What();
  }
  TempTree::Write(LocalPath(t), R"({"sandbox":null})");
  auto null_section = ReadSandboxLocal(t.env(), t.project());
  ASSERT_TRUE(null_section.has_value());
  EXPECT_FALSE(null_section->has_value());
}

}  // namespace
}  // namespace zedod::config
