// The sandbox panel over real settings files in a temporary home and
// project: what each section shows for the settings, the writes of the
// Mode, Overrides and excluded-command actions (other keys kept), the
// locked and blocked Mode section, the Config scroll window, the
// dependency check taken once per section, and outside text at any size.
#include "cli/tui/panels/sandbox_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/render.h"
#include "config/load.h"
#include "config/sandbox_local.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// The session's side over the files, as the application has it, with the
// running sandbox's presence and its dependency check set by the test.
class SbFileHost final : public SandboxHost {
 public:
  // mkdtemp fills in the X's of the template in place and creates the directory, hence the mutable
  // tmpl.data(). Both .zedod directories are made here because Write opens a file without creating
  // its parent. The environment's home is the temporary one, so the user settings come from there.
  SbFileHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sbpanel-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root + "/home";
    cwd = root + "/proj";
    std::filesystem::create_directories(home + "/.zedod");
    std::filesystem::create_directories(cwd + "/.zedod");
    env = config::Env{std::make_shared<localenv::FS>(), std::make_shared<localenv::Shell>(), home};
  }
  // home and cwd both lie under root, so this one call removes both trees. It runs after the panel
  // is gone, because SbFixture declares the host first.
  ~SbFileHost() override { std::filesystem::remove_all(root); }

  bool HasSandboxService() const override { return service; }
  // The effective settings are simply the merged ones here; the host adds no override of its own
  // for the running session.
  std::optional<config::SandboxSettings> EffectiveSandboxSettings() const override {
    return MergedSandboxSettings();
  }
  // Loads from disk on every call and caches nothing. A test can therefore rewrite a settings file
  // under an open panel and see the new values on the next query.
  std::optional<config::SandboxSettings> MergedSandboxSettings() const override {
    return config::LoadMultiSource(env, cwd, config::FolderTrust::kTrusted).sandbox;
  }
  // The outer Result reports a file that could not be read, and the inner optional says whether it
  // held sandbox settings. Callers must test both before they look at a field.
  base::Result<std::optional<config::SandboxSettings>> LocalSandboxSettings() const override {
    return config::ReadSandboxLocal(env, cwd);
  }
  SandboxDeps CheckSandboxDependencies() const override {
    // Counts the call before answering, so a test can tell a fresh check from a result the panel
    // has kept.
    ++probes;
    return deps;
  }
  base::Status ApplySandboxLocalUpdate(const config::SandboxSettings& update) override {
    // Reading first turns an unparsable local file into an error before anything is written, which
    // leaves its text as it was. ALocalFileThatIsNotJsonIsKept depends on this order.
    if (auto local = config::ReadSandboxLocal(env, cwd); !local) return base::Fail(local.error());
    return config::PersistSandboxSettings(env, cwd, update);
  }
  // Appends to the local list, not the merged one, so patterns from the user file are not copied
  // into the project. There is no duplicate check here: a pattern that is already listed would be
  // appended a second time.
  base::Status AddSandboxExclude(const std::string& pattern) override {
    auto local = config::ReadSandboxLocal(env, cwd);
    if (!local) return base::Fail(local.error());
    std::vector<std::string> list;
    if (*local && (*local)->excluded_commands) list = *(*local)->excluded_commands;
    list.push_back(pattern);
    // Only excluded_commands is set in the update. The fields left unset stay out of the write, so
    // the file's other sandbox keys keep their values.
    config::SandboxSettings u;
    u.excluded_commands = list;
    return config::PersistSandboxSettings(env, cwd, u);
  }
  // The bool tells whether the local list held the pattern, and the status tells whether reading
  // and writing worked. {false, Ok} thus means the pattern comes from another source, and {true,
  // error} means it was found but the write failed.
  std::pair<bool, base::Status> RemoveSandboxExclude(const std::string& pattern) override {
    auto local = config::ReadSandboxLocal(env, cwd);
    if (!local) return {false, base::Fail(local.error())};
    std::vector<std::string> list;
    if (*local && (*local)->excluded_commands) list = *(*local)->excluded_commands;
    auto it = std::find(list.begin(), list.end(), pattern);
    if (it == list.end()) return {false, base::Ok()};
    // Removes the first match only; a pattern listed twice would stay once.
    list.erase(it);
    config::SandboxSettings u;
    // The list is assigned even when it has become empty, so the file gets an empty array. An
    // unset field would leave the old patterns in place.
    u.excluded_commands = list;
    return {true, config::PersistSandboxSettings(env, cwd, u)};
  }

  std::string Local() const { return cwd + "/.zedod/settings.local.json"; }
  std::string User() const { return home + "/.zedod/settings.json"; }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before the panel reads it.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Returns the raw bytes so that tests can compare a file exactly. A file that does not exist
  // reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root, home, cwd;
  config::Env env;
  bool service = true;
  // Without errors the panel reports that all checks passed. Set this before Open or before
  // entering a section that checks again, since the panel keeps the result it was given.
  SandboxDeps deps;
  // Mutable because the check that counts is a const method.
  mutable int probes = 0;
};

