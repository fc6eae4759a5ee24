// The reminder collection, the skills, plan-mode and context-usage
// providers, and the agent's plan state (its switch, its restore, plan-file
// tracking and its record form) with the real permission engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_test_support.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "message/utils.h"
#include "permission/engine.h"
#include "prompt/prompt.h"
#include "skill/skill.h"

namespace zedod::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A provider answering from a table; counts how often it was asked.
struct TableProvider final : ReminderProvider {
  std::string name;
  std::vector<int> points;
  std::string text;
  // When set, Provide fails with this message instead of returning `text`.
  std::optional<std::string> fail;
  // When set, Multiple() is true and the answers come from ProvideMultiple, one reminder for each
  // string.
  std::optional<std::vector<std::string>> multiple;
  int asked = 0;
  std::string Name() const override { return name; }
  std::vector<int> Points() const override { return points; }
  bool Multiple() const override { return multiple.has_value(); }
  base::Result<ReminderResult> Provide(int, const ReminderContext&) override {
    // Counted before the failure, so `asked` includes calls that fail.
    ++asked;
    if (fail) return base::Fail(base::Error(*fail));
    return ReminderResult{text, {}};
  }
  base::Result<std::vector<std::string>> ProvideMultiple(int, const ReminderContext&) override {
    ++asked;
    // Needs `multiple` to be set; a caller must check Multiple() first.
    return *multiple;
  }
};

// Keeps the text blocks in their order and drops the other kinds, so an index into the result is
// not always an index into `blocks`.
std::vector<message::TextBlock> Texts(const std::vector<message::ContentBlock>& blocks) {
  std::vector<message::TextBlock> out;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) out.push_back(*t);
  }
  return out;
}

