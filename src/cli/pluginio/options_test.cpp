/*
 * Checks where option values end up on disk and what comes back when they are loaded. Tests save
 * or delete through the public functions and compare the exact text of the credentials and
 * settings files, then often load the values again to see the merged result. Broken files are the
 * other theme: each must make its operation fail or be skipped, and must keep its text. All paths
 * lie in a temporary tree owned by the fixture.
 */
#include "cli/pluginio/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/test_tree.h"

namespace zedod::cli::pluginio {
namespace {

using config::testing::TempTree;
namespace fs = std::filesystem;

mode_t OptionsModeOf(const std::string& path) {
  // Zero-initialised, so a failed stat records its failure and returns mode 0 instead of garbage.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions.
  return st.st_mode & 0777;
}

class OptionsTest : public ::testing::Test {
 protected:
  std::string Dir() const { return t_.home() + "/.zedod/plugins"; }
  std::string Credentials() const { return Dir() + "/credentials.json"; }
  std::string UserSettings() const { return t_.home() + "/.zedod/settings.json"; }
  // Two secrets and one plain key. The key "extra" used below is left out on purpose, to cover
  // undeclared options.
  std::map<std::string, plugin::UserConfigField> Declared() const {
    return {{"api_key", {.type = "string", .sensitive = true}},
            {"token", {.type = "string", .sensitive = true}},
            {"region", {.type = "string"}}};
  }
  // The pluginConfigs of the user settings file, as the settings loader
  // would hand them over.
  std::map<std::string, config::PluginConfig> Configs() const {
    std::map<std::string, config::PluginConfig> out;
    auto doc = base::json::Parse(TempTree::Read(UserSettings()));
    // A settings file that does not parse or has no pluginConfigs counts as having no options.
    if (!doc || !doc->contains("pluginConfigs")) return out;
    for (const auto& [id, entry] : (*doc)["pluginConfigs"].items()) {
      for (const auto& [k, v] : entry["options"].items()) out[id].options[k] = v;
    }
    return out;
  }
  TempTree t_;
};

TEST_F(OptionsTest, SecretsGoToPrivateCredentialsAndMerge) {
  // An older file readable by others becomes private with the first save.
  TempTree::Write(Credentials(), R"({"pluginSecrets":{"other@m":{"k":"v"}}})");
  ::chmod(Credentials().c_str(), 0644);
  ASSERT_TRUE(SavePluginOptions(t_.env(), Dir(), "p@m",
                                {{"api_key", "s3<cr>t"}, {"token", "t1"}, {"region", "eu"}},
                                Declared()));
  EXPECT_EQ(OptionsModeOf(Credentials()), 0600u);
  EXPECT_EQ(TempTree::Read(Credentials()),
            "{\n  \"pluginSecrets\": {\n    \"other@m\": {\n      \"k\": \"v\"\n    },\n"
            "    \"p@m\": {\n      \"api_key\": \"s3\\u003ccr\\u003et\",\n"
            "      \"token\": \"t1\"\n    }\n  }\n}");
  EXPECT_EQ(TempTree::Read(UserSettings()),
            "{\n  \"pluginConfigs\": {\n    \"p@m\": {\n      \"options\": {\n"
            "        \"region\": \"eu\"\n      }\n    }\n  }\n}\n");

  // One secret alone keeps the other stored secrets; a plain value alone
  // leaves the secrets be; an undeclared key is plain.
  ASSERT_TRUE(SavePluginOptions(t_.env(), Dir(), "p@m", {{"token", "t2"}}, Declared()));
  ASSERT_TRUE(
      SavePluginOptions(t_.env(), Dir(), "p@m", {{"region", "us"}, {"extra", "1"}}, Declared()));
  auto loaded = LoadPluginOptions(Dir(), "p@m", Configs());
  EXPECT_FALSE(loaded.error);
  // The two later saves changed token and region and added extra, while api_key still has the
  // value from the first save. It takes both files to produce this map.
  EXPECT_EQ(
      loaded.values,
      (OptionValues{{"api_key", "s3<cr>t"}, {"extra", "1"}, {"region", "us"}, {"token", "t2"}}));
}

TEST_F(OptionsTest, ASecretSavedDropsItsPlainCopy) {
  // Starts with a secret that was once stored as plain text, plus an unrelated key "z" that must
  // survive the edit.
  TempTree::Write(UserSettings(),
                  R"({"pluginConfigs":{"p@m":{"options":{"api_key":"old","region":"eu"}}},"z":1})");
  ASSERT_TRUE(SavePluginOptions(t_.env(), Dir(), "p@m", {{"api_key", "new"}, {"region", "us"}},
                                Declared()));
  EXPECT_EQ(TempTree::Read(UserSettings()),
            "{\n  \"pluginConfigs\": {\n    \"p@m\": {\n      \"options\": {\n"
            "        \"region\": \"us\"\n      }\n    }\n  },\n  \"z\": 1\n}\n");
  // Secrets only: the settings file is not touched.
  const std::string before = TempTree::Read(UserSettings());
  // With no plain value in the call the settings are never opened for editing, so the text has to
  // be identical.
  ASSERT_TRUE(SavePluginOptions(t_.env(), Dir(), "p@m", {{"api_key", "newer"}}, Declared()));
  EXPECT_EQ(TempTree::Read(UserSettings()), before);
}

TEST_F(OptionsTest, ABrokenSettingsFileFailsThePlainSaveAndStays) {
  const std::string broken = "{\"pluginConfigs\": {";
  TempTree::Write(UserSettings(), broken);
  // Mixes a secret with a plain value, so the call gets past the credentials before it fails on
  // the settings.
  auto st =
      SavePluginOptions(t_.env(), Dir(), "p@m", {{"api_key", "k"}, {"region", "eu"}}, Declared());
  ASSERT_FALSE(st);
  // The error has to name the file, so that the user knows which one to repair.
  EXPECT_NE(st.error().What().find(UserSettings()), std::string::npos) << st.error().What();
  EXPECT_EQ(TempTree::Read(UserSettings()), broken);
  // The secrets went first and are kept.
  EXPECT_EQ(LoadPluginOptions(Dir(), "p@m", {}).values, (OptionValues{{"api_key", "k"}}));
}

TEST_F(OptionsTest, ABrokenCredentialsFileFailsAndStays) {
  // One case for each level: text that does not parse, a document that is not an object, a secret
  // that is a number, and pluginSecrets as a list.
  const std::string texts[] = {"{", "[]", R"({"pluginSecrets":{"p@m":{"k":1}}})",
                               R"({"pluginSecrets":[]})"};
  for (const std::string& text : texts) {
    TempTree::Write(Credentials(), text);
    auto st = SavePluginOptions(t_.env(), Dir(), "p@m", {{"api_key", "k"}}, Declared());
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().What().starts_with("load credentials: ")) << st.error().What();
    // Writing after a failed read would wipe whatever the user could still rescue from the file,
    // so the text must be unchanged.
    EXPECT_EQ(TempTree::Read(Credentials()), text);
    std::map<std::string, config::PluginConfig> configs;
    configs["p@m"].options["region"] = "eu";
    auto loaded = LoadPluginOptions(Dir(), "p@m", configs);
    ASSERT_TRUE(loaded.error) << text;
    EXPECT_TRUE(loaded.error->What().starts_with("load credentials: "));
    // The error comes together with the plain values and does not replace them.
    EXPECT_EQ(loaded.values, (OptionValues{{"region", "eu"}}));
  }
}

TEST_F(OptionsTest, LoadTurnsValuesIntoTextAndSecretsWin) {
  TempTree::Write(Credentials(), R"({"pluginSecrets":{"p@m":{"api_key":"secret"}}})");
  // The numbers are chosen for the two sets of rules: 1000000 inside the list takes the exponent
  // form, whereas 1e21 at the top level is written out in full. The keys of "obj" are given as b,
  // a to show that the output is sorted.
  auto parsed = base::json::Parse(
      R"({"int":3,"float":2.5,"yes":true,"no":false,"list":["a",1,1000000,2.5],"null":null,)"
      R"("obj":{"b":[true],"a":"x"},"big":1e21,"whole":4.0,"tiny":0.00001,"neg":-7,)"
      R"("api_key":"plain","text":"a b"})");
  ASSERT_TRUE(parsed);
  std::map<std::string, config::PluginConfig> configs;
  for (const auto& [k, v] : parsed->items()) configs["p@m"].options[k] = v;
  // Another plugin with the same key and a different value: "int" must still load as 3, not 9.
  configs["q@m"].options["int"] = 9;
  auto loaded = LoadPluginOptions(Dir(), "p@m", configs);
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.values, (OptionValues{{"int", "3"},
                                         {"float", "2.5"},
                                         {"yes", "true"},
                                         {"no", "false"},
                                         {"list", "[a 1 1e+06 2.5]"},
                                         {"null", "<nil>"},
                                         {"obj", "map[a:x b:[true]]"},
                                         {"big", "1000000000000000000000"},
                                         {"whole", "4"},
                                         {"tiny", "1e-05"},
                                         {"neg", "-7"},
                                         {"api_key", "secret"},
                                         {"text", "a b"}}));
}