// Member order matters: the panel holds a raw pointer to host, so host is declared first and
// destroyed last. The dismiss callback captures this, so a fixture must not be moved or copied
// once Open has run.
struct SbFixture {
  SbFileHost host;
  int dismissed = 0;
  std::shared_ptr<SandboxPanel> panel;
  std::unique_ptr<panel::testing::PanelHost> ph;

  // The language is global state and the expected texts are English, so each fixture sets it
  // again.
  SbFixture() { i18n::Set("en"); }
  // May be called again on the same fixture: a new panel starts at the menu, while the settings
  // files, the probe count and the dismissed count carry over.
  void Open() {
    panel = std::make_shared<SandboxPanel>(&host, [this] { ++dismissed; });
    ph = std::make_unique<panel::testing::PanelHost>(panel);
  }
  void Keys(std::initializer_list<K> keys) {
    for (K k : keys) ph->Press(k);
  }
  // The screen without the frame's top rule; 30 rows give the panel 11.
  std::vector<std::string> Screen(int w = 80, int h = 30) {
    // Drops the rule only when it is there, so row 0 is the panel's own title and tests can index
    // rows from it.
    std::vector<std::string> rows = ph->Screen(w, h);
    if (!rows.empty() && rows.front().starts_with("─")) rows.erase(rows.begin());
    return rows;
  }
  // Joins the rows with newlines so that a message wrapped over several rows can be matched as one
  // string, indentation included.
  std::string ScreenText(int w = 80, int h = 30) {
    std::string out;
    for (const std::string& l : Screen(w, h)) out += l + "\n";
    return out;
  }
};

// The frame at w × h: no escape but the renderer's colours, no line wider
// than offered (the frame wraps a long line rather than cutting it).
void SbDrawsClean(panel::Panel& p, int w, int h) {
  // StripAnsi takes away the renderer's colour sequences first, so an escape byte still found
  // below must have come from the content.
  const std::string text = termui::StripAnsi(panel::RenderSpecPanel(p, w, h));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << w << "x" << h;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << w << "x" << h;
  // A wide character cannot be wrapped into a single column.
  for (const std::string& l : termui::SplitLines(text)) {
    EXPECT_LE(termui::StringWidth(l), std::max(2, w)) << w << "x" << h;
  }
}

// Matches part of a row, so the leading spaces in the searched text carry meaning: "    ls" finds
// an unselected row but not "  › ls".
bool SbHasLine(const std::vector<std::string>& rows, std::string_view text) {
  for (const std::string& r : rows) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SandboxPanelTest, NoSettingsAtAll) {
  SbFixture f;
  f.Open();
  const std::vector<std::string> menu = f.Screen();
  // Guards the iterator range and back() below, which would be invalid on a shorter screen.
  ASSERT_GE(menu.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(menu.begin(), menu.begin() + 6),
            (std::vector<std::string>{
                "  Sandbox:",
                "",
                "  › Mode          No Sandbox",
                "    Overrides     Allow unsandboxed fallback",
                "    Config        allowedDomains: 0, allowWrite: 0",
                "    Dependencies  all checks passed",
            }));
  EXPECT_EQ(menu.back(), "  ↑↓ select  Enter open  Esc close");
  // Five sections of three lines each make 15 lines, the first of them empty.
  // ConfigScrollsWithHints relies on this total.
  EXPECT_EQ(SandboxConfigText(std::nullopt),
            (std::vector<std::string>{"", "    Excluded Commands", "    None", "",
                                      "    Filesystem Read Restrictions", "    None", "",
                                      "    Filesystem Write Restrictions", "    None", "",
                                      "    Network Restrictions", "    None", "",
                                      "    Allowed Unix Sockets", "    None"}));
  // Mode: free; Overrides: only the notice, and the editor cannot open.
  f.Keys({K::kEnter});
  EXPECT_EQ(f.panel->ModeBlocked(), "");
  // The selection starts on the first row even though the third one is current; the key sequences
  // in the other tests count their steps from there.
  EXPECT_TRUE(SbHasLine(f.Screen(), "  › Sandbox Bash tool, with auto-allow"));
  EXPECT_TRUE(SbHasLine(f.Screen(), "    No Sandbox  (current)"));
  // The two Downs and Enter would open the pattern editor if the sandbox were enabled. Here the
  // panel has to stay in the Overrides section.
  f.Keys({K::kEsc, K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter});
  EXPECT_EQ(f.panel->Detail(), SandboxDetailKind::kOverrides);
  EXPECT_TRUE(SbHasLine(f.Screen(), "Sandbox is currently disabled, so overrides have no effect."));
  f.Keys({K::kEsc});
  EXPECT_EQ(f.panel->Cursor(), 1);
  // Only an Esc on the menu dismisses the panel. The two earlier ones went back one level each, so
  // the count is exactly 1.
  f.Keys({K::kUp, K::kUp, K::kEsc});
  EXPECT_EQ(f.dismissed, 1);
  // Moving through the sections must not create the local file; only a commit does.
  EXPECT_FALSE(std::filesystem::exists(f.host.Local()));
}

