// The team panel: the sort and column tables, the rows' labels, each action
// against a loopback team-task server recording every request (set, edit,
// mark as done, each followed by a fetch), the error view, keys behind the
// loading and error views, a list arriving during an edit, 1,000 tasks
// scrolled with Shift+↑↓, CJK texts lining up, hostile texts and tiny sizes.
#include "cli/tui/pluginmgr/team_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/presence/client.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/panel/panel_test_host.h"
#include "fakegateway/fake_gateway.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;
using presence::Task;

// Every task built here is "in_progress". An empty `beat` is a heartbeat that does not parse, so
// tests that pass "" leave the order to owner, name and e-mail.
Task TeamTask(std::string id, std::string name, std::string email, std::string beat,
              std::string desc = "work", std::string branch = "main") {
  Task t;
  t.id = std::move(id);
  t.user_name = std::move(name);
  t.user_email = std::move(email);
  t.last_heartbeat = std::move(beat);
  t.description = std::move(desc);
  t.branch = std::move(branch);
  t.status = "in_progress";
  return t;
}

// Reducing a list to its ids lets a wrong order show up in a failure as a short list of strings.
std::vector<std::string> TeamIds(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.id);
  return out;
}

// The multi-task inputs are listed out of order, so a sort that changed nothing would fail. In
// "own first" the user is named Zed, who would follow Ann by name, which shows that ownership
// outranks the name. In the heartbeat case "yesterday" does not parse and counts as the earliest,
// so "bad" ends up behind the January task.
TEST(TeamPanelTest, SortOrder) {
  const std::string me = "me@x.io";
  const struct {
    const char* name;
    std::vector<Task> in;
    std::vector<std::string> want;
  } cases[] = {
      {"own first",
       {TeamTask("a", "Ann", "ann@x.io", "2026-01-01T00:00:00Z"),
        TeamTask("m", "Zed", me, "2026-01-01T00:00:00Z")},
       {"m", "a"}},
      {"names ignore case",
       {TeamTask("b", "bob", "b@x.io", ""), TeamTask("a", "Alice", "a@x.io", "")},
       {"a", "b"}},
      {"same name: by e-mail",
       {TeamTask("2", "Sam", "z@x.io", ""), TeamTask("1", "Sam", "a@x.io", "")},
       {"1", "2"}},
      {"same e-mail: newest heartbeat first; unparsable last",
       {TeamTask("old", "Sam", "s@x.io", "2026-01-01T00:00:00Z"),
        TeamTask("bad", "Sam", "s@x.io", "yesterday"),
        TeamTask("new", "Sam", "s@x.io", "2026-03-01T00:00:00Z")},
       {"new", "old", "bad"}},
      {"one task stays", {TeamTask("x", "", "", "junk")}, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TeamIds(SortTeamTasks(c.in, me)), c.want);
  }
}

// Four tasks form three e-mail groups. The own e-mail gives "you" even though the task has the
// name "Me", a missing name falls back to the e-mail, and an empty description or branch gets a
// placeholder instead of a blank cell.
TEST(TeamPanelTest, RowLabels) {
  const std::vector<Task> tasks = {
      TeamTask("1", "Me", "me@x.io", "", ""), TeamTask("2", "", "anon@x.io", "", "d", ""),
      TeamTask("3", "Bo", "bo@x.io", ""), TeamTask("4", "Bo", "bo@x.io", "")};
  const std::vector<TeamTaskRow> rows = TeamRows(tasks, "me@x.io");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "you");
  EXPECT_EQ(rows[0].desc, "(no task)");
  EXPECT_EQ(rows[1].name, "anon@x.io");
  EXPECT_EQ(rows[1].branch, "-");
  EXPECT_EQ(rows[2].name, "Bo");
  EXPECT_EQ(rows[3].name, "");  // the group's second row
}

