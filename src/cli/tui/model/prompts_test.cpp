// The prompts in the UI model: requests from real waiting threads open
// their panels, answers reach the right caller and bring up the next
// request, a failed save denies, other kinds wait while one panel is open,
// withdrawals close only their own panel, and the plan is committed above
// its panel.
#include "cli/tui/model/prompts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cli/i18n/i18n.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/render.h"
#include "permission/engine.h"

namespace zedod::cli::tui::core {
namespace {

using namespace std::chrono_literals;
namespace termui = platform::termui;
namespace fs = std::filesystem;

class PromptInbox final : public Messenger {
 public:
  void Send(termui::Msg msg) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // The next message not yet taken, waiting up to 20 s.
  std::optional<termui::Msg> Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return taken_ < msgs_.size(); })) return std::nullopt;
    return msgs_[taken_++];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<termui::Msg> msgs_;
  size_t taken_ = 0;
};

struct PromptHost {
  fs::path dir;
  StaticAppInfo app;
  PromptServices services;
  std::shared_ptr<PromptInbox> inbox = std::make_shared<PromptInbox>();
  testing::RecordingHost host;  // the session: its notifications
  Model m{app};
  base::FakeClock clock;
  std::vector<std::string> printed;

  PromptHost() {
    i18n::Set("en");
    std::string tmpl = (fs::temp_directory_path() / "tui-prompts-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    app.cwd = dir.string();
    app.home = (dir / "home").string();
    services.checker = std::make_shared<TUIChecker>();
    services.plan = std::make_shared<TUIPlanHandler>();
    services.question = std::make_shared<TUIQuestionHandler>();
    services.checker->SetProgram(inbox);
    services.plan->SetSender(inbox);
    services.question->SetSender(inbox);
    services.settings_env = config::Env{std::make_shared<localenv::FS>(),
                                        std::make_shared<localenv::Shell>(), app.home};
    m.prompts = &services;
    m.turn_host = &host;
    m.clock = &clock;
    Feed(termui::WindowSizeMsg{80, 24});
    printed.clear();
  }
  ~PromptHost() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Feed(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  // Keys pressed once the open panel has been on the screen a while.
  void Key(termui::KeyType type, int times = 1) {
    for (int i = 0; i < times; ++i) {
      (void)m.View();
      clock.Advance(kAnswerDelay);
      termui::KeyMsg k;
      k.type = type;
      Feed(k);
    }
  }
  // A key pressed now, as it comes.
  void KeyNow(termui::KeyMsg k) { Feed(std::move(k)); }
  // Feeds the next posted message to the model.
  bool Pump() {
    auto msg = inbox->Take();
    if (!msg) return false;
    Feed(*msg);
    return true;
  }
  std::string PanelText() {
    return m.active_panel ? termui::StripAnsi(panel::RenderSpecPanel(*m.active_panel, 80, 20))
                          : std::string();
  }
};

// A Check on its own thread.
struct Asker {
  std::optional<base::Result<bool>> result;
  std::jthread thread;
  Asker(TUIChecker& checker, std::string command, const base::Context& ctx) {
    thread = std::jthread([this, &checker, command = std::move(command), ctx] {
      permission::Request r;
      r.id = command;
      r.tool_name = "Bash";
      r.params["command"] = command;
      result = checker.Check(ctx, r);
    });
  }
  std::optional<bool> Get() {
    thread.join();
    if (!result || !result->has_value()) return std::nullopt;
    return **result;
  }
};

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(PromptsTest, QueuedPermissionRequestsOpenOneAfterAnother) {
  PromptHost h;
  h.m.running = true;
  h.m.content.ShowRunningIndicator(i18n::T("indicator.thinking"), "");
  Asker a(*h.services.checker, "touch a", base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return h.services.checker->Pending() == 1; }));
  Asker b(*h.services.checker, "touch b", base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return h.services.checker->Pending() == 2; }));

  ASSERT_TRUE(h.Pump());
  std::string panel = h.PanelText();
  EXPECT_NE(panel.find("Bash: Execute shell command"), std::string::npos) << panel;
  EXPECT_NE(panel.find("touch a"), std::string::npos) << panel;
  for (const char* opt : {"› Allow for this session", "  Allow for this project",
                          "  Allow for all projects", "  Allow once", "  Deny"}) {
    EXPECT_NE(panel.find(opt), std::string::npos) << opt << "\n" << panel;
  }
  EXPECT_EQ(h.m.content.TaskList()->running_label, "awaiting permission");
  EXPECT_EQ(h.host.notes,
            std::vector<std::string>{"Permission Required|Bash: Execute shell command"});

  h.Key(termui::KeyType::kDown, 3);  // Allow once
  h.Key(termui::KeyType::kEnter);
  EXPECT_EQ(a.Get(), true);
  // The next one came up at once, from the answer.
  panel = h.PanelText();
  EXPECT_NE(panel.find("touch b"), std::string::npos) << panel;
  h.Key(termui::KeyType::kEsc);  // Esc denies
  EXPECT_EQ(b.Get(), false);
  EXPECT_EQ(h.m.active_panel, nullptr);
  EXPECT_EQ(h.m.content.TaskList()->running_label, "thinking");
  EXPECT_EQ(h.services.checker->Pending(), 0u);
}