TEST(AgentReminders, CollectionAsksEachProviderOnceAndReportsFailures) {
  testkit::EventRecorder<event::Event> events;
  auto twice = std::make_shared<TableProvider>();
  twice->name = "twice";
  // The same point twice must still lead to one call and one block.
  twice->points = {1, 1};
  twice->text = "t";
  auto broken = std::make_shared<TableProvider>();
  broken->name = "broken";
  broken->points = {1};
  broken->fail = "disk gone";
  auto multi = std::make_shared<TableProvider>();
  multi->name = "multi";
  multi->points = {1, 3};
  // The empty string in the middle must yield no block, so this provider adds two.
  multi->multiple = std::vector<std::string>{"a", "", "b"};
  auto task = std::make_shared<TableProvider>();
  task->name = "task_notification";
  task->points = {1};
  // This text brings its own tags, so the collection has to pass it on as it is.
  task->text = "<task-notification>x</task-notification>";
  ReminderSet set({twice, broken, multi, task},
                  ReminderSet::Host{.emit = events.Callback()});
  auto blocks = set.Collect(base::Context::Background(), 1);
  // One failing provider does not fail the collection; its error goes out as an event and the
  // others still deliver.
  ASSERT_TRUE(blocks);
  auto texts = Texts(*blocks);
  // One block from "twice", none from "broken", two from "multi" and one from the task provider,
  // in the order the providers were given.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(twice->asked, 1);
  EXPECT_EQ(texts[0].text, "<system-reminder>\nt\n</system-reminder>");
  EXPECT_EQ(texts[0].reminder_source, "twice");
  EXPECT_EQ(texts[1].text, "<system-reminder>\na\n</system-reminder>");
  EXPECT_EQ(texts[2].reminder_source, "multi");
  EXPECT_EQ(texts[3].text, "<task-notification>x</task-notification>");  // not wrapped
  auto errs = events.Events();
  ASSERT_EQ(errs.size(), 1u);
  const auto* e = std::get_if<event::ReminderErrorEvent>(&errs[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->provider, "broken");
  EXPECT_EQ(e->message, "reminder provider \"broken\": disk gone");
  // Nobody listens at point 2.
  EXPECT_TRUE(set.Collect(base::Context::Background(), 2)->empty());
}

TEST(AgentReminders, ExtractReminderTextEdges) {
  EXPECT_EQ(ExtractReminderText("<system-reminder>\nhi\n</system-reminder>"), "hi");
  // An opening tag without its closing one is still removed, which leaves nothing; the last case
  // below is the reverse.
  EXPECT_EQ(ExtractReminderText("<system-reminder>\n"), "");
  EXPECT_EQ(ExtractReminderText("plain"), "plain");
  EXPECT_EQ(ExtractReminderText("\n</system-reminder>"), "");
}

// A scratch folder named with the process id, emptied on construction and deleted on destruction,
// so the name must be unique among the tests of this program.
struct RmDir {
  fs::path path;
  explicit RmDir(std::string_view name)
      : path(fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~RmDir() { fs::remove_all(path); }
};

// Creates the parent folders, then replaces the file with exactly these bytes; the stream is
// closed when the statement ends.
void RmWrite(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes a skill as a folder holding a SKILL.md with front matter. The description goes in without
// quoting, so a line break in it continues on the next line, which must be indented to stay part
// of the value.
void AddSkill(const fs::path& dir, std::string name, std::string description) {
  RmWrite(dir / name / "SKILL.md",
          "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
}

// A conversation of one user message; the tests use it to play back a reminder as if it had been
// sent earlier.
std::vector<message::Message> WithBlocks(std::vector<message::ContentBlock> blocks) {
  return {message::Message{.role = std::string(message::kRoleUser), .content = std::move(blocks)}};
}

TEST(AgentReminders, SkillsAreSentOnceUntilTheListChanges) {
  RmDir dir("rm_skills");
  // The run of spaces and the line break must both come out as single spaces, as the check for
  // "does the alpha thing" shows.
  AddSkill(dir.path, "alpha", "does   the\n alpha thing");
  SkillReminderProvider p(skill::NewFileLoader(std::make_shared<cli::localenv::FS>(), dir.path.string()));
  std::vector<message::Message> convo;
  auto first = p.Provide(0, {"", convo});
  ASSERT_TRUE(first);
  EXPECT_NE(first->text.find("alpha"), std::string::npos);
  EXPECT_NE(first->text.find("does the alpha thing"), std::string::npos);
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());
  AddSkill(dir.path, "beta", "b");
  EXPECT_NE(p.Provide(1, {"", convo})->text.find("beta"), std::string::npos);

  // After a reset the conversation's last skills block is the baseline.
  std::string sent = prompt::RenderSkills(std::vector<prompt::SkillEntry>{{"alpha", "does the alpha thing"}, {"beta", "b"}});
  // Drops what the provider remembers, so only the block put into the conversation below can tell
  // it that this list was already sent.
  p.ResetCache();
  convo = WithBlocks({message::NewReminderBlock(WrapReminderText(sent, "skills"), "skills")});
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());

  // No skill left: the empty list is sent, and again at each point.
  fs::remove_all(dir.path);
  // The folder is made again so that the loader meets an empty folder and not a missing one.
  fs::create_directories(dir.path);
  std::string none = p.Provide(1, {"", convo})->text;
  EXPECT_EQ(none, prompt::RenderSkills({}));
  convo = WithBlocks({message::NewReminderBlock(WrapReminderText(none, "skills"), "skills")});
  // The conversation already holds this very text, which would silence a list with skills in it;
  // the empty list is repeated all the same.
  EXPECT_EQ(p.Provide(1, {"", convo})->text, none);
}

TEST(AgentReminders, ContextUsageAboveFortyPercentOfAMillion) {
  // The limit itself does not count: 400000 is exactly 40 percent of 1000000 and stays silent,
  // 400001 is sent. Without an estimate, or with an unknown model, nothing is sent however high
  // the number.
  struct Row {
    std::string model;
    std::optional<int64_t> estimate;
    bool sent;
  } rows[] = {{"anthropic/ziruva-apex-4.8", 400000, false},
              {"anthropic/ziruva-apex-4.8", 400001, true},
              {"anthropic/ziruva-apex-4.8", std::nullopt, false},  // no compactor
              {"no/such-model", 900000, false}};
  std::vector<message::Message> convo;
  for (const auto& r : rows) {
    ContextUsageReminderProvider p([&](const auto&) { return r.estimate; },
                                   [&] { return r.model; });
    auto out = p.Provide(1, {"", convo});
    ASSERT_TRUE(out);
    EXPECT_EQ(!out->text.empty(), r.sent) << r.model << " " << r.estimate.value_or(-1);
    if (r.sent) {
      // The wrapper puts its own line break before the closing tag, so a trailing one here would
      // leave an empty line.
      EXPECT_FALSE(out->text.ends_with('\n'));
    }
  }
}

// Starts in "default" mode, so an engine found in plan mode later was put there by the agent.
std::shared_ptr<permission::Engine> RealEngine() {
  return std::make_shared<permission::Engine>(permission::ToolPermissionContext{.mode = "default"},
                                              permission::SourceRoots{}, "/tmp", "/tmp", nullptr);
}

TEST(AgentPlan, TheSwitchTellsTheEngineAndQueuesAnnouncements) {
  Harness h;
  auto engine = RealEngine();
  Config c = h.MakeConfig();
  c.perm_engine = engine;
  auto agent = New(std::move(c));
  // The plan state does not exist until something first needs it; the call below creates it even
  // though it switches nothing.
  EXPECT_FALSE(agent->PlanStateSnapshot());
  agent->SetPlanMode(false);  // creates the state, finds it off, does nothing more
  ASSERT_TRUE(agent->PlanStateSnapshot());
  EXPECT_TRUE(h.Of<event::PlanModeChangedEvent>().empty());

  agent->SetPlanMode(true);
  EXPECT_TRUE(engine->IsInPlanMode());
  agent->SetPlanMode(true);  // no change: no event
  agent->SetPlanMode(false);  // never announced: nothing to announce
  EXPECT_FALSE(engine->IsInPlanMode());
  auto s = *agent->PlanStateSnapshot();
  // Leaving before the entry was announced cancels that announcement, and the model, never told of
  // plan mode, needs no goodbye either.
  EXPECT_FALSE(s.pending_enter_reminder);
  EXPECT_FALSE(s.pending_exit_reminder);
  auto changes = h.Of<event::PlanModeChangedEvent>();
  // Of the four calls so far only two changed the value: off to on, and on to off.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].enabled);
  EXPECT_FALSE(changes[1].enabled);

  // Announced, counted, then switched off: the exit is announced and the count reset.
  agent->SetPlanMode(true);
  // Puts the state where a delivered entry reminder and seven counted tool results would leave it,
  // without running a turn.
  agent->WithPlanState([](PlanState& p) {
    p.pending_enter_reminder = false;
    p.tool_result_count = 7;
  });
  agent->SetPlanMode(false);
  s = *agent->PlanStateSnapshot();
  EXPECT_TRUE(s.pending_exit_reminder);
  // The count goes from 7 back to 0, so the next stay in plan mode starts its periodic reminders
  // afresh.
  EXPECT_EQ(s.tool_result_count, 0);
}

TEST(AgentPlan, RestoringTurnsTheEngineWithTheState) {
  Harness h;
  auto engine = RealEngine();
  Config c = h.MakeConfig();
  c.perm_engine = engine;
  auto agent = New(std::move(c));
  agent->SetPlanMode(true);
  ASSERT_TRUE(engine->IsInPlanMode());
  // No stored state means plan mode off, so restoring it here has to switch off a running plan
  // mode.
  agent->RestorePlanState(std::nullopt);
  EXPECT_FALSE(agent->PlanMode());
  EXPECT_FALSE(engine->IsInPlanMode());  // what the checks enforce follows the state
  auto changes = h.Of<event::PlanModeChangedEvent>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[1].enabled);

  agent->RestorePlanState(PlanState{.active = true, .last_plan_file = "/p/a.md"});
  EXPECT_TRUE(engine->IsInPlanMode());
  EXPECT_EQ(agent->LastPlanFile(), "/p/a.md");
  // The same on/off value again: no event, the engine untouched.
  agent->RestorePlanState(PlanState{.active = true});
  // Still the three events of switching on, restoring to off and restoring to on; the differing
  // last_plan_file does not make a change of mode.
  EXPECT_EQ(h.Of<event::PlanModeChangedEvent>().size(), 3u);
}

TEST(AgentPlan, RecordFormRoundTripsAndToleratesHostileValues) {
  PlanState s{.active = true,
              .last_plan_file = "/plans/a_b_c_0123abcd.md",
              .plans_dir = "/plans",
              .pending_enter_reminder = true,
              .pending_exit_reminder = false,
              .tool_result_count = 12};
  base::json::Writer w;
  WriteJSON(w, s);
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text);
  // The exit flag is false and has no key in the record; reading the record back must give false
  // for it again.
  EXPECT_EQ(*text,
            R"({"active":true,"lastPlanFile":"/plans/a_b_c_0123abcd.md","plansDir":"/plans","pendingEnterReminder":true,"toolResultCount":12})");
  auto back = PlanStateFromJSON(*base::json::Parse(*text));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->SameRecord(s));

  // A record that is not a JSON object gives no state at all, unlike an object with bad values,
  // which is read field by field.
  EXPECT_FALSE(PlanStateFromJSON(*base::json::Parse("[1]")));
  // Each value that does not fit its field falls back to that field's default: a string for a
  // bool, a number for a path, and 1e300 for the count. The one good value is kept.
  auto odd = PlanStateFromJSON(*base::json::Parse(
      R"({"active":"yes","lastPlanFile":7,"toolResultCount":1e300,"pendingExitReminder":true})"));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->active);
  EXPECT_EQ(odd->last_plan_file, "");
  EXPECT_EQ(odd->tool_result_count, 0);
  EXPECT_TRUE(odd->pending_exit_reminder);
}