TEST(TeamPanelTest, ColumnWidths) {
  // One ASCII row whose text lengths are the wanted column widths. Its "5m ago" takes 6 columns in
  // every case, which the expected widths below depend on.
  auto rows = [](int name, int desc, int branch) {
    return std::vector<TeamTaskRow>{{.name = std::string(name, 'n'),
                                     .desc = std::string(desc, 'd'),
                                     .branch = std::string(branch, 'b'),
                                     .ago = "5m ago"}};
  };
  // A row spends 19 columns outside the three cells: 4 of indent, three separators of 3, and 6 for
  // "5m ago". At width 80 that leaves 61, so 10 and 12 leave 39 for the description. At 70 it
  // leaves 51, and 18 plus the description's floor of 12 leave 21 for the branch. At 49 it leaves
  // 30, exactly the floors 8, 12 and 10. At 40 only 21 remain, less than the floors need, so name
  // and branch keep their capped widths.
  const struct {
    int name, desc, branch, width;
    TeamColumns want;
  } cases[] = {
      {3, 5, 2, 80, {8, 12, 10}},         // floors
      {30, 100, 40, 200, {18, 100, 28}},  // caps on name and branch
      {10, 60, 12, 80, {10, 39, 12}},     // the description takes the rest
      {3, 5, 2, 10, {8, 12, 10}},         // 24-column floor: wider than the block
      {18, 40, 28, 70, {18, 12, 21}},     // the branch gives way first
      {18, 40, 10, 49, {8, 12, 10}},      // then the name
      {18, 40, 28, 40, {18, 12, 28}},     // neither can: rows overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.name << "," << c.desc << "," << c.branch << "@" << c.width);
    EXPECT_EQ(TeamColumnWidths(rows(c.name, c.desc, c.branch), c.width), c.want);
  }
}

// The session's task, recorded.
class FakeTeamIntent final : public TeamIntent {
 public:
  std::string CurrentTaskID() const override {
    std::lock_guard lock(mu);
    return current;
  }
  // The call is recorded even when the id does not match, but the session's task is forgotten only
  // when it does.
  void ClearCurrentTask(std::string_view id) override {
    std::lock_guard lock(mu);
    if (current == id) current.clear();
    calls.push_back("clear " + std::string(id));
  }
  void SetIntent(const base::Context&, std::string d) override {
    std::lock_guard lock(mu);
    calls.push_back("set " + d);
  }
  // This records the id held at the time of the call and leaves `current` set, so a panel using
  // this fake still sees a session task afterwards.
  void CompleteTask(const base::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("complete " + current);
  }
  // Mutable because the const CurrentTaskID locks it too. The tests read and set the fields
  // without it, as Run executes each command on the test's own thread.
  mutable std::mutex mu;  // guards current, calls
  std::string current;
  std::vector<std::string> calls;
};

// This fixed list answers every successful GET. Writes do not change it, so a task marked as done
// is back after the next fetch.
constexpr std::string_view kTeamListJSON =
    R"({"code":0,"data":[{"id":"t1","user_name":"Me","user_email":"me@x.io","branch":"feat",)"
    R"("description":"mine","status":"in_progress","last_heartbeat":"2026-01-01T00:00:00Z"},)"
    R"({"id":"t2","user_name":"Ann","user_email":"ann@x.io","branch":"main",)"
    R"("description":"hers","status":"in_progress","last_heartbeat":"2026-01-01T00:00:00Z"}]})";

// Wires a panel to a loopback server and a recording intent. The server's handler and the dismiss
// callback both capture `this`, so a fixture must stay where it was built and not be copied or
// moved.
struct TeamFixture {
  fakegateway::FakeGateway server;
  std::shared_ptr<FakeTeamIntent> intent = std::make_shared<FakeTeamIntent>();
  std::shared_ptr<TeamPanel> panel;
  panel::testing::PanelHost host{nullptr};
  int dismissed = 0;
  bool fail_list = false;

