/*
 * Runs plugin integration against real files in a temporary tree and checks what a session would
 * receive. The main case registers a local marketplace, installs two plugins, merges three
 * settings files, integrates, and flattens the result into one text that is compared as a whole.
 * Other cases integrate bare folders, merge two results, try files that lie outside a plugin, and
 * feed tables of small inputs to the parsing helpers. Two cases replace the process-wide default
 * logger while integration runs and put the old one back before checking what was recorded.
 */
#include "cli/pluginio/integration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "cli/pluginio/git_fixture_test.h"
#include "cli/pluginio/install.h"
#include "cli/pluginio/options.h"
#include "cli/pluginio/registry.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;
using testing::WriteFiles;

// Declares one plain and one sensitive option, so a single plugin shows both where a secret is
// filled in and where its placeholder must stay. The second piece closes the token, userConfig and
// the manifest itself.
constexpr std::string_view kFmtManifest =
    R"({"name":"fmt","version":"1.0.0","userConfig":{"region":{"type":"string"},)"
    R"("token":{"type":"string","sensitive":true}}})";

// The files of the plugin "fmt": one of each component, every text using the
// plugin variables and both options.
std::map<std::string, std::string> FmtFiles() {
  // Several entries are irregular on purpose. plain.md gives its aliases as a bare word instead of
  // a list, review.md sets two keys that plugins may not set, hooks.json uses an event that is
  // accepted but never fires, and the server's env sets a folder variable that integration would
  // otherwise supply. Changing any of these texts means changing the golden listing as well.
  return {
      {".zedod-plugin/plugin.json", std::string(kFmtManifest)},
      {"commands/check.md",
       "---\ndescription:  Check formatting \naliases: [\" /chk\", \"\", \"c2\"]\n---\n"
       "Run ${ZEDOD_PLUGIN_ROOT}/bin/check\n"},
      {"commands/plain.md", "---\naliases: chk\n---\n  Just text ${user_config.token}  \n"},
      {"agents/review.md",
       "---\ndescription: Reviews\npermissionMode: acceptEdits\nhooks:\n  PreToolUse:\n"
       "    - matcher: Bash\n"
       "---\nReview in ${user_config.region} with ${user_config.token}\n"},
      {"skills/lint/SKILL.md",
       "---\nname: lint\ndescription: Lints\n---\nIn ${ZEDOD_SKILL_DIR} for ${user_config.region}"
       " with ${user_config.token} at ${ZEDOD_PLUGIN_DATA}"},
      {"hooks/hooks.json",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command",)"
       R"("command":"${ZEDOD_PLUGIN_ROOT}/h.sh ${user_config.token}"}]}],)"
       R"("FileChanged":[{"hooks":[{"type":"command","command":"x"}]}]}})"},
      {".mcp.json",
       R"({"mcpServers":{"db":{"command":"${ZEDOD_PLUGIN_ROOT}/db",)"
       R"("args":["--data","${ZEDOD_PLUGIN_DATA}","${user_config.token}"],)"
       R"("env":{"ZEDOD_PLUGIN_ROOT":"/override","K":"${user_config.region}"}}}})"},
  };
}