// Point-1 and point-3 texts of the plan-mode provider over a real agent.
TEST(AgentPlan, ReminderAnnouncesRepeatsAndSaysGoodbye) {
  Harness h;
  Config c = h.MakeConfig();
  c.plans_dir = "/plans";
  auto agent = New(std::move(c));
  PlanModeReminderProvider p(agent.get());
  std::vector<message::Message> convo;
  EXPECT_EQ(p.Points(), (std::vector<int>{1}));
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());

  agent->SetPlanMode(true);
  // The points depend on the agent's current mode, so a caller must ask again each time; a stored
  // answer would miss point 3.
  EXPECT_EQ(p.Points(), (std::vector<int>{1, 3}));
  auto enter = *p.Provide(1, {"", convo});
  EXPECT_EQ(enter.source, "plan_mode_enter");
  EXPECT_EQ(enter.text, prompt::RenderPlanEnter("/plans", ""));
  // Provide only returns the text. The test adds the block itself, as a turn would, because the
  // next call looks for it in the conversation.
  convo = WithBlocks({message::NewReminderBlock(WrapReminderText(enter.text, enter.source),
                                                enter.source)});
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());  // already in the conversation

  std::vector<int> periodic_at;
  // Each call at point 3 counts one batch of tool results. Calls 1 to 4 stay silent, the 5th
  // repeats the reminder, and the same happens again at the 10th.
  for (int batch = 1; batch <= 10; ++batch) {
    auto r = *p.Provide(3, {"", convo});
    if (!r.text.empty()) {
      EXPECT_EQ(r.source, "plan_mode_periodic");
      periodic_at.push_back(batch);
    }
  }
  EXPECT_EQ(periodic_at, (std::vector<int>{5, 10}));

  // Once the entry reminder has left the conversation (compaction), it comes again.
  std::vector<message::Message> compacted;
  // A missing entry reminder takes precedence at point 3 too, not only at point 1.
  EXPECT_EQ(p.Provide(3, {"", compacted})->source, "plan_mode_enter");

  agent->SetLastPlanFile("/plans/x.md");
  agent->SetPlanMode(false);
  auto exit = *p.Provide(1, {"", convo});
  EXPECT_EQ(exit.source, "plan_mode_exit");
  EXPECT_EQ(exit.text, prompt::RenderPlanExit("/plans/x.md"));
  // The exit text was not added to `convo`, so this silence comes from the recorded state, which
  // lets the goodbye go out once.
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());
}