// Every commit writes the local file's sandbox object and keeps the rest,
// an unknown key included.
TEST(SandboxPanelTest, ModeAndOverridesWriteTheLocalFile) {
  SbFixture f;
  // The file carries an unknown key at the top level and another inside the sandbox object, so a
  // write that rebuilt either level from known fields would lose one of them.
  SbFileHost::Write(f.host.Local(),
                    R"({"model":"keep","zzUnknown":{"a":[1,2]},"sandbox":{"excludedCommands":["git"],"futureKey":true}})");
  f.Open();
  f.Keys({K::kEnter, K::kDown, K::kDown, K::kEnter});  // No Sandbox
  EXPECT_EQ(f.panel->StatusMsg(), "Sandbox mode updated.");
  EXPECT_EQ(f.panel->Detail(), SandboxDetailKind::kList);
  // The whole text is compared, which also fixes the format: sorted keys, two-space indentation
  // and a final newline. Choosing No Sandbox writes both enabled and autoAllowBashIfSandboxed as
  // false.
  EXPECT_EQ(SbFileHost::Read(f.host.Local()),
            "{\n"
            "  \"model\": \"keep\",\n"
            "  \"sandbox\": {\n"
            "    \"autoAllowBashIfSandboxed\": false,\n"
            "    \"enabled\": false,\n"
            "    \"excludedCommands\": [\n"
            "      \"git\"\n"
            "    ],\n"
            "    \"futureKey\": true\n"
            "  },\n"
            "  \"zzUnknown\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_TRUE(SbHasLine(f.Screen(), "  Sandbox mode updated."));
  f.Keys({K::kRunes});  // the next key clears the status
  EXPECT_EQ(f.panel->StatusMsg(), "");

  f.Keys({K::kEnter, K::kDown, K::kEnter});  // regular permissions
  auto local = config::ReadSandboxLocal(f.host.env, f.host.cwd);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->enabled, true);
  EXPECT_EQ((*local)->auto_allow_bash_if_sandboxed, false);
  EXPECT_TRUE(SbHasLine(f.Screen(), "Sandbox Bash tool, with regular permissions"));

  // The commit above returned to the menu on row 0, so one Down reaches Overrides, and inside it
  // one Down reaches the strict row.
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kEnter});  // strict
  EXPECT_EQ(f.panel->StatusMsg(), "Overrides updated.");
  EXPECT_EQ(f.panel->Cursor(), 1);
  local = config::ReadSandboxLocal(f.host.env, f.host.cwd);
  EXPECT_EQ((*local)->allow_unsandboxed_commands, false);
  EXPECT_TRUE(SbHasLine(f.Screen(), "Overrides     Strict sandbox mode"));
  f.Keys({K::kEnter});
  EXPECT_TRUE(SbHasLine(f.Screen(), "    Strict sandbox mode  (current)"));
  EXPECT_TRUE(SbHasLine(f.Screen(), "    Excluded commands (1)"));
}