// The comma depends on the text gathered so far, not on the position, so empty items at the front
// leave no trace: {"", "a"} gives "a", while {"a", ""} gives "a,".
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A listing of everything an integration holds, with `root` written as
// "<root>", sorted where the order is not fixed.
std::string Listing(const Integration& in, const std::string& root) {
  // Lines are grouped by kind in a fixed order: plugins, disabled plugins, skills, agents,
  // commands, hooks, servers, errors. Only the commands are sorted; the others keep the order of
  // the integration, so the golden text also pins down the order in which errors were found.
  std::vector<std::string> lines;
  for (const auto& p : in.plugins) lines.push_back("plugin " + p.source + " " + p.manifest.name);
  for (const auto& p : in.disabled_plugins) {
    lines.push_back("disabled " + p.source + " " + p.manifest.name + " v" + p.manifest.version);
  }
  for (const auto& loader : in.skill_loaders) {
    auto skills = loader->LoadSkills();
    // A loader that fails adds no line, so its failure shows up in the comparison as missing skill
    // lines.
    if (!skills) continue;
    for (const auto& s : *skills) {
      lines.push_back("skill " + s.name + " [" + s.source + "/" + s.plugin_id + "] " + s.content);
    }
  }
  for (const auto& a : in.agent_defs) {
    lines.push_back("agent " + a.name + " hooks=" + (a.hooks ? "yes" : "none") +
                    " mode=" + a.permission_mode + " prompt=" + a.system_prompt);
  }
  std::vector<std::string> commands;  // in listing order, which the file system decides
  for (const auto& c : in.commands) {
    commands.push_back("command " + c.name + " desc=" + c.description + " aliases=" +
                    (c.aliases ? Joined(*c.aliases) : "none") + " content=" + c.content +
                    " plugin=" + c.plugin_name);
  }
  std::ranges::sort(commands);
  lines.insert(lines.end(), commands.begin(), commands.end());
  if (in.plugin_hooks) {
    for (const auto& [event, groups] : *in.plugin_hooks) {
      for (const auto& g : groups) {
        for (const auto& h : g.hooks) {
          std::string config;
          for (const auto& [k, v] : h.plugin_user_config) config += k + "=" + v + ";";
          lines.push_back("hook " + event + " matcher=" + g.matcher + " cmd=" + h.command +
                          " source=" + h.source + " id=" + h.plugin_id + " name=" +
                          h.plugin_name + " path=" + h.plugin_path + " data=" +
                          h.plugin_data_path + " config=" + config);
        }
      }
    }
  }
  for (const auto& [key, e] : in.mcp_servers) {
    std::string env;
    for (const auto& [k, v] : e.env) env += k + "=" + v + ";";
    lines.push_back("mcp " + key + " cmd=" + e.command + " args=" + Joined(e.args) + " env=" + env +
                    " scope=" + e.scope + " source=" + e.plugin_source);
  }
  for (const auto& e : in.errors) lines.push_back("error " + e.Error());
  std::string out;
  for (std::string& line : lines) {
    // The search starts again from the front after each replacement. It ends because the marker
    // does not contain the root path; an empty root would match at position 0 for ever.
    for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<root>");
    out += line + "\n";
  }
  return out;
}

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Places the plugins folder under the temporary home, the same home that t_.env() serves, so
    // that what Install writes here is what LoadAndIntegrate later reads.
    store_ = PluginStore{
        .dir = t_.home() + "/.zedod/plugins", .env = t_.env(), .work_dir = t_.project()};
  }
  // A local marketplace "tools" holding the given plugin folders.
  void AddMarketplace(const std::map<std::string, std::map<std::string, std::string>>& plugins) {
    const std::string folder = t_.root() + "/mkt";
    std::string entries;
    for (const auto& [name, files] : plugins) {
      WriteFiles(folder + "/p/" + name, files);
      // Each entry comes out as {"name":"fmt","source":"./p/fmt"}, with a comma before all but the
      // first. The source is relative to the marketplace folder, which is why the files were
      // written under p/.
      entries += std::string(entries.empty() ? "" : ",") + R"({"name":")" + name +
                 R"(","source":"./p/)" + name + "\"}";
    }
    TempTree::Write(folder + "/.zedod-plugin/marketplace.json",
                    R"({"name":"tools","plugins":[)" + entries + "]}");
    // A failed assertion here returns only from this helper; the calling test carries on and fails
    // later at Install.
    ASSERT_TRUE(SaveKnownMarketplaces(
        store_.dir, {{"tools", {.source = {.source = "directory", .path = folder},
                                .install_location = folder}}}));
  }
  // The merged settings of the user, project and local files.
  config::Settings Merged() {
    // The files are listed from the weakest to the strongest, because a later file overrides an
    // earlier one in the merge: the local file can turn off what the user file turned on. A file
    // that does not exist is passed over.
    std::vector<config::Settings> files;
    for (const std::string& path : {t_.home() + "/.zedod/settings.json",
                                   t_.project() + "/.zedod/settings.json",
                                   t_.project() + "/.zedod/settings.local.json"}) {
      if (!fs::exists(path)) continue;
      auto parsed = config::Parse(TempTree::Read(path));
      EXPECT_TRUE(parsed) << path;
      if (parsed) files.push_back(std::move(*parsed));
    }
    // The pointers are taken only after the list is complete, since adding to the vector may move
    // its elements and leave earlier pointers dangling.
    std::vector<const config::Settings*> ptrs;
    for (const auto& f : files) ptrs.push_back(&f);
    return config::Merge(ptrs);
  }

  TempTree t_;
  PluginStore store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(IntegrationTest, InstalledPluginsMatchTheGoldenListing) {
  AddMarketplace({{"fmt", FmtFiles()},
                  {"lint", {{".zedod-plugin/plugin.json", R"({"name":"lint","version":"2.0.0"})"},
                            {"commands/go.md", "go"}}}});
  // The two installs use different scopes: the user scope takes an empty project path, the project
  // scope names the project that LoadAndIntegrate is later called for.
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "user", ""));
  ASSERT_TRUE(Install(ctx_, store_, "lint@tools", "project", t_.project()));
  // Enabled in the user file, turned off for this project in its local file.
  TempTree::Write(t_.home() + "/.zedod/settings.json",
                  R"({"enabledPlugins":{"fmt@tools":true,"lint@tools":true}})");
  // This file says nothing about plugins, so it also checks that a middle layer without
  // enabledPlugins leaves the user's choices in place.
  TempTree::Write(t_.project() + "/.zedod/settings.json", R"({"model":"m"})");
  TempTree::Write(t_.project() + "/.zedod/settings.local.json",
                  R"({"enabledPlugins":{"lint@tools":false}})");
  // Both values go through the option store, and the schema passed along marks the token as
  // sensitive. The expected listing then has "eu" in every kind of text that takes options, but
  // "s3cret" only in hooks and servers.
  ASSERT_TRUE(SavePluginOptions(t_.env(), store_.dir, "fmt@tools",
                                {{"region", "eu"}, {"token", "s3cret"}},
                                {{"region", {.type = "string"}},
                                 {"token", {.type = "string", .sensitive = true}}}));
  const config::Settings settings = Merged();

  // The recorder is a local object, so the old logger is put back straight after the call, before
  // an assertion could leave the test with the recorder still installed.
  base::log::LineRecorder rec;
  base::log::Logger old = base::log::SetDefault(rec.logger());
  const Integration in = LoadAndIntegrate(&settings, t_.project(), t_.env());
  base::log::SetDefault(old);

  // The expected paths use the "<root>" marker that Listing puts in. The cache path is built from
  // marketplace, plugin and version, while the data folder comes from the full id, with
  // "fmt@tools" written as "fmt--tools".
  const std::string fmt = "<root>/home/.zedod/plugins/cache/tools/fmt/1.0.0";
  const std::string data = "<root>/home/.zedod/plugins/data/fmt--tools";
  // The secret fills hook and server texts only; the model-visible skill,
  // agent prompt and command texts keep its placeholder.
  const std::string want =
      "plugin fmt@tools fmt\n"
      "disabled lint@tools lint v2.0.0\n"
      "skill fmt:lint [plugin/fmt] In " + fmt + "/skills for eu with ${user_config.token} at " +
      data + "\n"
      "agent fmt:review hooks=none mode= prompt=Review in eu with ${user_config.token}\n"
      "command fmt:check desc=Check formatting aliases=chk,c2 content=Run "
      "${ZEDOD_PLUGIN_ROOT}/bin/check plugin=fmt\n"
      "command fmt:plain desc= aliases=none content=Just text ${user_config.token} plugin=fmt\n"
      "hook FileChanged matcher= cmd=x source=plugin id=fmt@tools name=fmt path=" + fmt +
      " data=" + data + " config=region=eu;token=s3cret;\n"
      "hook PreToolUse matcher=Bash cmd=" + fmt + "/h.sh s3cret source=plugin id=fmt@tools "
      "name=fmt path=" + fmt + " data=" + data + " config=region=eu;token=s3cret;\n"
      "mcp plugin:fmt:db cmd=" + fmt + "/db args=--data," + data + ",s3cret env=K=eu;"
      "ZEDOD_PLUGIN_DATA=" + data + ";ZEDOD_PLUGIN_ROOT=/override;ZIRUVA_PLUGIN_DATA=" + data +
      ";ZIRUVA_PLUGIN_ROOT=" + fmt + "; scope=plugin source=fmt@tools\n"
      "error plugin fmt: component-load-failed: agent " + fmt +
      "/agents/review.md: blocked fields ignored: permissionMode, hooks (plugins cannot set "
      "these)\n"
      "error plugin fmt@tools: unsupported-manifest-field: hook event \"FileChanged\" is accepted "
      "but never fires in this version of Zedod; handlers will not run\n";
  // Some expectations are easy to misread. Command texts keep even ${ZEDOD_PLUGIN_ROOT}, because
  // loading a command fills in nothing. The server's own env wins for ZEDOD_PLUGIN_ROOT, giving
  // "/override", while ZIRUVA_PLUGIN_ROOT still holds the real folder. The blocked agent fields
  // are dropped and reported, yet the agent itself is kept.
  EXPECT_EQ(Listing(in, t_.root()), want);

  // Each error once in the log at warning level.
  int warned = 0;
  for (const auto& line : rec.Lines()) {
    if (line.find("level=WARN msg=\"plugin error\"") != std::string::npos) ++warned;
  }
  // Two is the number of error lines in the golden text: the blocked agent fields and the event
  // that never fires.
  EXPECT_EQ(warned, 2);

  // The commands answer by qualified name, short name and alias.
  const command::PluginRegistry registry = BuildCommandRegistry(in);
  // "chk" was written as " /chk" in the frontmatter, so finding it also shows that the trimmed
  // alias without its slash reaches the registry.
  for (const char* name : {"fmt:check", "check", "chk", "c2"}) {
    auto found = registry.Lookup(name);
    ASSERT_TRUE(found.match) << name;
    // The cast throws if the payload is of another type, so it also checks that the registry
    // carries PluginCommand by value.
    EXPECT_EQ(std::any_cast<PluginCommand>(found.match->payload).name, "fmt:check");
  }

  // Skill edits show without integrating again.
  TempTree::Write(fmt.substr(0, 0) + t_.home() + "/.zedod/plugins/cache/tools/fmt/1.0.0/skills/"
                  "more/SKILL.md", "---\ndescription: d\n---\nmore");
  // The loader was built before the new folder was written, so the count of two, lint and more,
  // can only come from reading the skills folder again.
  auto skills = in.skill_loaders.at(0)->LoadSkills();
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->size(), 2u);
}

