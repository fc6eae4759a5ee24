/*
 * Runs the plugin commands end to end through RunPlugin against a temporary home and project, and
 * compares exit status, both output streams and the files left behind. Run builds a fresh option
 * set for each command, so steps of one test share state only through the files in the tree.
 * AddTools prepares a local marketplace with one plugin, which most install and configure tests
 * start from. Expected texts are mostly compared in full, so a change of wording or spacing in a
 * command must be made here as well.
 */
#include "cli/plugincmd/plugincmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "cli/pluginio/registry.h"
#include "config/test_tree.h"

namespace zedod::cli::plugincmd {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;

// Returns the text before each line feed, without the line feed. Anything after the last one is
// dropped: "a\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

struct Ran {
  // Starts at a value that neither success (0) nor a complaint (1) uses, so a status that was not
  // set cannot pass for a result.
  int status = -1;
  std::string out;
  std::string err;
};

// GoogleTest creates a new fixture object for each test, so `t_` gives each test its own tree,
// while several Run calls in one test see each other's files.
class PluginCommandTest : public ::testing::Test {
 protected:
  // Runs the command in the project (or `cwd`), with `input` on a pipe as its
  // standard input, or the null device without one.
  Ran Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::string cwd = "") {
    int in_fd = -1;
    if (input) {
      int p[2];
      EXPECT_EQ(::pipe(p), 0);
      // The whole input is written before the command starts reading, so it has to fit in the
      // pipe's buffer or this write would block. Closing the write end afterwards lets the command
      // meet the end of input after the last byte; with it open, a read past the input would wait
      // forever.
      EXPECT_EQ(::write(p[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
      ::close(p[1]);
      in_fd = p[0];
    } else {
      // Reading the null device ends at once, so a command that unexpectedly asks a question does
      // not hang the test.
      in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    Ran r;
    // The writers hold a reference to `r` and append to it during the call; both streams are kept
    // apart so that tests can check that one stayed empty. An empty `cwd` stands for the project
    // folder.
    r.status = RunPlugin(base::Context::Background(), args,
                         Options{.cwd = cwd.empty() ? t_.project() : cwd,
                                 .home = t_.home(),
                                 .in_fd = in_fd,
                                 .out = [&r](std::string_view s) { r.out += s; },
                                 .err = [&r](std::string_view s) { r.err += s; }});
    ::close(in_fd);
    return r;
  }

  // A local marketplace "tools" listing `entries`, with plugin folders
  // (relative path to plugin.json text) inside it; answers its folder.
  std::string Marketplace(const std::string& entries,
                          const std::map<std::string, std::string>& plugins) {
    // The folder is fixed, so a second call in the same test writes over the first marketplace
    // file. `entries` is pasted into the JSON array as it is and must already be valid,
    // comma-separated objects.
    const std::string folder = t_.root() + "/mkt";
    TempTree::Write(folder + "/.zedod-plugin/marketplace.json",
                    R"({"name":"tools","plugins":[)" + entries + "]}");
    for (const auto& [rel, manifest] : plugins) {
      TempTree::Write(folder + "/" + rel + "/.zedod-plugin/plugin.json", manifest);
    }
    return folder;
  }
  // The marketplace with one plugin "fmt" of version 1.0.0 declaring
  // `user_config`, added through the command.
  void AddTools(std::string_view user_config = "") {
    // The object is left open here so that a userConfig member can be appended; the closing brace
    // is added where the manifest is handed to Marketplace.
    std::string manifest = R"({"name":"fmt","version":"1.0.0")";
    if (!user_config.empty()) manifest += R"(,"userConfig":)" + std::string(user_config);
    const std::string folder =
        Marketplace(R"({"name":"fmt","source":"./fmt"})", {{"fmt", manifest + "}"}});
    auto r = Run({"marketplace", "add", folder});
    // A failed ASSERT returns from this helper but not from the test that called it, so the test's
    // later steps would still run and fail as well.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Added marketplace: tools\n");
  }

  // The settings files of the three scopes, in the order user, project, local. The tests read them
  // directly to check what a command really wrote, apart from what it said.
  std::string UserFile() const { return t_.home() + "/.zedod/settings.json"; }
  std::string ProjectFile() const { return t_.project() + "/.zedod/settings.json"; }
  std::string LocalFile() const { return t_.project() + "/.zedod/settings.local.json"; }
  std::string PluginsDir() const { return t_.home() + "/.zedod/plugins"; }

  TempTree t_;
};

// Nothing is installed or registered here, so the table covers usage, argument errors and empty
// listings alone. That is also what makes the final check meaningful: none of these runs may
// create a settings folder.
TEST_F(PluginCommandTest, UsageAndMisuse) {
  auto r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage: zedod plugin <command>\n\nCommands:\n"
            "  list                            List installed plugins\n"
            "  install <name[@marketplace]>    Install a plugin\n"
            "  uninstall <name[@marketplace]>  Uninstall a plugin\n"
            "  update [name[@marketplace]]     Update a plugin (or all)\n"
            "  enable <name[@marketplace]>     Enable a plugin\n"
            "  disable <name[@marketplace]>    Disable a plugin\n"
            "  configure <name[@marketplace]>  Set userConfig values for a plugin\n\n"
            "  marketplace add <source>        Add a marketplace (owner/repo, URL, or path)\n"
            "  marketplace list                List registered marketplaces\n"
            "  marketplace remove <name>       Remove a marketplace\n"
            "  marketplace update [name]       Update a marketplace (or all)\n\n"
            "  validate [path]                 Validate a plugin or marketplace directory\n");
  EXPECT_EQ(r.err, "");

  // Kept because `r` is overwritten by each case below, and the bare "-h" case expects the same
  // full text.
  const std::string full_usage = r.out;
  // The usage in a complaint names only "--scope", while the help text also shows "-s|"; the two
  // are expected to differ.
  const std::string scoped = " [--scope user|project|local] <name[@marketplace]>\n";
  // Some expected values need tracing. "enable x --scope" has nothing after the option, so the
  // scope is the empty string and is quoted as "". "disable --s x" takes "x" as the scope. In
  // "li\x1b[2J\nst" the escape byte is shown as ^[ and the line feed as ^J, which keeps the
  // complaint on one line.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"install", "--help"},
       0,
       "Usage: zedod plugin install [-s|--scope user|project|local] <name[@marketplace]>\n",
       ""},
      {{"List"}, 1, "", "Unknown plugin command: List\n"},
      {{"li\x1b[2J\nst"}, 1, "", "Unknown plugin command: li^[[2J^Jst\n"},
      {{"install"}, 1, "", "Usage: zedod plugin install" + scoped},
      {{"install", "--scope", "user"}, 1, "", "Usage: zedod plugin install" + scoped},
      {{"uninstall"}, 1, "", "Usage: zedod plugin uninstall" + scoped},
      {{"enable", "--scope=local"}, 1, "", "Usage: zedod plugin enable" + scoped},
      {{"disable"}, 1, "", "Usage: zedod plugin disable" + scoped},
      {{"install", "--scope", "global", "x"},
       1,
       "",
       "Invalid --scope value \"global\" (expected user|project|local)\n"},
      {{"enable", "x", "--scope=User"},
       1,
       "",
       "Invalid --scope value \"User\" (expected user|project|local)\n"},
      {{"enable", "x", "--scope"},
       1,
       "",
       "Invalid --scope value \"\" (expected user|project|local)\n"},
      {{"configure"},
       1,
       "",
       "Usage: zedod plugin configure <name[@marketplace]> [--scope user|project|local] "
       "[key=value ...]\n"},
      {{"configure", "--scope", "user"},
       1,
       "",
       "Usage: zedod plugin configure <name[@marketplace]> [key=value ...]\n"},
      {{"configure", "x", "--scope", "all"},
       1,
       "",
       "Invalid --scope value \"all\" (expected user|project|local)\n"},
      {{"configure", "x"}, 1, "", "Error: plugin x is not installed\n"},
      // The scope option's short and single-dash spellings, read alike.
      {{"install", "-s", "global", "x"},
       1,
       "",
       "Invalid --scope value \"global\" (expected user|project|local)\n"},
      {{"enable", "x", "-s=World"},
       1,
       "",
       "Invalid --scope value \"World\" (expected user|project|local)\n"},
      {{"disable", "--s", "x"},
       1,
       "",
       "Invalid --scope value \"x\" (expected user|project|local)\n"},
      {{"update", "x", "-scope", "local"}, 1, "", "Error: plugin x is not installed\n"},
      // A help flag anywhere: the command's usage, nothing done.
      {{"-h"}, 0, full_usage, ""},
      {{"marketplace", "add", "https://example.com/m.git", "-h"},
       0,
       "Usage: zedod plugin marketplace add <source>\n",
       ""},
      {{"marketplace", "--help"},
       0,
       "Usage: zedod plugin marketplace <add|list|remove|update>\n",
       ""},
      {{"uninstall", "x", "-help"},
       0,
       "Usage: zedod plugin uninstall [-s|--scope user|project|local] <name[@marketplace]>\n",
       ""},
      {{"configure", "x", "a=b", "--help"},
       0,
       "Usage: zedod plugin configure <name[@marketplace]> [-s|--scope user|project|local] "
       "[key=value ...]\n",
       ""},
      {{"validate", "--help"}, 0, "Usage: zedod plugin validate [path]\n", ""},
      {{"update", "x", "--scope", "local"}, 1, "", "Error: plugin x is not installed\n"},
      {{"marketplace"}, 1, "", "Usage: zedod plugin marketplace <add|list|remove|update>\n"},
      {{"marketplace", "add"}, 1, "", "Usage: zedod plugin marketplace add <source>\n"},
      {{"marketplace", "remove"}, 1, "", "Usage: zedod plugin marketplace remove <name>\n"},
      {{"marketplace", "Add", "x"}, 1, "", "Unknown marketplace command: Add\n"},
      {{"marketplace", "remove", "nope"}, 1, "", "Error: marketplace \"nope\" not found\n"},
      {{"list"}, 0, "No plugins installed.\n", ""},
      {{"update", "--scope", "project"}, 0, "Done.\n", ""},
      {{"marketplace", "list"}, 0, "No marketplaces registered.\n", ""},
      {{"marketplace", "update"}, 0, "Done.\n", ""},
  };
  // The command word is attached to each failure because the loop would otherwise not tell which
  // row failed.
  for (const auto& c : cases) {
    r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Misuse and empty listings write nothing anywhere.
  EXPECT_FALSE(fs::exists(t_.home() + "/.zedod"));
  // The rows include `marketplace add` with a URL and a help flag, so this also shows that asking
  // for help registers nothing.
  EXPECT_FALSE(fs::exists(t_.project() + "/.zedod"));
}

// Checks how a scope is chosen when none is given, and that writing one plugin's switch keeps the
// rest of the file. The ids carry a marketplace part and are accepted although no such plugin is
// installed, while the bare "x" of the misuse table is refused.
TEST_F(PluginCommandTest, EnableAndDisableWriteTheScopeThatListsThePlugin) {
  // Puts y@m in the local file alone, so disabling it without a scope has to find that file. The
  // "model" key is there to show that unrelated settings survive the rewrite.
  TempTree::Write(LocalFile(), R"({"enabledPlugins":{"y@m":true},"model":"keep"})");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string file;
    std::string want;
  } cases[] = {
      // Listed nowhere: the user file, created with its folder.
      {{"enable", "x@m"},
       "Enabled x@m\n",
       UserFile(),
       "{\n  \"enabledPlugins\": {\n    \"x@m\": true\n  }\n}\n"},
      // Listed in the local file: written there, its other keys kept.
      {{"disable", "y@m", "ignored"},
       "Disabled y@m\n",
       LocalFile(),
       "{\n  \"enabledPlugins\": {\n    \"y@m\": false\n  },\n  \"model\": \"keep\"\n}\n"},
      // The option anywhere, the last one counting; extra words ignored.
      {{"enable", "--scope", "local", "--scope=project", "z@m", "extra"},
       "Enabled z@m\n",
       ProjectFile(),
       "{\n  \"enabledPlugins\": {\n    \"z@m\": true\n  }\n}\n"},
  };
  // Each row checks a different file, so the rows do not disturb one another. In the third,
  // "--scope local" is followed by "--scope=project"; the later one counts and z@m lands in the
  // project file.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The comparison covers the whole text, so it fixes the two-space indent, the key order and
    // the final line feed too.
    EXPECT_EQ(TempTree::Read(c.file), c.want);
    // Expects mode 0600. The mask drops other status bits, and the check also covers the local
    // file, which existed before the command rewrote it.
    EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The third broken text has an explicit length of 9: six characters up to the opening quote of the
// value, then the bytes ff, 00 and 01. Without a length the string would end at the zero byte. The
// length also leaves out the literal's last quote, so the JSON string stays unterminated.
TEST_F(PluginCommandTest, AnUnusableSettingsFileIsNeverReportedAsChanged) {
  AddTools();
  // Broken JSON, a list, and bytes that are not text: each stays as it was.
  for (std::string broken : {std::string("{\"enabledPlugins\": {"), std::string("[1,2]"),
                             std::string("{\"a\":\"\xff\x00\x01\"", 9)}) {
    // Names the broken content in each failure message below, since the same checks run for all
    // three.
    SCOPED_TRACE(broken);
    TempTree::Write(ProjectFile(), broken);
    for (std::string command : {"enable", "disable"}) {
      auto r = Run({command, "--scope", "project", "fmt@tools"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
      // The message has to name the settings file, so that the user knows which one to repair.
      EXPECT_NE(r.err.find(ProjectFile()), std::string::npos) << r.err;
      // A byte-for-byte comparison: a command that fails must not replace or reformat what the
      // user had in the file.
      EXPECT_EQ(TempTree::Read(ProjectFile()), broken);
    }
  }
  // An install whose switch cannot be written: installed, not enabled, said so.
  auto r = Run({"install", "fmt@tools", "--scope=project"});
  // The project file still holds the last broken text from the loop. The plugin is installed
  // before the switch is written, so the command reports failure with status 1 although the
  // installation remains.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: installed fmt@tools but could not enable it: ")) << r.err;
  auto record = pluginio::LoadInstalledPlugins(PluginsDir());
  ASSERT_TRUE(record);
  // Stops the test here if the entry is absent, because `at` in the next check would throw.
  ASSERT_EQ(record->plugins.count("fmt@tools"), 1u);
  EXPECT_EQ(record->plugins.at("fmt@tools")[0].scope, "project");
}

// Follows one plugin from registration to removal. The steps depend on each other: two
// installations of the same id, one local and one user, are built up first, and the later update,
// uninstall and remove steps each rely on what is left of them.
TEST_F(PluginCommandTest, LocalMarketplaceLifecycle) {
  AddTools();
  const std::string folder = t_.root() + "/mkt";
  auto r = Run({"marketplace", "list"});
  // A marketplace added from a path is listed with the kind "directory" and that folder as its
  // place.
  EXPECT_EQ(r.out, "  tools  [directory] " + folder + "\n");

  // The bare name "fmt" is looked up in the marketplaces and comes back as "fmt@tools". Local
  // scope adds the .gitignore note, which the user-scope install below does not print.
  r = Run({"install", "--scope", "local", "fmt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Installed fmt@tools\nNote: consider adding .zedod/settings.local.json to your "
            ".gitignore.\n");
  EXPECT_EQ(TempTree::Read(LocalFile()),
            "{\n  \"enabledPlugins\": {\n    \"fmt@tools\": true\n  }\n}\n");
  // Without a scope option the install goes to user scope. It adds a second entry for the same id
  // and leaves the local one in place.
  r = Run({"install", "fmt@tools"});
  EXPECT_EQ(r.out, "Installed fmt@tools\n");
  r = Run({"list"});
  EXPECT_EQ(r.out,
            "  fmt@tools  v1.0.0  [local] installed\n"
            "  fmt@tools  v1.0.0  [user] installed\n");

  // With a name and no scope, both installations are visited, in the order they have in the
  // record.
  r = Run({"update", "fmt@tools"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "fmt@tools [local] already at latest (1.0.0)\n"
            "fmt@tools [user] already at latest (1.0.0)\n");
  // No entry has project scope, so nothing matches and the command complains. The next run has the
  // same option but no name: the scope is then ignored and both entries are updated.
  r = Run({"update", "--scope", "project", "fmt@tools"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: plugin fmt@tools is not installed in project scope\n");
  r = Run({"update", "--scope", "project"});
  EXPECT_EQ(r.out,
            "Updating fmt@tools [local]...\n  Already at latest version (1.0.0)\n"
            "Updating fmt@tools [user]...\n  Already at latest version (1.0.0)\nDone.\n");

  // The user installation is found from any folder.
  const std::string elsewhere = t_.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  // The default scope is user, and the command takes the project path from the recorded entry
  // rather than from the folder it runs in.
  r = Run({"uninstall", "fmt@tools"}, std::nullopt, elsewhere);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled fmt@tools\n");
  // Only the local entry is left now. An uninstall for user scope must fail here and not fall back
  // to that entry.
  r = Run({"uninstall", "fmt@tools"}, std::nullopt, elsewhere);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: plugin fmt@tools is not installed in user scope")) << r.err;
  r = Run({"list"});
  EXPECT_EQ(r.out, "  fmt@tools  v1.0.0  [local] installed\n");

  r = Run({"marketplace", "update", "tools"});
  EXPECT_EQ(r.out, "Updated marketplace: tools\n");
  // Removing the marketplace also takes away the local installation that came from it, which the
  // next listing shows.
  r = Run({"marketplace", "remove", "tools"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed marketplace: tools\n");
  EXPECT_EQ(Run({"list"}).out, "No plugins installed.\n");
  EXPECT_EQ(Run({"marketplace", "list"}).out, "No marketplaces registered.\n");
  // The folder was the user's own source, so unregistering the marketplace must leave it on disk.
  EXPECT_TRUE(fs::exists(folder + "/.zedod-plugin/marketplace.json"));
}

// Writes the records directly, since names like these are meant to stand for data from outside.
// Both listings have to show control characters in visible form, so that a name cannot clear the
// screen, set the window title or move the cursor.
TEST_F(PluginCommandTest, ListingsShowOutsideNamesSafely) {
  pluginio::InstalledPluginsFile record;
  // The version literal is split after \x9b because a hex escape takes all hex digits that follow
  // and would swallow "31". The bytes c2 9b are the one-character form of ESC [ and are shown as
  // ^[[, and the lone ff is not valid UTF-8, so it appears as the replacement character, ef bf bd.
  record.plugins["evil\x1b]0;pwn\x07@m"] = {{.scope = "user",
                                             .install_path = "/nowhere",
                                             .version = "1\n2\xc2\x9b"
                                                        "31m\xff"}};
  ASSERT_TRUE(pluginio::SaveInstalledPlugins(PluginsDir(), record));
  pluginio::KnownMarketplacesFile known;
  // With no repo set, the listing shows the url. Its carriage return and cursor-up sequence would
  // otherwise let it write over the line above; they are expected as ^M and ^[[1A.
  known["m\x1b[2J"] = {.source = {.source = "git", .url = "https://h/\r\x1b[1A"}};
  ASSERT_TRUE(pluginio::SaveKnownMarketplaces(PluginsDir(), known));

  EXPECT_EQ(Run({"list"}).out, "  evil^[]0;pwn^G@m  v1^J2^[[31m\xef\xbf\xbd  [user] installed\n");
  EXPECT_EQ(Run({"marketplace", "list"}).out, "  m^[[2J  [git] https://h/^M^[[1A\n");
}

constexpr std::string_view kFields =
    R"({"token":{"type":"string","title":"API token","description":"From the \u001b[1mdashboard",)"
    R"("sensitive":true,"required":true},)"
    R"("region":{"type":"string","default":"eu"},)"
    R"("size":{"type":"number","title":"Size","default":3},)"
    R"("note":{"type":"string"}})";

// Covers the form without questions, where values come as key=value words. An empty key, a missing
// "=" and an unknown key each fail, and names are compared by case, so "Region" is not "region".
TEST_F(PluginCommandTest, ConfigureFromArguments) {
  AddTools(kFields);
  ASSERT_EQ(Run({"install", "fmt@tools"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"configure", "fmt@tools", "=1"}, 1, "Error: expected key=value, got \"=1\"\n"},
      {{"configure", "fmt@tools", "region"}, 1, "Error: expected key=value, got \"region\"\n"},
      {{"configure", "fmt@tools", "size=1", "colour=red"},
       1,
       "Error: \"colour\" is not a userConfig field of fmt@tools\n"},
      {{"configure", "fmt@tools", "Region=x"},
       1,
       "Error: \"Region\" is not a userConfig field of fmt@tools\n"},
  };
  // The third row pairs a valid size with an unknown colour: the unknown key must fail the whole
  // command and no success line may appear.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // "region" is given twice and the later value counts; it is split at the first "=", so the value
  // is "b=c". "note=" sets an empty value. That makes three fields: region, note and token. The
  // scope option is accepted between the pairs, yet the values are read back from the user file.
  auto r = Run({"configure", "fmt@tools", "region=a", "--scope", "local", "region=b=c",
                "note=", "token=s3cret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Configured fmt@tools (3 field(s)).\n"
            "Run /reload-plugins (or restart zedod) for changes to take effect.\n");
  const std::string settings = TempTree::Read(UserFile());
  EXPECT_NE(settings.find("\"note\": \"\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"region\": \"b=c\""), std::string::npos) << settings;
  // The sensitive value must not reach the settings file; the next check finds it in
  // credentials.json instead.
  EXPECT_EQ(settings.find("s3cret"), std::string::npos) << settings;
  EXPECT_NE(TempTree::Read(PluginsDir() + "/credentials.json").find("s3cret"), std::string::npos);
}

// The input gives four answers: "\r\n" is empty, "west\r\r\n" becomes "west" without its carriage
// returns, the lone line feed is empty, and "t0k" ends with the input. The empty note has no
// default and is left out, while the empty size takes its default, so three fields are saved.
TEST_F(PluginCommandTest, ConfigureAsksOnAPipe) {
  AddTools(kFields);
  ASSERT_EQ(Run({"install", "fmt@tools"}).status, 0);
  const std::string head =
      "Configuring fmt@tools\n(press Enter to keep default; values are stored in "
      "~/.zedod/settings.json or credentials.json)\n\n";
  // Fields in key order: note, region, size, token. The last answer has no
  // line feed: the end of input ends it.
  auto r = Run({"configure", "fmt@tools"}, "\r\nwest\r\r\n\nt0k");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head +
                       "  note\n    value: "
                       "  region\n    value [eu]: \n"
                       "  Size (size)\n    value [3]: \n"
                       "  API token (token)\n    From the ^[[1mdashboard\n"
                       "    value (hidden): \n"
                       "Configured fmt@tools (3 field(s)).\n"
                       "Run /reload-plugins (or restart zedod) for changes to take effect.\n");
  const std::string settings = TempTree::Read(UserFile());
  EXPECT_NE(settings.find("\"region\": \"west\""), std::string::npos) << settings;
  // The default of 3 is a number in the manifest but is stored as the string "3".
  EXPECT_NE(settings.find("\"size\": \"3\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find("note"), std::string::npos) << settings;
  EXPECT_NE(TempTree::Read(PluginsDir() + "/credentials.json").find("t0k"), std::string::npos);

  // A required field left empty: the complaint, and nothing more is saved.
  const std::string before = TempTree::Read(UserFile());
  // Answers note with nothing, region with "x", size with nothing and token with nothing. The
  // token is required, so the command fails, and the "x" already given must not be saved: the file
  // still holds "west".
  r = Run({"configure", "fmt@tools"}, "\nx\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: token is required\n");
  EXPECT_EQ(TempTree::Read(UserFile()), before);
}

// Neither field has a default and both answers are empty, so there is nothing to save. This counts
// as success, with the settings file unchanged and no credentials file created.
TEST_F(PluginCommandTest, ConfigureWithNothingToAskOrNothingAnswered) {
  AddTools(R"({"a":{"type":"string"},"b":{"type":"string","sensitive":true}})");
  ASSERT_EQ(Run({"install", "fmt@tools"}).status, 0);
  const std::string before = TempTree::Read(UserFile());
  auto r = Run({"configure", "fmt@tools"}, "\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "    value (hidden): No values entered \u2014 leaving existing configuration untouched.\n"))
      << r.out;
  EXPECT_EQ(TempTree::Read(UserFile()), before);
  EXPECT_FALSE(fs::exists(PluginsDir() + "/credentials.json"));
}

// "a=1" names no declared field, but the plugin declares none at all; that is reported first, as
// success and not as an unknown-key error.
TEST_F(PluginCommandTest, ConfigureAPluginWithoutOptions) {
  AddTools();
  ASSERT_EQ(Run({"install", "fmt@tools"}).status, 0);
  auto r = Run({"configure", "fmt@tools", "a=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Plugin fmt@tools declares no userConfig \u2014 nothing to configure.\n");
}

// Goes through a clean plugin, a folder with two marketplace files and a hostile manifest in turn,
// all in the same folder, so each step builds on the files of the one before.
TEST_F(PluginCommandTest, ValidateReportsFindingsSafely) {
  const std::string dir = t_.project() + "/p";
  TempTree::Write(dir + "/.zedod-plugin/plugin.json",
                  R"({"name":"good","version":"1.0.0","description":"d","author":{"name":"a"}})");
  // The relative path is taken from the command's working folder, here the project, and not from
  // the folder the test process runs in.
  auto r = Run({"validate", "p"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Validation passed: no issues found.\n");

  // The marketplace file in .zedod-plugin hides a broken one in .ziruva-plugin.
  TempTree::Write(dir + "/.zedod-plugin/marketplace.json",
                  R"({"name":"tools","owner":{"name":"o"},"plugins":[]})");
  TempTree::Write(dir + "/.ziruva-plugin/marketplace.json", "{broken");
  // An absolute path with a trailing slash this time. Only the absence of the other folder's name
  // is checked; the status and any other findings are left open.
  r = Run({"validate", dir + "/"});
  EXPECT_EQ(r.out.find("ziruva"), std::string::npos) << r.out;

  // A hostile name reaches the terminal in caret form; an error sets status 1.
  TempTree::Write(dir + "/.zedod-plugin/plugin.json", "{\"name\":\"b\\u001b[2Jad\"}");
  TempTree::Write(
      dir + "/.zedod-plugin/marketplace.json",
      R"({"name":"tools","owner":{"name":"o"},"plugins":[{"name":"e\u001b[2Jvil\nx"}]})");
  // Without a path the command checks its working folder, which is why `dir` is passed as `cwd`.
  r = Run({"validate"}, std::nullopt, dir);
  EXPECT_EQ(r.status, 1);
  // No raw escape byte may appear anywhere in the output, whichever finding quotes the name. The
  // next check then pins down one full line, with the escape as ^[ and the line feed as ^J.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [error] (" + dir +
                       "/.zedod-plugin/marketplace.json) plugin e^[[2Jvil^Jx missing source\n"),
            std::string::npos)
      << r.out;
  // One line per finding: a line feed in a name does not start another.
  for (const auto& line : Lines(r.out)) EXPECT_TRUE(line.starts_with("  [")) << line;
}

}  // namespace
}  // namespace zedod::cli::plugincmd