  TeamFixture() {
    server.SetHandler([this](const fakegateway::RecordedRequest& r) {
      if (r.method == "GET") {
        // The error text carries a screen-clearing sequence, a newline and an invalid UTF-8 byte,
        // so the error view is tested with text that must be sanitised first.
        if (fail_list) return fakegateway::Response::Error(500, "down \x1b[2J\n\xff");
        return fakegateway::Response::Json(std::string(kTeamListJSON));
      }
      return fakegateway::Response::Json(R"({"code":0,"data":null})");
    });
    TeamPanelDeps deps;
    deps.my_email = "me@x.io";
    deps.repo_url = "git@x.io:team/app.git";
    deps.client = Client();
    deps.intent = intent;
    deps.dismiss = [this] { ++dismissed; };
    panel = std::make_shared<TeamPanel>(std::move(deps));
    host = panel::testing::PanelHost(panel);
  }
  // Runs a command the panel returned, as the toolkit would, and hands its
  // result back as the UI model does.
  void Run(const termui::Cmd& cmd) {
    // The ASSERT macros return from Run only. The calling test carries on after such a failure.
    ASSERT_TRUE(cmd);
    termui::Msg msg = cmd();
    const auto* m = msg.As<PresenceTeamMsg>();
    ASSERT_NE(m, nullptr);
    if (m->err) {
      // SetError expects text its caller has already sanitised, so the fixture does here what the
      // UI model has to do.
      panel->SetError(termui::Sanitize(m->err->What()));
    } else {
      panel->SetTasks(m->tasks);
    }
  }
  // Fetches without going through a panel action, so a test can deliver a list at any moment, even
  // in the middle of an edit.
  void Load() {
    Run([this] {
      return FetchTeamTasks(base::Context::Background(), *Client(), "git@x.io:team/app.git");
    });
  }
  // The 7 is the workspace id that the expected query string and PATCH bodies below contain.
  std::shared_ptr<const presence::Client> Client() {
    return std::make_shared<const presence::Client>(
        server.BaseUrl(), []() -> base::Result<std::string> { return std::string("tok"); }, 7);
  }
  termui::Cmd Press(K k) { return host.Press(k); }
  // Requests other than GET, in the order received, each as "METHOD path body". Comparing the
  // whole list also catches writes that should not have happened.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path + " " + r.body);
    }
    return out;
  }
  size_t Fetches() const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == "GET" ? 1 : 0;
    return n;
  }
  std::string Screen(int w = 80, int h = 24) {
    std::string out;
    for (const std::string& l : host.Screen(w, h)) out += l + "\n";
    return out;
  }
};

const std::string kTeamTaskPath = "/code/api/v1/experiment/presence/teamtasks";

TEST(TeamPanelTest, FetchedListGroupsAndShowsTheSessionTask) {
  TeamFixture f;
  EXPECT_NE(f.Screen().find("Loading..."), std::string::npos);
  f.Load();
  const auto& reqs = f.server.Requests();
  ASSERT_FALSE(reqs.empty());
  // The repository URL must arrive percent-encoded: "@" as %40, ":" as %3A and "/" as %2F.
  EXPECT_EQ(
      reqs[0].target,
      kTeamTaskPath + "?repo_url=git%40x.io%3Ateam%2Fapp.git&status=in_progress&workspace_id=7");
  const std::string s = f.Screen();
  EXPECT_NE(s.find("No task for this session"), std::string::npos) << s;
  EXPECT_NE(s.find("› Set task"), std::string::npos) << s;
  EXPECT_NE(s.find("Team (2 tasks)"), std::string::npos) << s;
  // The texts are short, so the columns sit at their floors: "you" is padded to 8, "mine" to 12
  // and "feat" to 10, after an indent of 4.
  EXPECT_NE(s.find("    you      · mine         · feat       · "), std::string::npos) << s;
  EXPECT_NE(s.find("    Ann      · hers         · main       · "), std::string::npos) << s;
}