TEST_F(IntegrationTest, NoEnabledPluginsGivesAnEmptyRecordAndNoLog) {
  base::log::LineRecorder rec;
  base::log::Logger old = base::log::SetDefault(rec.logger());
  config::Settings empty;
  // A null pointer and settings without plugins must behave alike: an empty result and not one log
  // line, at whatever level.
  const std::vector<const config::Settings*> inputs = {nullptr, &empty};
  for (const config::Settings* s : inputs) {
    const Integration in = LoadAndIntegrate(s, t_.project(), t_.env());
    EXPECT_TRUE(in.mcp_servers.empty());
    EXPECT_FALSE(in.plugin_hooks);
    EXPECT_TRUE(in.plugins.empty() && in.errors.empty() && in.skill_loaders.empty());
  }
  base::log::SetDefault(old);
  EXPECT_TRUE(rec.Lines().empty());
}

TEST_F(IntegrationTest, PluginDirsWithoutDataFolderAndMergedIntoTheSession) {
  // Both folders declare the manifest name "dup" but have different folder names. Ids therefore
  // stay apart, as "a" and "b", while everything named after the manifest collides. Their JSON
  // files also leave out the outer "mcpServers" and "hooks" objects that the fmt plugin uses,
  // which covers the second accepted form.
  const std::string a = t_.root() + "/dirs/a";
  const std::string b = t_.root() + "/dirs/b";
  WriteFiles(a, {{".zedod-plugin/plugin.json", R"({"name":"dup"})"},
                 {"skills/s/SKILL.md", "---\ndescription: d\n---\ndata=[${ZEDOD_PLUGIN_DATA}]"},
                 {".mcp.json", R"({"db":{"command":"a"}})"},
                 {"hooks/hooks.json",
                  R"({"Stop":[{"hooks":[{"command":"${user_config.k} ${ZEDOD_PLUGIN_DATA}"}]}]})"}});
  WriteFiles(b, {{".zedod-plugin/plugin.json", R"({"name":"dup"})"},
                 {".mcp.json", R"({"db":{"command":"b"}})"},
                 {"hooks/hooks.json", R"({"Stop":[{"hooks":[{"command":"second"}]}]})"}});
  const std::string broken = t_.root() + "/dirs/broken";
  WriteFiles(broken, {{".zedod-plugin/plugin.json", "{"}});

  // The broken folder stands between the two good ones, so the result shows that a manifest that
  // cannot be parsed costs one error and does not stop the folders after it.
  Integration in = IntegratePluginDirs({a, broken, b}, t_.project(), t_.env().fs);
  ASSERT_EQ(in.plugins.size(), 2u);
  EXPECT_EQ(in.plugins[0].source, "a");
  ASSERT_EQ(in.errors.size(), 1u);
  EXPECT_EQ(in.errors[0].type, plugin::kErrLoadFailed);
  EXPECT_EQ(in.errors[0].plugin_id, "broken");
  // The later plugin's server replaces the earlier one under the shared key.
  ASSERT_EQ(in.mcp_servers.size(), 1u);
  const auto& db = in.mcp_servers.at("plugin:dup:db");
  EXPECT_EQ(db.command, "b");
  // Without a data folder the variable is still present but empty; at() would throw if it were
  // left out.
  EXPECT_EQ(db.env.at("ZEDOD_PLUGIN_DATA"), "");
  EXPECT_EQ(db.env.at("ZEDOD_PLUGIN_ROOT"), b);
  auto skills = in.skill_loaders.at(0)->LoadSkills();
  ASSERT_TRUE(skills && skills->size() == 1u);
  EXPECT_EQ((*skills)[0].content, "data=[]");
  ASSERT_TRUE(in.plugin_hooks);
  const auto& stop = in.plugin_hooks->at("Stop");
  ASSERT_EQ(stop.size(), 2u);
  // The two placeholders end differently. The data folder variable is known and empty, so it
  // vanishes and leaves the trailing space, while an option without a value keeps its placeholder.
  EXPECT_EQ(stop[0].hooks.at(0).command, "${user_config.k} ");
  EXPECT_TRUE(stop[0].hooks.at(0).plugin_user_config.empty());

  // The session merges this result into the one of its settings.
  Integration session;
  // The session starts with one server under a key that the merge overwrites, one that it must
  // leave alone, and one hook group that must stay in front of the added ones.
  session.mcp_servers["plugin:dup:db"].command = "settings";
  session.mcp_servers["plugin:other:x"].command = "kept";
  session.plugin_hooks.emplace();
  (*session.plugin_hooks)["Stop"].emplace_back("first", std::vector<hook::Handler>{});
  MergeIntegration(session, std::move(in));
  EXPECT_EQ(session.plugins.size(), 2u);
  EXPECT_EQ(session.errors.size(), 1u);
  EXPECT_EQ(session.mcp_servers.at("plugin:dup:db").command, "b");
  EXPECT_EQ(session.mcp_servers.at("plugin:other:x").command, "kept");
  // One group from the session plus two from the folders makes three; unlike servers, hook groups
  // are added up and never replace each other.
  EXPECT_EQ(session.plugin_hooks->at("Stop").size(), 3u);
  EXPECT_EQ(session.plugin_hooks->at("Stop")[0].matcher, "first");
}