TEST_F(OptionsTest, DeleteRemovesEverywhereAndLeavesBrokenFilesAlone) {
  // Nothing anywhere: credentials.json is made with an empty map, no
  // settings file is.
  DeletePluginOptions(t_.env(), Dir(), "p@m", t_.project());
  // The credentials are written back even when there was nothing to erase, which is how the file
  // comes to exist.
  EXPECT_EQ(TempTree::Read(Credentials()), "{\n  \"pluginSecrets\": {}\n}");
  EXPECT_FALSE(fs::exists(UserSettings()));
  EXPECT_FALSE(fs::exists(t_.project() + "/.zedod"));

  TempTree::Write(Credentials(), R"({"pluginSecrets":{"p@m":{"a":"1"},"q@m":{"b":"2"}}})");
  // Here p@m is the only plugin, so the whole pluginConfigs key is expected to go and only "k"
  // remains.
  TempTree::Write(UserSettings(), R"({"pluginConfigs":{"p@m":{"options":{"r":"x"}}},"k":1})");
  const std::string local = t_.project() + "/.zedod/settings.local.json";
  const std::string project = t_.project() + "/.zedod/settings.json";
  // An entry without options is still an entry and must be removed. Since q@m stays, so does
  // pluginConfigs in this file.
  TempTree::Write(local, R"({"pluginConfigs":{"p@m":{},"q@m":{}}})");
  TempTree::Write(project, "{broken");
  DeletePluginOptions(t_.env(), Dir(), "p@m", t_.project());
  EXPECT_EQ(TempTree::Read(Credentials()),
            "{\n  \"pluginSecrets\": {\n    \"q@m\": {\n      \"b\": \"2\"\n    }\n  }\n}");
  EXPECT_EQ(TempTree::Read(UserSettings()), "{\n  \"k\": 1\n}\n");
  EXPECT_EQ(TempTree::Read(local), "{\n  \"pluginConfigs\": {\n    \"q@m\": {}\n  }\n}\n");
  // The broken project file did not stop the loop: the local scope comes after it and was still
  // cleaned.
  EXPECT_EQ(TempTree::Read(project), "{broken");

  // A broken credentials file is left as it is.
  TempTree::Write(Credentials(), "{oops");
  // Returns nothing, so the unchanged file below is the only sign that the failed read ended the
  // edit before its write.
  DeletePluginOptions(t_.env(), Dir(), "q@m", t_.project());
  EXPECT_EQ(TempTree::Read(Credentials()), "{oops");
}

}  // namespace
}  // namespace zedod::cli::pluginio