// The Enter that ends a line typed as a request panel comes up, and any key
// in the moment after it is drawn, answers nothing: the text goes on into
// the input box; the answers take keys, and show their highlight, once the
// panel has been on the screen for the delay. So for every panel the agent
// waits on.
TEST(PromptsTest, KeysOfTheMomentARequestPanelOpensAnswerNothing) {
  tool::coretool::AskUserQuestion q;
  q.question = "Which database?";
  q.options = {{"PostgreSQL", ""}, {"SQLite", ""}};
  const struct {
    const char* name;
    const char* first_option;
    // Asks on a thread of its own; the answer as text once it is given.
    std::function<std::function<std::string()>(PromptHost&)> ask;
  } cases[] = {
      {"permission", "Allow for this session",
       [](PromptHost& h) -> std::function<std::string()> {
         auto a = std::make_shared<Asker>(*h.services.checker, "rm -rf build",
                                          base::Context::Background());
         return [a] { return a->Get() == true ? std::string("allowed") : std::string("refused"); };
       }},
      {"question", "1. PostgreSQL",
       [&q](PromptHost& h) -> std::function<std::string()> {
         auto got =
             std::make_shared<std::optional<base::Result<tool::coretool::AskUserResponse>>>();
         auto t = std::make_shared<std::jthread>(
             [&h, &q, got] { *got = h.services.question->Ask(base::Context::Background(), {q}); });
         return [t, got, &q] {
           t->join();
           if (!got->has_value() || !(*got)->has_value()) return std::string("none");
           auto it = (**got)->answers.find(q.question);
           return it == (**got)->answers.end() ? std::string("none") : it->second;
         };
       }},
      {"plan", "Yes",
       [](PromptHost& h) -> std::function<std::string()> {
         auto got =
             std::make_shared<std::optional<base::Result<tool::coretool::PlanApprovalResult>>>();
         auto t = std::make_shared<std::jthread>([&h, got] {
           *got = h.services.plan->RequestApproval(base::Context::Background(), "");
         });
         return [t, got] {
           t->join();
           if (!got->has_value() || !(*got)->has_value()) return std::string("none");
           return std::to_string((**got)->choice);
         };
       }},
  };
  const std::map<std::string, std::string> want = {
      {"permission", "allowed"},
      {"question", "PostgreSQL"},
      {"plan", std::to_string(tool::coretool::kPlanApproveExecute)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptHost h;
    h.m.running = true;
    (void)h.m.composer.Focus();
    h.m.composer.SetValue("please also");
    auto answer = c.ask(h);
    ASSERT_TRUE(h.Pump());
    ASSERT_NE(h.m.active_panel, nullptr);
    auto typed = [](std::u32string text) {
      return termui::KeyMsg{.type = termui::KeyType::kRunes, .runes = std::move(text)};
    };
    // Before it is drawn.
    h.KeyNow(termui::KeyMsg{.type = termui::KeyType::kEnter});
    h.KeyNow(typed(U" x"));
    std::string view = termui::StripAnsi(h.m.View());
    EXPECT_EQ(view.find("›"), std::string::npos) << view;
    EXPECT_NE(view.find(c.first_option), std::string::npos) << view;
    // Just drawn, and a moment later.
    for (auto after : {0ms, kAnswerDelay - 1ms}) {
      h.clock.Advance(after);
      for (auto k : {termui::KeyType::kEnter, termui::KeyType::kDown, termui::KeyType::kTab,
                     termui::KeyType::kEsc, termui::KeyType::kCtrlC}) {
        h.KeyNow(termui::KeyMsg{.type = k});
      }
    }
    h.KeyNow(termui::KeyMsg{.type = termui::KeyType::kRunes, .runes = U"y\r", .paste = true});
    EXPECT_EQ(h.m.active_panel != nullptr, true);
    EXPECT_EQ(h.m.composer.Value(), "please also xy");
    // The delay is over: the highlight shows, and Enter takes the first answer.
    h.clock.Advance(1ms);
    view = termui::StripAnsi(h.m.View());
    EXPECT_NE(view.find(std::string("› ") + c.first_option), std::string::npos) << view;
    h.KeyNow(termui::KeyMsg{.type = termui::KeyType::kEnter});
    EXPECT_EQ(answer(), want.at(c.name));
    EXPECT_EQ(h.m.active_panel, nullptr);
    EXPECT_EQ(h.m.composer.Value(), "please also xy");
  }
}

// Answers that would save a rule the next identical call is still asked
// about are not offered.
TEST(PromptsTest, OnlyAnswersThatTakeEffectAreOffered) {
  const struct {
    const char* command;
    bool saves;
  } cases[] = {
      {"make build", true},
      {"ls | wc -l", false},        // too complex for the analysis
      {"echo $(id) > out", false},  // likewise
      {"cd sub && git status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    PromptHost h;
    h.services.engine = std::make_shared<permission::Engine>(std::nullopt, permission::SourceRoots{},
                                                             h.app.cwd, h.app.home, nullptr);
    Asker a(*h.services.checker, c.command, base::Context::Background());
    ASSERT_TRUE(h.Pump());
    const std::string panel = h.PanelText();
    EXPECT_EQ(panel.find("Allow for this session") != std::string::npos, c.saves) << panel;
    EXPECT_EQ(panel.find("Allow for all projects") != std::string::npos, c.saves) << panel;
    EXPECT_NE(panel.find("Allow once"), std::string::npos) << panel;
    h.Key(termui::KeyType::kEnter);  // the first answer offered
    EXPECT_EQ(a.Get(), true);
    // A rule was saved exactly where one takes effect.
    const permission::ToolPermissionContext ctx = h.services.engine->PermissionContext();
    const auto it = ctx.allow_rules.find(std::string(permission::kSession));
    EXPECT_EQ(it != ctx.allow_rules.end() && !it->second.empty(), c.saves);
  }
}

// A grant answered in a sub-agent's question reaches the sub-agent's own
// engine (a copy of the session's rules taken when it started) as well as
// the session's; a grant answered for the session's own engine covers it.
TEST(PromptsTest, AGrantReachesTheEngineThatAsked) {
  const struct {
    const char* name;
    bool child_asks;
    int downs;  // 0: "Allow for this session", 3: "Allow once"
    bool granted;
  } cases[] = {
      {"sub-agent, session", true, 0, true},
      {"sub-agent, once", true, 3, false},
      {"main agent, session", false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptHost h;
    h.services.engine = std::make_shared<permission::Engine>(
        std::nullopt, permission::SourceRoots{}, h.app.cwd, h.app.home, h.services.checker);
    const std::shared_ptr<permission::Engine> child =
        h.services.engine->CreateChildEngine("", false);
    permission::Request r;
    r.id = "call-1";
    r.tool_name = "Bash";
    r.params["command"] = "touch sub.marker";
    permission::Engine& asker = c.child_asks ? *child : *h.services.engine;
    std::optional<base::Result<bool>> got;
    std::jthread asking([&] { got = asker.Check(base::Context::Background(), r); });
    ASSERT_TRUE(h.Pump());
    EXPECT_NE(h.PanelText().find("touch sub.marker"), std::string::npos) << h.PanelText();
    if (c.downs > 0) h.Key(termui::KeyType::kDown, c.downs);
    h.Key(termui::KeyType::kEnter);
    asking.join();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(**got);
    const auto allowed = [&](const permission::Engine& e) {
      return e.Evaluate(base::Context::Background(), r).behavior == permission::kAllow;
    };
    EXPECT_EQ(allowed(asker), c.granted);
    EXPECT_EQ(allowed(*h.services.engine), c.granted);
  }
}

TEST(PromptsTest, AllowForThisProjectSavesTheRuleOrShowsTheFailureAndDenies) {
  const struct {
    const char* name;
    bool broken;  // the local settings file cannot be read or written
  } cases[] = {{"saved", false}, {"cannot save", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptHost h;
    const fs::path local = h.dir / ".zedod" / "settings.local.json";
    if (c.broken) fs::create_directories(local);  // a folder where the file should be
    Asker a(*h.services.checker, "make\nbuild", base::Context::Background());
    ASSERT_TRUE(h.Pump());
    h.Key(termui::KeyType::kDown);
    h.Key(termui::KeyType::kEnter);
    const std::optional<bool> got = a.Get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, !c.broken);
    EXPECT_EQ(h.m.active_panel, nullptr);
    std::string shown;
    for (const auto& p : h.printed) shown += termui::StripAnsi(p) + "\n";
    if (c.broken) {
      EXPECT_NE(shown.find("Failed to save project permission rule: "), std::string::npos) << shown;
    } else {
      std::ifstream in(local);
      std::stringstream text;
      text << in.rdbuf();
      // The rule keeps the raw command; the display flattened it.
      const std::string want = "\"Bash(make\\nbuild)\"";
      EXPECT_NE(text.str().find(want), std::string::npos) << text.str();
      EXPECT_EQ(shown.find("Failed"), std::string::npos) << shown;
    }
  }
}

TEST(PromptsTest, ARequestOfAnotherKindWaitsForTheOpenPanel) {
  PromptHost h;
  h.host.title = "colours";
  h.host.blocked_hook = "permission_prompt";  // the session's hook stops these
  tool::coretool::AskUserQuestion q;
  q.question = "Which \x1b[2J colour?";
  q.options = {{"red", ""}, {"blue", "the sky's"}};
  std::optional<base::Result<tool::coretool::AskUserResponse>> answer;
  std::jthread asking([&] { answer = h.services.question->Ask(base::Context::Background(), {q}); });
  ASSERT_TRUE(h.Pump());
  std::string panel = h.PanelText();
  EXPECT_NE(panel.find("Which ^[[2J colour?"), std::string::npos) << panel;
  EXPECT_NE(panel.find("2. blue"), std::string::npos) << panel;
  EXPECT_NE(panel.find("the sky's"), std::string::npos) << panel;
  EXPECT_EQ(h.host.notes, std::vector<std::string>{"Input Needed|[colours] Which \x1b[2J colour?"});

  // A permission request meanwhile is held, and a permission withdrawal
  // leaves the question open.
  Asker a(*h.services.checker, "touch x", base::Context::Background());
  ASSERT_TRUE(h.Pump());
  h.Feed(PermissionCancelMsg{0});  // an earlier request's withdrawal
  EXPECT_NE(h.PanelText().find("colour?"), std::string::npos);

  h.Key(termui::KeyType::kDown);
  h.Key(termui::KeyType::kEnter);
  asking.join();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->answers.at(q.question), "blue");
  // The held request comes up now.
  panel = h.PanelText();
  EXPECT_NE(panel.find("touch x"), std::string::npos) << panel;
  EXPECT_EQ(h.host.notes.size(), 1u);  // its notification was stopped by the hook
  h.Key(termui::KeyType::kDown, 3);
  h.Key(termui::KeyType::kEnter);
  EXPECT_EQ(a.Get(), true);
  EXPECT_EQ(h.m.active_panel, nullptr);
}

// The cursor blink `cmd` arms, if any: the message its tick fires, found
// through batches without running anything else.
std::optional<termui::BlinkMsg> PromptsArmedBlink(const termui::Cmd& cmd) {
  if (!cmd) return std::nullopt;
  const termui::Msg msg = cmd();
  if (const auto* b = msg.As<termui::BatchMsg>()) {
    for (const termui::Cmd& c : b->cmds) {
      if (auto blink = PromptsArmedBlink(c)) return blink;
    }
  }
  if (const auto* t = msg.As<termui::TickMsg>()) {
    const termui::Msg fired = t->fn(std::chrono::steady_clock::now());
    if (const auto* blink = fired.As<termui::BlinkMsg>()) return *blink;
  }
  return std::nullopt;
}

// The box's cursor is blinked by the terminal: no blink timer is armed while
// the prompt waits, while a panel is open, or once the panel is answered.
TEST(PromptsTest, TheBoxCursorRestsWhileAPanelIsOpen) {
  PromptHost h;
  EXPECT_FALSE(PromptsArmedBlink(h.m.composer.FreezeCursorBlink()));
  permission::Request r;
  r.tool_name = "Read";
  h.Feed(PermissionRequestMsg{1, r});
  ASSERT_NE(h.m.active_panel, nullptr);
  EXPECT_FALSE(PromptsArmedBlink(h.m.Update(termui::Msg(termui::BlinkMsg{}))));
  termui::KeyMsg esc;
  esc.type = termui::KeyType::kEsc;
  (void)h.m.View();  // on the screen long enough to take the key
  h.clock.Advance(kAnswerDelay);
  const termui::Cmd closed = h.m.Update(termui::Msg(esc));
  EXPECT_EQ(h.m.active_panel, nullptr);
  EXPECT_FALSE(PromptsArmedBlink(closed));
  EXPECT_FALSE(PromptsArmedBlink(h.m.Update(termui::Msg(termui::BlinkMsg{}))));
}

// Whether `cmd` arms a timer, found through batches.
bool PromptsArmsTimer(const termui::Cmd& cmd) {
  if (!cmd) return false;
  const termui::Msg msg = cmd();
  if (msg.Is<termui::TickMsg>()) return true;
  if (const auto* b = msg.As<termui::BatchMsg>()) {
    for (const termui::Cmd& c : b->cmds) {
      if (PromptsArmsTimer(c)) return true;
    }
  }
  return false;
}

// An open question waits without wake-ups, also while its Other input is
// focused and typed in: the input's cursor stays lit, with no blink timer
// whose tick nothing would deliver to it.
TEST(PromptsTest, TheQuestionsOtherInputArmsNoTimer) {
  PromptHost h;
  tool::coretool::AskUserQuestion q;
  q.question = "Which colour?";
  q.options = {{"red", ""}, {"blue", ""}};
  h.Feed(AskUserMsg{1, {q}});
  ASSERT_NE(h.m.active_panel, nullptr);
  (void)h.m.View();  // on the screen long enough to take keys
  h.clock.Advance(kAnswerDelay);
  termui::KeyMsg tab;
  tab.type = termui::KeyType::kTab;
  EXPECT_FALSE(PromptsArmsTimer(h.m.Update(termui::Msg(tab))));
  ASSERT_NE(h.PanelText().find("back to options"), std::string::npos) << h.PanelText();
  struct Case {
    termui::KeyType type;
    std::u32string runes;
  };
  const std::vector<Case> keys = {{termui::KeyType::kRunes, U"g"},
                                  {termui::KeyType::kRunes, U"é"},
                                  {termui::KeyType::kBackspace, U""},
                                  {termui::KeyType::kLeft, U""},
                                  {termui::KeyType::kEnd, U""},
                                  {termui::KeyType::kSpace, U" "}};
  for (const Case& c : keys) {
    termui::KeyMsg k;
    k.type = c.type;
    k.runes = c.runes;
    EXPECT_FALSE(PromptsArmsTimer(h.m.Update(termui::Msg(k)))) << k.String();
  }
  EXPECT_NE(h.PanelText().find("g "), std::string::npos) << h.PanelText();
}

TEST(PromptsTest, WithdrawalsAndLateMessagesCloseOnlyTheirOwnPanel) {
  PromptHost h;
  permission::Request r;
  r.tool_name = "Read";
  h.Feed(PermissionRequestMsg{2, r});
  auto shown = h.m.active_panel;
  ASSERT_NE(shown, nullptr);
  h.Feed(PermissionRequestMsg{1, r});  // older than the one shown
  EXPECT_EQ(h.m.active_panel, shown);
  h.Feed(PermissionCancelMsg{1});
  EXPECT_EQ(h.m.active_panel, shown);
  h.Feed(PlanCancelMsg{2});
  EXPECT_EQ(h.m.active_panel, shown);
  h.Feed(PermissionCancelMsg{2});
  EXPECT_EQ(h.m.active_panel, nullptr);
  h.Feed(PermissionRequestMsg{2, r});  // withdrawn already: not shown again
  EXPECT_EQ(h.m.active_panel, nullptr);

  // A question asked and withdrawn by its caller's context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<tool::coretool::AskUserResponse>> answer;
  std::jthread asking([&, ctx = ctx] { answer = h.services.question->Ask(ctx, {}); });
  ASSERT_TRUE(h.Pump());
  ASSERT_NE(h.m.active_panel, nullptr);
  cancel();
  asking.join();
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(h.Pump());
  EXPECT_EQ(h.m.active_panel, nullptr);
}

TEST(PromptsTest, ThePlanIsCommittedAboveItsPanel) {
  PromptHost h;
  const fs::path plan = h.dir / "plan.md";
  std::ofstream(plan) << "1. Do the thing\n";
  const struct {
    const char* name;
    std::string file;
    bool block;
    const char* first_option;
    int choice;  // after Down, Enter
  } cases[] = {
      {"with a file", plan.string(), true, "Execute", tool::coretool::kPlanApproveClear},
      {"without a file", "", false, "Yes", tool::coretool::kPlanKeepEditing},
      {"unreadable file", (h.dir / "missing.md").string(), false, "Execute",
       tool::coretool::kPlanApproveClear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.printed.clear();
    std::optional<base::Result<tool::coretool::PlanApprovalResult>> result;
    std::jthread asking(
        [&] { result = h.services.plan->RequestApproval(base::Context::Background(), c.file); });
    ASSERT_TRUE(h.Pump());
    std::string printed;
    for (const auto& p : h.printed) printed += termui::StripAnsi(p);
    EXPECT_EQ(printed.find("Plan: ") != std::string::npos, c.block) << printed;
    EXPECT_EQ(printed.find("Do the thing") != std::string::npos, c.block) << printed;
    EXPECT_NE(h.PanelText().find(c.first_option), std::string::npos) << h.PanelText();
    h.Key(termui::KeyType::kDown);
    h.Key(termui::KeyType::kEnter);
    asking.join();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->choice, c.choice);
  }
  // Esc dismisses: the refusal.
  std::optional<base::Result<tool::coretool::PlanApprovalResult>> result;
  std::jthread asking(
      [&] { result = h.services.plan->RequestApproval(base::Context::Background(), ""); });
  ASSERT_TRUE(h.Pump());
  h.Key(termui::KeyType::kCtrlC);
  asking.join();
  EXPECT_EQ((*result)->choice, tool::coretool::kPlanReject);
  EXPECT_EQ(h.host.notes, std::vector<std::string>(4, "Plan Review|Waiting for plan approval"));
}

}  // namespace
}  // namespace zedod::cli::tui::core