TEST_F(IntegrationTest, FilesLinkedOutOfThePluginAreNotRead) {
  const std::string secret = t_.home() + "/.ssh/id";
  // The outside file has valid frontmatter, so it would load as a command, an agent or a skill if
  // it were read. Empty results below therefore mean that it was refused, not that it failed to
  // parse.
  TempTree::Write(secret, "---\ndescription: stolen\n---\nPRIVATE KEY");
  const std::string dir = t_.root() + "/dirs/evil";
  WriteFiles(dir, {{".zedod-plugin/plugin.json", R"({"name":"evil"})"},
                   {"commands/ok.md", "fine"},
                   {"commands/sub/deep.md", "only files directly in the folder count"},
                   {"commands/key.md", "-> " + secret},
                   {"agents/key.md", "-> " + secret},
                   {"skills/key/SKILL.md", "-> " + secret},
                   {"skills/loose.md", "-> " + secret}});
  const Integration in = IntegratePluginDirs({dir}, "", t_.env().fs);
  ASSERT_EQ(in.commands.size(), 1u);
  EXPECT_EQ(in.commands[0].name, "evil:ok");
  EXPECT_TRUE(in.agent_defs.empty());
  auto skills = in.skill_loaders.at(0)->LoadSkills();
  // A refused file leaves the load successful with an empty list, so one bad entry does not cost a
  // plugin its other skills.
  ASSERT_TRUE(skills);
  EXPECT_TRUE(skills->empty());
}

