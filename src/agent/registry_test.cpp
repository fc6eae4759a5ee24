// The tool registry: which tools a configuration yields, replacement by name,
// the filter, SetTaskStore, SetMCPTools and the definitions offered.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "cli/cronintegration/memory_store.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/cron_task_manager.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "skill/composite.h"
#include "tool/coretool/ask_user_question_tool.h"

namespace zedod::agent {
namespace {

using Names = std::vector<std::string>;

// A host tool: only its name and its description matter here.
class RegistryHostTool final : public tool::Tool {
 public:
  // The description defaults to "host", so a test that looks only at names can leave it out, while
  // the replacement test gives each tool its own text to tell it from a built-in.
  RegistryHostTool(std::string name, std::string description = "host")
      : name_(std::move(name)), description_(std::move(description)) {}
  tool::Definition Definition() const override {
    // Counts how often the agent asks for this definition, which is how the last test tells a
    // cached list from a rebuilt one.
    ++definition_calls;
    return {.name = name_, .description = description_, .input_schema = {"{\"type\":\"object\"}"}};
  }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    return tool::TextResult("ok");
  }
  // Mutable because Definition() is const and still has to count. It is public so that a test
  // holding the shared pointer can read it after the agent has taken its own share.
  mutable int definition_calls = 0;