// One fixture goes through all the actions in turn, so each step depends on the cursor position
// and the session task left by the one before.
TEST(TeamPanelTest, SetEditAndCompleteEachRefetch) {
  TeamFixture f;
  f.Load();
  // Set task: typed, committed through the intent extractor, then fetched.
  EXPECT_FALSE(f.Press(K::kEnter));
  ASSERT_EQ(f.panel->phase(), TeamPanel::Phase::kEdit);
  EXPECT_FALSE(f.Press(K::kEnter));  // empty: the edit stays
  EXPECT_EQ(f.panel->phase(), TeamPanel::Phase::kEdit);
  f.host.Type("  fix login  ");
  // Counted just before the commit, so the check below proves that the action itself caused
  // exactly one fetch.
  const size_t fetches = f.Fetches();
  f.Run(f.Press(K::kEnter));
  // The spaces typed around the text are trimmed before it reaches the intent.
  EXPECT_EQ(f.intent->calls, std::vector<std::string>{"set fix login"});
  EXPECT_EQ(f.Fetches(), fetches + 1);
  // The session's task now: edit its description.
  f.intent->current = "t1";
  f.Load();
  EXPECT_NE(f.Screen().find("Your task: mine"), std::string::npos);
  EXPECT_FALSE(f.Press(K::kEnter));  // Edit description
  EXPECT_EQ(f.panel->edit_text(), "mine");
  EXPECT_EQ(f.panel->edit_target(), "t1");
  // The cursor starts at the end of the loaded text: Backspace turns "mine" into "min", and typing
  // "ed twice" makes "mined twice".
  f.Press(K::kBackspace);
  f.host.Type("ed twice");
  f.Run(f.Press(K::kEnter));
  // Mark as done on the user's own task from the menu: patched, then fetched.
  EXPECT_FALSE(f.Press(K::kDown));
  // With a session task there are two top actions, so choices 0 and 1 are those and choice 2 is
  // the first row.
  EXPECT_FALSE(f.Press(K::kDown));  // the first row: "you"
  EXPECT_FALSE(f.Press(K::kEnter));
  ASSERT_EQ(f.panel->phase(), TeamPanel::Phase::kActions);
  f.Run(f.Press(K::kEnter));
  EXPECT_EQ(f.intent->current, "");  // forgotten: it was the session's
  // Only two writes reach the server. Setting a new task went through the intent, while editing
  // and completing an existing one are sent as PATCH requests.
  EXPECT_EQ(
      f.Writes(),
      (std::vector<std::string>{
          "PATCH " + kTeamTaskPath + "/t1 {\"workspace_id\":7,\"description\":\"mined twice\"}",
          "PATCH " + kTeamTaskPath + "/t1 {\"workspace_id\":7,\"status\":\"completed\"}"}));
  // Another user's task opens read-only.
  f.Press(K::kDown);
  // With the session task forgotten there is one top action again, and the fixed list still holds
  // t1 at choice 1. The second Down therefore lands on Ann's t2.
  f.Press(K::kDown);
  f.Press(K::kEnter);
  EXPECT_EQ(f.panel->phase(), TeamPanel::Phase::kReadOnly);
  EXPECT_NE(f.Screen().find("Owner: Ann"), std::string::npos);
  EXPECT_NE(f.Screen().find("Status: active"), std::string::npos);
  EXPECT_FALSE(f.Press(K::kEnter));
  EXPECT_EQ(f.panel->phase(), TeamPanel::Phase::kMain);
}

// The top action takes another route than the menu: the intent completes the task, and no "clear"
// call is recorded.
TEST(TeamPanelTest, MarkAsDoneOfTheSessionTaskCompletesItAndRemovesTheRow) {
  TeamFixture f;
  f.intent->current = "t1";
  f.Load();
  f.Press(K::kDown);  // Mark as done
  // The command is held back so that the next check sees the panel before any fetch. Running it
  // brings the fixed list back, t1 included.
  termui::Cmd cmd = f.Press(K::kEnter);
  EXPECT_EQ(f.panel->tasks().size(), 1u);  // removed at once
  f.Run(cmd);
  EXPECT_EQ(f.intent->calls, std::vector<std::string>{"complete t1"});
}