TEST(SandboxPanelTest, EnabledFromTheUserFileLocksTheMode) {
  SbFixture f;
  // Only the user file sets enabled. The Mode section is locked because the value in force does
  // not come from the local file.
  SbFileHost::Write(f.host.User(), R"({"sandbox":{"enabled":true}})");
  f.Open();
  f.Keys({K::kEnter});
  EXPECT_TRUE(f.panel->ModeLocked());
  const std::string locked = f.ScreenText();
  EXPECT_NE(locked.find("    Sandbox enabled state is managed by a higher-priority\n"
                        "    settings source and cannot be changed here.\n"),
            std::string::npos)
      << locked;
  // In a locked section, choosing another row and pressing Enter must write nothing, so the local
  // file still does not exist.
  f.Keys({K::kDown, K::kEnter});
  EXPECT_FALSE(std::filesystem::exists(f.host.Local()));
  f.Keys({K::kEsc});
  // Once the local file sets enabled itself, the section is free again although the user file
  // still says true.
  SbFileHost::Write(f.host.Local(), R"({"sandbox":{"enabled":false}})");
  f.Keys({K::kEnter});
  EXPECT_FALSE(f.panel->ModeLocked());
  EXPECT_EQ(f.panel->ModeBlocked(), "");
  // A local file that cannot be read keeps it locked.
  SbFileHost::Write(f.host.Local(), "{not json");
  // No key is pressed between the write and this check: the lock is worked out from the files at
  // the moment of the call.
  EXPECT_TRUE(f.panel->ModeLocked());
}

TEST(SandboxPanelTest, PlatformsAndDependenciesBlockTheMode) {
  // platforms is raw JSON spliced into the settings, deps holds the probe's errors, and want is
  // the full blocking text, empty when the section is free. The rows show that names match
  // regardless of case, that an empty list restricts nothing, and that control characters come out
  // in caret form. The texts expect a Linux build.
  const struct {
    std::string platforms;
    std::vector<std::string> deps;
    std::string want;
  } cases[] = {
      {R"(["darwin"])", {},
       "  Sandbox is not supported on this platform (linux).\n  Available platforms: darwin.\n"},
      {R"(["linux"])", {}, ""},
      {R"(["LINUX","darwin"])", {}, ""},
      {R"([])", {}, ""},
      {R"(["linux"])", {"bwrap not found"},
       "  Sandbox dependencies are missing:\n  - bwrap not found\n  Install them and reopen "
       "this panel.\n"},
      {R"(["x\u001b[2J"])", {},
       "  Sandbox is not supported on this platform (linux).\n  Available platforms: x^[[2J.\n"},
  };
  for (const auto& c : cases) {
    SbFixture f;
    SbFileHost::Write(f.host.Local(),
                      R"({"sandbox":{"enabled":true,"enabledPlatforms":)" + c.platforms + "}}");
    // Has to come before Open, since the panel takes its dependency check when it opens and
    // ModeBlocked uses the kept result.
    f.host.deps.errors = c.deps;
    f.Open();
    EXPECT_EQ(f.panel->ModeBlocked(), c.want) << c.platforms;
    // Switched off after opening: ModeBlocked asks the host each time, so even the missing
    // dependency kept from the check no longer blocks.
    f.host.service = false;  // without a running sandbox nothing blocks
    EXPECT_EQ(f.panel->ModeBlocked(), "") << c.platforms;
  }
}

TEST(SandboxPanelTest, AMissingToolShowsItsIssue) {
  SbFixture f;
  f.host.deps.errors = {"bwrap not found"};
  f.Open();
  EXPECT_TRUE(SbHasLine(f.Screen(), "    Dependencies  1 issue(s)"));
  f.Keys({K::kEnter});
  EXPECT_TRUE(SbHasLine(f.Screen(), "    - bwrap not found"));
  // The first Enter falls on the blocked Mode section and has no effect, so a single Esc is enough
  // to get back to the menu.
  f.Keys({K::kEnter, K::kEsc, K::kDown, K::kDown, K::kDown, K::kEnter});
  ASSERT_EQ(f.panel->Detail(), SandboxDetailKind::kDependencies);
  const std::vector<std::string> s = f.Screen();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 7),
            (std::vector<std::string>{"  Dependencies:", "", "    Platform: linux/amd64",
                                      "    Status:   1 issue(s)", "", "    Tools:",
                                      "      ⚠ bwrap not found"}));
  // Named hints where the problem names the tool.
  EXPECT_EQ(SandboxDependencyFixHint("bubblewrap (bwrap) not installed"),
            "↳ Install bubblewrap: apt install bubblewrap / dnf install bubblewrap / pacman -S "
            "bubblewrap");
  EXPECT_EQ(SandboxDependencyFixHint("unsupported platform: plan9"),
            i18n::T("sandbox.deps.fix_unsupported_platform"));
  // This wording matches no hint, which is why the Dependencies screen above shows the problem
  // without a line of advice.
  EXPECT_EQ(SandboxDependencyFixHint("bwrap not found"), "");
}