// The host switches plan mode while a turn's reminder reads and counts the
// state and the run-state writer copies it: one lock keeps them apart.
TEST(AgentPlan, SwitchReminderAndRecordWriterRace) {
  Harness h;
  Config c = h.MakeConfig();
  c.plans_dir = "/plans";
  c.owner_id = "owner-1";  // run-state records on
  c.perm_engine = RealEngine();
  auto agent = New(std::move(c));
  PlanModeReminderProvider p(agent.get());
  std::atomic<bool> stop{false};
  std::jthread host([&] {
    // Even numbers switch on and odd ones off. The last is 299, so plan mode ends off, which the
    // final check relies on.
    for (int i = 0; i < 300; ++i) agent->SetPlanMode(i % 2 == 0);
    stop = true;
  });
  std::vector<message::Message> convo;
  int rounds = 0;
  // At least 50 rounds run even if the host thread finishes at once. Alternating the points covers
  // both the announcements and the counting of tool results.
  while (!stop.load() || rounds < 50) {
    (void)p.Provide(rounds % 2 == 0 ? 1 : 3, {"", convo});
    (void)agent->PlanStateSnapshot();
    ++rounds;
  }
  // Joined before the final check, so that all 300 switches are done when the mode is read.
  host.join();
  EXPECT_EQ(agent->PlanMode(), false);
}