TEST(TeamPanelTest, AFailedFetchShowsTheErrorAndOnlyEscActsBehindIt) {
  TeamFixture f;
  // Loading: Enter would start an edit behind the view; it does nothing.
  EXPECT_FALSE(f.Press(K::kEnter));
  EXPECT_EQ(f.panel->phase(), TeamPanel::Phase::kMain);
  f.fail_list = true;
  f.Load();
  const std::string s = f.Screen();
  EXPECT_NE(s.find("  Error: "), std::string::npos) << s;
  EXPECT_NE(s.find("Press Esc to close"), std::string::npos) << s;
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  // Each of these keys does something in the main list. Behind the error none may return a command
  // or leave the main phase.
  for (K k : {K::kEnter, K::kDown, K::kEnter, K::kShiftDown}) EXPECT_FALSE(f.Press(k));
  EXPECT_EQ(f.panel->phase(), TeamPanel::Phase::kMain);
  EXPECT_TRUE(f.Writes().empty());
  f.Press(K::kEsc);
  EXPECT_EQ(f.dismissed, 1);
  // The next good list replaces the error.
  f.fail_list = false;
  f.Load();
  EXPECT_EQ(f.Screen().find("Error:"), std::string::npos);
}

TEST(TeamPanelTest, AListArrivingDuringAnEditKeepsTheEdit) {
  TeamFixture f;
  f.Load();
  f.Press(K::kEnter);
  f.host.Type("half typed");
  // The new list must neither close the editor nor touch the text in it.
  f.Load();  // a refetch of an earlier action lands now
  EXPECT_EQ(f.panel->phase(), TeamPanel::Phase::kEdit);
  EXPECT_EQ(f.panel->edit_text(), "half typed");
  f.Press(K::kEsc);
  f.Press(K::kEnter);  // a new edit starts empty
  // Esc drops the typed text, so "half typed" must not come back in the next edit.
  EXPECT_EQ(f.panel->edit_text(), "");
}

TEST(TeamPanelTest, AThousandTasksScrollAndTheCursorStaysVisible) {
  TeamPanelDeps deps;
  deps.my_email = "me@x.io";
  auto p = std::make_shared<TeamPanel>(std::move(deps));
  panel::testing::PanelHost host(p);
  std::vector<Task> tasks;
  for (int i = 0; i < 1000; ++i) {
    // Numbering from 1000 keeps all names at four digits, so sorting by name matches the numeric
    // order. Distinct e-mails give every row its own label.
    tasks.push_back(TeamTask("t" + std::to_string(i), "user" + std::to_string(1000 + i),
                             "u" + std::to_string(1000 + i) + "@x.io", ""));
  }
  p->SetTasks(tasks);
  (void)host.Draw(80, 24);
  host.Press(K::kShiftUp);
  EXPECT_EQ(p->scroll(), 0);
  for (int i = 0; i < 5; ++i) host.Press(K::kShiftDown);
  EXPECT_EQ(p->scroll(), 5);
  std::string s;
  for (const std::string& l : host.Screen(80, 24)) s += l + "\n";
  // Five steps down hide user1000 to user1004, so user1005 is the first row left in view.
  EXPECT_NE(s.find("user1005"), std::string::npos) << s;
  EXPECT_EQ(s.find("user1004"), std::string::npos) << s;
  // Choice 0 is the single top action and the rows are choices 1 to 1000, so a thousand presses
  // end on user1999. The view has to follow the cursor there from its scrolled position.
  for (int i = 0; i < 1000; ++i) host.Press(K::kDown);  // to the last row
  (void)host.Draw(80, 24);
  s.clear();
  for (const std::string& l : host.Screen(80, 24)) s += l + "\n";
  EXPECT_NE(s.find("› user1999"), std::string::npos) << s;
  EXPECT_EQ(p->choice(), 1000);
}