// The probe runs when the panel and the Mode or Dependencies section open,
// never while drawing or on other keys.
TEST(SandboxPanelTest, NoProbeWhileDrawing) {
  SbFixture f;
  f.Open();
  EXPECT_EQ(f.host.probes, 1);
  // The rounds alternate Down and Up, 50 of each, so the selection ends on row 0 and the next
  // Enter opens Mode.
  for (int i = 0; i < 100; ++i) {
    f.ph->Draw(80, 24);
    f.Keys({i % 2 == 0 ? K::kDown : K::kUp});
  }
  EXPECT_EQ(f.host.probes, 1);
  f.Keys({K::kEnter});  // Mode
  EXPECT_EQ(f.host.probes, 2);
  for (int i = 0; i < 50; ++i) f.ph->Draw(80, 24);
  EXPECT_EQ(f.host.probes, 2);
  // With the service off, opening Dependencies must skip the probe, so the count stays at 2.
  f.host.service = false;
  f.Keys({K::kEsc, K::kDown, K::kDown, K::kDown, K::kEnter});
  EXPECT_EQ(f.host.probes, 2);  // no sandbox: no check
}

// Renders the block of kind "body" by itself, so the height is exactly the number of rows offered,
// without the frame's share. The spec stays alive through the render because the context points at
// its theme. Returns nothing when no such block exists.
std::vector<std::string> SbConfigBody(SandboxPanel& p, int height) {
  panel::PanelSpec spec = p.Spec({80, 24});
  for (panel::PanelBlock& b : spec.blocks) {
    if (b.kind != "body") continue;
    std::vector<std::string> out;
    for (const std::string& l : b.render({80, height, &spec.theme})) {
      out.push_back(termui::StripAnsi(l));
    }
    return out;
  }
  return {};
}

TEST(SandboxPanelTest, ConfigScrollsWithHints) {
  SbFixture f;
  f.Open();
  f.Keys({K::kDown, K::kDown, K::kEnter});
  ASSERT_EQ(f.panel->Detail(), SandboxDetailKind::kConfig);
  std::vector<std::string> body = SbConfigBody(*f.panel, 10);
  ASSERT_EQ(body.size(), 10u);
  EXPECT_EQ(body[1], "    Excluded Commands");
  // Of the 15 lines, 9 fit above the hint row, which leaves 15 - 9 = 6 below.
  EXPECT_EQ(body[9], "      ↓ 6 more below");
  f.Keys({K::kDown, K::kUp});  // plain arrows do nothing
  EXPECT_EQ(f.panel->ConfigScroll().offset, 0);
  f.Keys({K::kShiftDown});
  body = SbConfigBody(*f.panel, 10);
  EXPECT_EQ(body[9], "      ↓ 5 more below");  // between the ends: only below
  // Eleven steps in total, but the offset stops at 15 - 9 = 6. The last text row then shows the
  // final line, and the hint turns to the lines above.
  for (int i = 0; i < 10; ++i) f.Keys({K::kShiftDown});
  body = SbConfigBody(*f.panel, 10);
  EXPECT_EQ(f.panel->ConfigScroll().offset, 6);
  EXPECT_EQ(body[8], "    None");
  EXPECT_EQ(body[9], "      ↑ 6 more above");
  EXPECT_EQ(SbConfigBody(*f.panel, 1).size(), 1u);  // one row, no hint
  f.Keys({K::kEsc});
  // Leaving the section resets the scroll state, so the next visit starts at the top.
  EXPECT_EQ(f.panel->ConfigScroll().total, 0);
  EXPECT_EQ(f.panel->Cursor(), 2);
}