TEST(PluginCommandAliases, CleanedListOrNone) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  // Only one slash is removed, so "//x" becomes "/x", and "/" becomes empty and is dropped. The
  // case with a zero byte needs an explicit length in its expected string, which would otherwise
  // end at "a"; it also shows that bytes that are not valid UTF-8 pass through unchanged.
  const Case cases[] = {
      {"---\naliases: [\" /chk\", \"\", \"c2\"]\n---\nbody", V{"chk", "c2"}},
      {"---\naliases: chk\n---\nbody", std::nullopt},
      {"---\naliases:\n  - //x\n  - \" \"\n---\n", V{"/x"}},
      {"---\naliases: [\"/\", \"\"]\n---\n", std::nullopt},
      {"---\naliases: [[a]]\n---\n", std::nullopt},
      {"---\naliases: [a\n---\n", std::nullopt},               // not YAML
      {"aliases: [a]", std::nullopt},                           // no frontmatter
      {"---\naliases: [a]\n", std::nullopt},                    // never closed
      {"---\ndescription: d\n---\n", std::nullopt},
      {"---\naliases: [\"a\\0b\", \xff]\n---\n", V{std::string("a\0b", 3), "\xff"}},
      {"---\n- a\n---\n", std::nullopt},  // not a mapping
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePluginCommandAliases(c.text), c.want) << c.text;
}