TEST(TeamPanelTest, CJKTextsLineUp) {
  TeamPanelDeps deps;
  deps.my_email = "me@x.io";
  auto p = std::make_shared<TeamPanel>(std::move(deps));
  panel::testing::PanelHost host(p);
  p->SetTasks({TeamTask("1", "王小明", "w@x.io", "", "修复登录问题", "功能/登录"),
               TeamTask("2", "Ann", "a@x.io", "", "short", "main")});
  std::vector<int> seps;
  for (const std::string& l : host.Screen(80, 24)) {
    const size_t at = l.find(" · ");
    if (l.find("王小明") == std::string::npos && l.find("Ann") == std::string::npos) continue;
    // Positions are compared in terminal columns, not bytes: "王小明" takes 9 bytes in UTF-8 but 6
    // columns.
    seps.push_back(termui::StringWidth(l.substr(0, at)));
    const size_t second = l.find(" · ", at + 1);
    seps.push_back(termui::StringWidth(l.substr(0, second)));
  }
  // Two separators for each of the two rows. Entries 0 and 2 are the first separators, 1 and 3 the
  // second, so the check holds whichever row is drawn first.
  ASSERT_EQ(seps.size(), 4u);
  EXPECT_EQ(seps[0], seps[2]);
  EXPECT_EQ(seps[1], seps[3]);
}

// At 1 to 10 columns every line is exactly as wide as offered (the frame
// may grow taller than offered: essential rows wrap).
void TeamTinySizes(panel::Panel& p) {
  for (int w = 1; w <= 10; ++w) {
    for (int h : {1, 2, 5, 24}) {
      for (const std::string& l : termui::SplitLines(panel::RenderSpecPanel(p, w, h))) {
        // A wide character alone does not fit one column.
        const int drawn = termui::StringWidth(termui::StripAnsi(l));
        EXPECT_TRUE(drawn == w || (w == 1 && drawn == 2)) << w << "x" << h;
      }
    }
  }
}

TEST(TeamPanelTest, HostileTextsAndTinySizes) {
  TeamPanelDeps deps;
  deps.my_email = "me@x.io";
  auto p = std::make_shared<TeamPanel>(std::move(deps));
  panel::testing::PanelHost host(p);
  // Combines a screen clear, a title sequence ended by a bell, a line break, invalid UTF-8 and a
  // run of 500 characters, covering both control bytes and overlong text.
  const std::string evil = "\x1b[2J\x1b]0;t\a\r\nbad\xff\xfe" + std::string(500, 'x');
  Task t = TeamTask("1", evil, evil, evil, evil, evil);
  t.status = evil;
  p->SetTasks({t, TeamTask("2", "me", "me@x.io", "")});
  for (const std::string& l : host.Draw(80, 24).lines) EXPECT_EQ(l.find('\a'), std::string::npos);
  TeamTinySizes(*p);
  host.Press(K::kDown);
  host.Press(K::kDown);
  // The choices run from 0 to 2, so this third Down stays on the last row. That row is the other
  // user's, because the own task sorts first although it was passed second.
  host.Press(K::kDown);
  host.Press(K::kEnter);  // the other's read-only view
  EXPECT_EQ(p->phase(), TeamPanel::Phase::kReadOnly);
  // The read-only lines are essential: a long description wraps.
  const std::string drawn = panel::RenderSpecPanel(*p, 80, 24);
  EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(drawn.find('\a'), std::string::npos);
  // The escape byte is drawn as the visible characters "^[", so the sequence stays readable as
  // text but no longer acts on the terminal.
  EXPECT_NE(drawn.find("^[[2J"), std::string::npos);
  // Repeated because the panel is now in the read-only view, whose wrapped lines must keep to the
  // offered width as well.
  TeamTinySizes(*p);
}

}  // namespace
}  // namespace zedod::cli::tui::core