TEST(SandboxPanelTest, ConfigLinesFromTheSettings) {
  SbFixture f;
  SbFileHost::Write(f.host.Local(), R"({"sandbox":{"excludedCommands":["git","npm *"],
      "filesystem":{"denyRead":["~/.ssh"],"allowWrite":["/tmp"],"denyWrite":["/etc"]},
      "network":{"allowedDomains":["a.com","b.org"],"allowUnixSockets":["/run/x.sock"]}}})");
  f.Open();
  // A direction without entries gets no line: the read section shows only Denied, while the write
  // section shows both Allowed and Denied.
  EXPECT_EQ(SandboxConfigText(f.host.EffectiveSandboxSettings()),
            (std::vector<std::string>{"", "    Excluded Commands", "    git, npm *", "",
                                      "    Filesystem Read Restrictions", "    Denied: ~/.ssh", "",
                                      "    Filesystem Write Restrictions", "    Allowed: /tmp",
                                      "    Denied: /etc", "", "    Network Restrictions",
                                      "    Allowed: a.com, b.org", "", "    Allowed Unix Sockets",
                                      "    /run/x.sock"}));
  EXPECT_TRUE(SbHasLine(f.Screen(), "    Config        allowedDomains: 2, allowWrite: 1"));
}

TEST(SandboxPanelTest, RemovingExcludedCommands) {
  SbFixture f;
  SbFileHost::Write(f.host.User(), R"({"sandbox":{"excludedCommands":["user-only"]}})");
  SbFileHost::Write(f.host.Local(),
                    R"({"keep":1,"sandbox":{"enabled":true,"excludedCommands":["a","b","c"]}})");
  f.Open();
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter});
  ASSERT_EQ(f.panel->Detail(), SandboxDetailKind::kExclude);
  ASSERT_NE(f.panel->FocusedComponent(), nullptr);  // the input has the keys
  f.Keys({K::kTab});
  EXPECT_EQ(f.panel->FocusedComponent(), nullptr);
  // The merged list puts the user file's pattern first, so row 0 is the one the local file does
  // not own.
  EXPECT_EQ(f.panel->ExcludedCommands(), (std::vector<std::string>{"user-only", "a", "b", "c"}));
  // The user file's pattern cannot be removed here.
  const std::string before = SbFileHost::Read(f.host.Local());
  f.Keys({K::kBackspace});
  EXPECT_EQ(f.panel->StatusMsg(), i18n::T("sandbox.mode.locked"));
  EXPECT_EQ(SbFileHost::Read(f.host.Local()), before);
  // The last of the local three: the selection follows to the new last row.
  f.Keys({K::kDown, K::kDown, K::kDown, K::kDelete});
  EXPECT_EQ(f.panel->StatusMsg(), "Removed \"c\" from excluded commands.");
  EXPECT_EQ(f.panel->ExcludeCursor(), 2);
  EXPECT_TRUE(SbHasLine(f.Screen(), "  Removed \"c\" from excluded commands."));
  // The selection again follows the shrinking list: the first key removes "b" on row 2, the second
  // removes "a" on row 1.
  f.Keys({K::kBackspace, K::kBackspace});
  EXPECT_EQ(f.panel->ExcludedCommands(), (std::vector<std::string>{"user-only"}));
  auto j = base::json::Json::parse(SbFileHost::Read(f.host.Local()));
  EXPECT_EQ(j["keep"], 1);
  // The key stays as an empty array instead of vanishing from the file.
  EXPECT_EQ(j["sandbox"]["excludedCommands"], base::json::Json::array());
  f.Keys({K::kEsc});
  EXPECT_EQ(f.panel->Detail(), SandboxDetailKind::kOverrides);
  EXPECT_EQ(f.panel->OverridesCursor(), 2);
}

TEST(SandboxPanelTest, RemovingTheOnlyPattern) {
  SbFixture f;
  SbFileHost::Write(f.host.Local(), R"({"sandbox":{"enabled":true,"excludedCommands":["git"]}})");
  f.Open();
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter, K::kTab, K::kBackspace});
  // The last row's index would be -1 for the emptied list; the cursor must stop at 0.
  EXPECT_EQ(f.panel->ExcludeCursor(), 0);
  const std::vector<std::string> s = f.Screen();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 3),
            (std::vector<std::string>{"  Excluded commands:", "", "  No excluded commands configured."}));
  f.Keys({K::kBackspace, K::kUp, K::kDown, K::kTab});  // nothing to remove, move or focus
  EXPECT_EQ(f.panel->ExcludeCursor(), 0);
  EXPECT_EQ(f.panel->FocusedComponent(), nullptr);
}