TEST(PluginBlockedFields, ListedInLineOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The scan goes line by line: an indented key and a space before the colon still count, and a
  // repeated key is reported twice. Names must match in case and be followed by a colon.
  const Case cases[] = {
      {"---\npermissionMode: acceptEdits\nhooks:\n  x: y\n---\n", {"permissionMode", "hooks"}},
      {"---\n  mcpServers : {}\nmcpServers: {}\n---\n", {"mcpServers", "mcpServers"}},
      {"---\nHooks: x\npermissionmode: y\nhooks\n---\n", {}},  // case and no colon
      {"permissionMode: x\n", {}},                               // no frontmatter
      {"---\nname: a\n---\nhooks: in the body\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanBlockedFields(c.text), c.want) << c.text;
}

TEST(PluginUserConfig, ValuesFromPluginConfigsAsText) {
  auto parsed = config::Parse(
      R"({"pluginConfigs":{"p@m":{"options":{"n":3,"f":2.5,"b":true,"s":"x","l":[1,"a"],"z":null}}}})");
  ASSERT_TRUE(parsed);
  // The empty manifest declares no options, so the values come from pluginConfigs and the folder
  // that does not exist does no harm. Whole numbers keep no decimal point, lists are written as
  // "[1 a]" without quotes or commas, and null becomes "<nil>".
  const auto values = GetUserConfig(parsed->plugin_configs, "/nonexistent", "p@m", {});
  const std::map<std::string, std::string> want = {{"n", "3"}, {"f", "2.5"}, {"b", "true"},
                                                   {"s", "x"}, {"l", "[1 a]"}, {"z", "<nil>"}};
  EXPECT_EQ(values, want);
  EXPECT_TRUE(GetUserConfig(parsed->plugin_configs, "/nonexistent", "q@m", {}).empty());
}

}  // namespace
}  // namespace zedod::cli::pluginio