// Write and Edit calls in plan mode record a plan file inside the plans folder.
TEST(AgentPlan, WritesInsideThePlansFolderBecomeTheLastPlanFile) {
  RmDir dir("rm_plans");
  const std::string plans = (dir.path / "plans").string();
  Harness h;
  // Scripts one model reply with a single Write call: its start, the whole input in one delta, and
  // the stop reason "tool_use", after which the agent runs the tool and asks the model again.
  auto write = [](std::string id, std::string path) {
    std::string input = R"({"file_path":)";
    base::json::AppendQuoted(input, path);
    input += R"(,"content":"plan\n"})";
    return ScriptedReply::Events({Step(provider::ToolUseStartEvent{std::move(id), "Write", ""}),
                                  Step(provider::ToolInputDeltaEvent{std::move(input)}),
                                  Step(Complete("tool_use"))});
  };
  h.llm->Script(std::string(kModel), write("w1", plans + "/a_b_c_00000000.md"));
  h.llm->Script(std::string(kModel), write("w2", (dir.path / "other.md").string()));
  // This folder is a sibling whose name merely begins with the plans folder's path. A plain prefix
  // comparison would accept it; the check has to respect the folder boundary.
  h.llm->Script(std::string(kModel), write("w3", plans + "-evil/x.md"));
  // A reply without a tool call ends the turn.
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  Config c = h.MakeConfig();
  c.plans_dir = plans;
  c.environment = env::NewEnvironment(std::make_shared<cli::localenv::FS>(),
                                      std::make_shared<cli::localenv::Shell>());
  auto agent = New(std::move(c));
  agent->SetPlanMode(true);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("plan it")));
  // The two later writes fall outside the folder and must not replace the path recorded by the
  // first.
  EXPECT_EQ(agent->LastPlanFile(), plans + "/a_b_c_00000000.md");
  // The first user message carries the entry reminder.
  auto msgs = agent->Messages();
  bool announced = false;
  // The message can hold several text blocks, so one with the right source is enough, wherever it
  // stands.
  for (const auto& t : Texts(msgs[0].content)) announced |= t.reminder_source == "plan_mode_enter";
  EXPECT_TRUE(announced);
}

TEST(AgentPlan, EnterPlanModeIsAlwaysATool) {
  Harness h;
  auto agent = New(h.MakeConfig());
  auto names = agent->ToolNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "EnterPlanMode"), names.end());
  // Outside plan mode there is nothing to leave, so the exit tool is not offered here.
  EXPECT_EQ(std::find(names.begin(), names.end(), "ExitPlanMode"), names.end());
}

}  // namespace
}  // namespace zedod::agent