std::string SbLocalExcludes(SbFixture& f) {
  auto local = config::ReadSandboxLocal(f.host.env, f.host.cwd);
  if (!local || !*local || !(*local)->excluded_commands) return "<none>";
  std::string out;
  for (const std::string& p : *(*local)->excluded_commands) out += "[" + p + "]";
  return out;
}

TEST(SandboxPanelTest, TheInputAddsPatterns) {
  SbFixture f;
  SbFileHost::Write(f.host.Local(), R"({"sandbox":{"enabled":true,"excludedCommands":["ls"]}})");
  f.Open();
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter});
  ASSERT_NE(f.panel->FocusedComponent(), nullptr);
  EXPECT_TRUE(SbHasLine(f.Screen(), "Type a new command pattern (e.g. git or docker:*)"));
  // The spaces around the pattern are trimmed before it is stored, as the next checks show.
  f.ph->Type("  git  ");
  f.Keys({K::kEnter});
  EXPECT_EQ(f.panel->StatusMsg(), "Added \"git\" to excluded commands.");
  EXPECT_EQ(SbLocalExcludes(f), "[ls][git]");
  EXPECT_EQ(f.panel->ExcludeInput().Value(), "");
  ASSERT_NE(f.panel->FocusedComponent(), nullptr);  // several in a row
  // Typing keeps the status line; the rows are not highlighted meanwhile.
  f.ph->Type("git");
  EXPECT_EQ(f.panel->StatusMsg(), "Added \"git\" to excluded commands.");
  EXPECT_TRUE(SbHasLine(f.Screen(), "    ls"));
  f.Keys({K::kEnter});
  EXPECT_EQ(f.panel->StatusMsg(), "\"git\" is already in excluded commands.");
  EXPECT_EQ(f.panel->ExcludeInput().Value(), "");
  f.ph->Type("   ");
  f.Keys({K::kEnter});
  EXPECT_EQ(f.panel->StatusMsg(), "Command pattern cannot be empty.");
  // A refused blank entry stays in the input as typed, whereas a duplicate is cleared like an
  // added one.
  EXPECT_EQ(f.panel->ExcludeInput().Value(), "   ");
  EXPECT_EQ(SbLocalExcludes(f), "[ls][git]");
  // Up on the input's row: the list, whose next key clears the status.
  f.Keys({K::kUp});
  EXPECT_EQ(f.panel->FocusedComponent(), nullptr);
  EXPECT_TRUE(SbHasLine(f.Screen(), "  › ls"));
  f.Keys({K::kUp});
  EXPECT_EQ(f.panel->StatusMsg(), "");
  f.Keys({K::kDown, K::kDown});  // past the last row: the input
  EXPECT_NE(f.panel->FocusedComponent(), nullptr);
  // Shift-Tab goes back to the list, and Enter on a list row moves the focus to the input again.
  f.Keys({K::kShiftTab, K::kEnter});
  EXPECT_NE(f.panel->FocusedComponent(), nullptr);
  // Esc: the list, then the Overrides section with the input cleared.
  f.Keys({K::kEsc, K::kEsc});
  EXPECT_EQ(f.panel->Detail(), SandboxDetailKind::kOverrides);
  EXPECT_EQ(f.panel->ExcludeInput().Value(), "");
  EXPECT_EQ(f.panel->FocusedComponent(), nullptr);
}

TEST(SandboxPanelTest, AMegabytePastedPatternIsWrittenWhole) {
  SbFixture f;
  SbFileHost::Write(f.host.Local(), R"({"sandbox":{"enabled":true}})");
  f.Open();
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter});
  // Each character takes one byte in UTF-8, so the byte count checked below equals the character
  // count: 1048576, or 1048575 if the escape is dropped.
  std::u32string big(1 << 20, U'y');
  big[7] = U'\x1b';
  // Sent as one paste message, the way a terminal delivers a block of text, instead of a million
  // separate keys.
  f.ph->Send(termui::KeyMsg{.type = K::kRunes, .runes = big, .paste = true});
  SbDrawsClean(*f.panel, 80, 24);
  f.Keys({K::kEnter});
  // The failure output is cut to 80 bytes because the status contains the whole pattern.
  ASSERT_TRUE(f.panel->StatusMsg().starts_with("Added \"")) << f.panel->StatusMsg().substr(0, 80);
  const std::vector<std::string> list = f.panel->ExcludedCommands();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GE(list[0].size(), (1u << 20) - 1);  // the editor may drop the escape
  SbDrawsClean(*f.panel, 80, 24);
}