 private:
  std::string name_;
  std::string description_;
};

class RegistryNoQuestions final : public tool::coretool::UserQuestionHandler {
 public:
  // Fails on each call. The tests only need a handler to be configured, since its presence is what
  // brings in the AskUserQuestion tool; none of them asks a question.
  base::Result<tool::coretool::AskUserResponse> Ask(
      const base::Context&, const std::vector<tool::coretool::AskUserQuestion>&) override {
    return base::Fail(base::Error("nobody here"));
  }
};

// A scratch folder that lives as long as the object. The tests declare it before the agent, so the
// agent is destroyed first and the folder is removed after it.
struct RegistryDir {
  RegistryDir() {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the folders of one process apart, as when a table test makes a new one for each case.
    path = (std::filesystem::path(::testing::TempDir()) /
            ("registry-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
               .string();
    std::filesystem::create_directories(path);
  }
  ~RegistryDir() { std::filesystem::remove_all(path); }
  std::string path;
  static inline int counter = 0;
};

// Bits to be combined with |, so each value must stay a power of two: kShell | kTasks is 6, and
// ConfigWith tests each bit on its own.
enum Role : unsigned {
  kFS = 1,
  kShell = 2,
  kTasks = 4,
  kCron = 8,
  kSkills = 16,
  kQuestions = 32,
};

// Builds a configuration holding just the parts named by the bits in `roles`; what is not asked
// for keeps its default value. `dir` serves as working folder, skill folder and parent of the task
// store.
Config ConfigWith(unsigned roles, const std::string& dir) {
  Config c;
  c.emit = [](const event::Event&) {};
  c.cwd = dir;
  auto fs = (roles & kFS) != 0u ? std::make_shared<cli::localenv::FS>() : nullptr;
  auto shell = (roles & kShell) != 0u ? std::make_shared<cli::localenv::Shell>() : nullptr;
  // With neither role the environment stays unset. With one of them the other half is passed as a
  // null pointer, which is how the "file system" and "shell" cases differ.
  if (fs || shell) c.environment = env::NewEnvironment(fs, shell);
  if ((roles & kTasks) != 0u) {
    c.task_store = std::make_shared<cli::localenv::TaskStore>(dir + "/tasks");
  }
  if ((roles & kCron) != 0u) {
    c.cron_task_manager = std::make_shared<cli::localenv::LocalCronTaskManager>(
        std::make_shared<cli::cronintegration::MemorySchedulerStore>(),
        std::make_shared<cli::cronintegration::MemorySchedulerStore>());
  }
  if ((roles & kSkills) != 0u) {
    // The loader gets a file system of its own, so kSkills works without kFS and does not bring in
    // the file tools.
    c.skill_loader = skill::NewDefaultLoader(std::make_shared<cli::localenv::FS>(), dir, "");
  }
  if ((roles & kQuestions) != 0u) {
    c.user_question_handler = std::make_shared<RegistryNoQuestions>();
  }
  return c;
}

// Each case lists the groups of names it expects. The four names in `always` appear even with no
// role at all, and each role adds its group without touching the others. With all roles that makes
// 4 + 5 + 6 + 3 + 3 = 21 tools.
TEST(Registry, ConfigurationDecidesTheTools) {
  const Names always = {"EnterPlanMode", "Summarize", "WebFetch", "WebSearch"};
  const Names files = {"Edit", "Glob", "Grep", "Read", "Write"};
  // The two background tools belong to the task store, not to the shell: the case without a shell
  // expects them although Bash is absent.
  const Names tasks = {"BackgroundTaskOutput",
                       "BackgroundTaskStop",
                       "TaskCreate",
                       "TaskGet",
                       "TaskList",
                       "TaskUpdate"};
  const Names cron = {"CronCreate", "CronDelete", "CronList"};
  struct Case {
    std::string name;
    unsigned roles;
    std::vector<Names> parts;
  };
  const std::vector<Case> cases = {
      {"nothing but a callback", 0, {always}},
      {"file system", kFS, {always, files}},
      {"shell", kShell, {always, {"Bash"}}},
      {"task store without shell", kTasks, {always, tasks}},
      {"cron", kCron, {always, cron}},
      {"skills and questions", kSkills | kQuestions, {always, {"AskUserQuestion", "Skill"}}},
      {"every role",
       kFS | kShell | kTasks | kCron | kSkills | kQuestions,
       {always, files, tasks, cron, {"AskUserQuestion", "Bash", "Skill"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryDir dir;
    auto a = New(ConfigWith(c.roles, dir.path));
    Names want;
    for (const auto& p : c.parts) want.insert(want.end(), p.begin(), p.end());
    // ToolNames() is compared element by element, so the joined groups must be put in the same
    // sorted order first.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(a->ToolNames(), want);
  }
}

// Pins the order of registration through descriptions. A host tool named Read takes the place of
// the built-in one, but Skill, AskUserQuestion and Summarize are registered after the host's tools
// and so win over them. A name that no built-in uses, such as mcp__srv__q, stays as the host gave
// it.
TEST(Registry, HostToolsReplaceBuiltInsAndLaterRowsReplaceHostTools) {
  RegistryDir dir;
  Config c = ConfigWith(kFS | kSkills | kQuestions, dir.path);
  c.tools = {std::make_shared<RegistryHostTool>("Read", "host read"),
             std::make_shared<RegistryHostTool>("AskUserQuestion", "host question"),
             std::make_shared<RegistryHostTool>("Skill", "host skill"),
             std::make_shared<RegistryHostTool>("Summarize", "host summary"),
             std::make_shared<RegistryHostTool>("mcp__srv__q", "mcp")};
  auto a = New(std::move(c));
  std::map<std::string, std::string> by_name;
  for (const auto& d : a->ToolDefinitions()) by_name[d.name] = d.description;
  EXPECT_EQ(by_name["Read"], "host read");
  EXPECT_NE(by_name["Skill"], "host skill");
  EXPECT_NE(by_name["AskUserQuestion"], "host question");
  EXPECT_NE(by_name["Summarize"], "host summary");
  EXPECT_EQ(by_name["mcp__srv__q"], "mcp");
}

// The mode is matched exactly, so "Allow" is no filter at all. Names are trimmed and blank ones
// dropped, and an allow list left with no names keeps all tools instead of removing them.
TEST(Registry, Filter) {
  struct Case {
    std::string name;
    ToolFilter filter;
    Names want;
  };
  const Names all = {"Edit",      "EnterPlanMode", "Glob",      "Grep",
                     "Read",      "Summarize",     "WebFetch",  "WebSearch", "Write"};
  const std::vector<Case> cases = {
      {"allow trims names and drops empty ones", {"allow", {"  Read\t", ""}}, {"Read"}},
      {"allow with only blank names keeps everything", {"allow", {" ", ""}}, all},
      {"disallow",
       {"disallow", {"Write", " Edit "}},
       {"EnterPlanMode", "Glob", "Grep", "Read", "Summarize", "WebFetch", "WebSearch"}},
      {"another mode filters nothing", {"Allow", {"Read"}}, all},
      {"empty mode filters nothing", {"", {"Read"}}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryDir dir;
    Config cfg = ConfigWith(kFS, dir.path);
    cfg.tool_filter = c.filter;
    auto a = New(std::move(cfg));
    EXPECT_EQ(a->ToolNames(), c.want);
    // The definitions offered must agree with the names in both content and order, so a filtered
    // tool cannot still reach the model.
    Names offered;
    for (const auto& d : a->ToolDefinitions()) offered.push_back(d.name);
    EXPECT_EQ(offered, c.want);
  }
}

// The filter is applied again whenever tools are registered later, not just at construction. The
// store would bring six tools; TaskGet is disallowed, so five join the four that were there. A
// null store takes the five away again.
TEST(Registry, SetTaskStoreRegistersAgainUnderTheFilter) {
  RegistryDir dir;
  Config cfg = ConfigWith(kShell, dir.path);
  cfg.tool_filter = {"disallow", {"Bash", "TaskGet"}};
  auto a = New(std::move(cfg));
  EXPECT_EQ(a->ToolNames(), (Names{"EnterPlanMode", "Summarize", "WebFetch", "WebSearch"}));

  a->SetTaskStore(std::make_shared<cli::localenv::TaskStore>(dir.path + "/tasks"));
  EXPECT_EQ(a->ToolNames(),
            (Names{"BackgroundTaskOutput", "BackgroundTaskStop", "EnterPlanMode", "Summarize", "TaskCreate",
                   "TaskList", "TaskUpdate", "WebFetch", "WebSearch"}));
  a->SetTaskStore(nullptr);
  EXPECT_EQ(a->ToolNames(), (Names{"EnterPlanMode", "Summarize", "WebFetch", "WebSearch"}));
}

// A task store alone is not enough: the run_in_background parameter shows up in the schema of Bash
// only once a launcher is configured too.
TEST(Registry, BashOffersBackgroundRunsOnlyWithStoreAndLauncher) {
  RegistryDir dir;
  Config cfg = ConfigWith(kShell | kTasks, dir.path);
  auto no_launcher = New(std::move(cfg));
  auto schema_of = [](const Agent& a) {
    for (const auto& d : a.ToolDefinitions()) {
      if (d.name == "Bash") return d.input_schema.text;
    }
    return std::string();
  };
  EXPECT_EQ(schema_of(*no_launcher).find("run_in_background"), std::string::npos);

  Config with = ConfigWith(kShell | kTasks, dir.path);
  // Built from the shell and the store already in `with`, so the launcher and the agent share
  // both. This has to happen before `with` is moved into New.
  with.background_launcher = std::make_shared<cli::localenv::BackgroundLauncher>(
      with.environment->Shell(), with.task_store);
  auto launcher = New(std::move(with));
  EXPECT_NE(schema_of(*launcher).find("run_in_background"), std::string::npos);
}

// The prefix that marks an MCP tool is "mcp__" with two underscores. "mcp_" is therefore an
// ordinary host tool and survives, while a tool named just "mcp__" goes with the rest, even though
// all three came in through Config::tools.
TEST(Registry, SetMCPToolsReplacesOnlyMcpTools) {
  RegistryDir dir;
  Config cfg = ConfigWith(0, dir.path);
  cfg.tools = {std::make_shared<RegistryHostTool>("mcp__a__x"),
               std::make_shared<RegistryHostTool>("mcp_"),
               std::make_shared<RegistryHostTool>("mcp__")};
  auto a = New(std::move(cfg));
  a->SetMCPTools({});
  EXPECT_EQ(a->ToolNames(), (Names{"EnterPlanMode", "Summarize", "WebFetch", "WebSearch", "mcp_"}));
  a->SetMCPTools({std::make_shared<RegistryHostTool>("mcp__b__y")});
  EXPECT_EQ(a->ToolNames(), (Names{"EnterPlanMode", "Summarize", "WebFetch", "WebSearch", "mcp_", "mcp__b__y"}));
}

TEST(Registry, DefinitionsAreBuiltOncePerToolSetChange) {
  RegistryDir dir;
  Config cfg = ConfigWith(0, dir.path);
  auto host = std::make_shared<RegistryHostTool>("Host");
  cfg.tools = {host};
  auto a = New(std::move(cfg));
  // Construction may ask for definitions itself, so the test counts from here rather than from
  // zero.
  const int after_new = host->definition_calls;
  auto first = a->ToolDefinitions();
  auto second = a->ToolDefinitions();
  EXPECT_EQ(first, second);
  // Two calls cost one build: the second is answered from the list kept by the first.
  EXPECT_EQ(host->definition_calls, after_new + 1);
  // Sorted by name.
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end(),
                             [](const auto& x, const auto& y) { return x.name < y.name; }));

  // A new tool drops the kept list, so the next call asks Host again, for a total of +2.
  a->RegisterTool(std::make_shared<RegistryHostTool>("Another"));
  auto third = a->ToolDefinitions();
  EXPECT_EQ(third.size(), first.size() + 1);
  // The list stays sorted after the change: "Another" comes before "EnterPlanMode".
  EXPECT_EQ(third.front().name, "Another");
  a->SetModel("openai/gpt-5.5");
  (void)a->ToolDefinitions();
  // The third build comes from SetModel, which drops the kept list as well although the set of
  // tools is the same.
  EXPECT_EQ(host->definition_calls, after_new + 3);
}

}  // namespace
}  // namespace zedod::agent