// A local file that is not JSON is refused and kept; the status names it.
TEST(SandboxPanelTest, ALocalFileThatIsNotJsonIsKept) {
  SbFixture f;
  SbFileHost::Write(f.host.User(), R"({"sandbox":{"enabled":true}})");
  const std::string broken = "{\"sandbox\": {\"enabled\": tru";
  SbFileHost::Write(f.host.Local(), broken);
  f.Open();
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kEnter});
  EXPECT_TRUE(f.panel->StatusMsg().starts_with("parse settings: ")) << f.panel->StatusMsg();
  // A failed commit stays in its section; a successful one would have returned to the menu.
  EXPECT_EQ(f.panel->Detail(), SandboxDetailKind::kOverrides);
  EXPECT_EQ(SbFileHost::Read(f.host.Local()), broken);
}

TEST(SandboxPanelTest, ChineseSummariesLineUp) {
  SbFixture f;
  f.Open();
  // Switched after the panel is open, so the labels must be looked up while drawing and not stored
  // when the panel is built.
  i18n::Set("zh");
  const std::vector<std::string> s = f.Screen();
  // Restored before the assertions, because a failing ASSERT returns at once and would leave
  // Chinese set.
  i18n::Set("en");
  std::vector<int> starts;
  for (size_t i = 2; i < 6; ++i) {
    const std::string& row = s[i];
    // The summary starts after the label and at least two spaces.
    const size_t gap = row.find("  ", 4);
    ASSERT_NE(gap, std::string::npos) << row;
    size_t at = row.find_first_not_of(' ', gap);
    // Measured in screen columns, since a Chinese character takes three bytes but two columns and
    // byte offsets would differ between rows that line up.
    starts.push_back(termui::StringWidth(row.substr(0, at)));
  }
  for (int st : starts) EXPECT_EQ(st, starts[0]);
}

// Outside text in caret form in every section at every size; a pattern of
// a megabyte is drawn whole (the frame wraps it).
TEST(SandboxPanelTest, HostileTextAndEverySize) {
  // Key paths from a fresh menu to the six views: the menu itself, Mode, Overrides, Config,
  // Dependencies and the pattern editor.
  const std::vector<std::vector<K>> paths = {
      {}, {K::kEnter}, {K::kDown, K::kEnter}, {K::kDown, K::kDown, K::kEnter},
      {K::kDown, K::kDown, K::kDown, K::kEnter}, {K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter}};
  const std::string hostile =
      R"({"sandbox":{"enabled":true,"excludedCommands":["\u001b]0;t\u0007ev\nil","\u0000nul",)"
      R"("\u00e9\u6f22"],"network":{"allowedDomains":["\u001b[31mred"]}}})";
  const std::string big(1 << 20, 'x');
  for (const std::string& local :
       {hostile, R"({"sandbox":{"enabled":true,"excludedCommands":[")" + big + R"("]}})"}) {
    SbFixture f;
    SbFileHost::Write(f.host.Local(), local);
    // Raw escape and invalid UTF-8 bytes, given directly because the probe's text does not pass
    // through the JSON parser.
    f.host.deps.errors = {"probe failed: \x1b[2J\xff\xfe"};
    for (const auto& path : paths) {
      f.Open();
      for (K k : path) f.ph->Press(k);
      // Only the short file is drawn at the 40 tiny sizes; a megabyte pattern wrapped into a
      // single column would make about a million lines per frame.
      if (local.size() < 1000) {
        for (int w = 1; w <= 10; ++w) {
          for (int h : {1, 4, 8, 12}) SbDrawsClean(*f.panel, w, h);
        }
      }
      SbDrawsClean(*f.panel, 30, 12);
      SbDrawsClean(*f.panel, 80, 24);
    }
  }
  SbFixture f;
  SbFileHost::Write(f.host.Local(), hostile);
  f.Open();
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kDown, K::kEnter});
  // Checks the exact caret form: escape becomes ^[, bell becomes ^G and the newline becomes ^J, so
  // the pattern stays on one row.
  EXPECT_TRUE(SbHasLine(f.Screen(), "^[]0;t^Gev^Jil"));
}

}  // namespace
}  // namespace zedod::cli::tui::core
