// The engine: the evaluation order across modes and rule sets (real analyser,
// real paths), auto approval with a scripted approver, resolution, modes and
// plan mode, rule updates with a recording applier and hook, child engines,
// and a fallback that waits on another thread while the engine keeps working.
#include "permission/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "permission/path_check.h"
#include "permission/rule_parser.h"
#include "permission/test_tree.h"

namespace zedod::permission {
namespace {

// No engine has put itself on this context, which is why AskingEngine(kBg) is null in the last
// test.
const base::Context kBg = base::Context::Background();

// Joins behavior and reason, as in "ask/default", so one comparison checks both and a failure
// prints both.
std::string Summary(const Decision& d) { return d.behavior + "/" + d.reason; }

// Leaves the approval flag, the passthrough flag, the sandbox plan and the prompt reason at their
// defaults; tests that need them set them on the result.
Request EngineReq(std::string tool, tool::Params params = {}) {
  return Request{.id = "r", .tool_name = std::move(tool), .params = std::move(params)};
}
// Used in failure messages only, to tell apart rows that share a tool name.
std::string Describe(const Request& r) {
  std::string out;
  for (const auto& [key, value] : r.params) out += key + "=" + value.dump() + " ";
  return out;
}

Request BashReq(std::string command) {
  return EngineReq("Bash", {{"command", std::move(command)}});
}

// Answers from a script; records what it was asked.
class ScriptedApprover : public AutoApprover {
 public:
  // Answers are taken from the front, one per call, so they must be queued in call order. An
  // unused entry would answer a later call.
  std::deque<base::Result<std::optional<AutoApprovalResult>>> script;
  int calls = 0;
  base::Result<std::optional<AutoApprovalResult>> Approve(const base::Context&, const Request&,
                                                          const Decision&,
                                                          const ToolPermissionContext&) override {
    // Counted even when the script is empty, so a test can tell "never offered" from "offered, no
    // opinion", which both leave the decision unchanged.
    ++calls;
    if (script.empty()) return std::optional<AutoApprovalResult>();
    // Moved out first, because pop_front destroys the element.
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  // The kAutoBlocked kind matters: the engine counts only those denials towards its limits.
  void Block(int n) {
    for (int i = 0; i < n; ++i) {
      script.push_back(std::optional<AutoApprovalResult>(
          AutoApprovalResult{std::string(kDeny), "too risky", std::string(kAutoBlocked)}));
    }
  }
  // Besides allowing one call, this verdict makes the engine clear its run of consecutive blocks.
  void Allow() {
    script.push_back(
        std::optional<AutoApprovalResult>(AutoApprovalResult{std::string(kAllow), "fine", ""}));
  }
};

// Records the requests it is asked about and answers `answer`.
class RecordingChecker : public Checker {
 public:
  // The answer stays a public member, so a test can swap it between calls, for instance from true
  // to an interrupted error.
  explicit RecordingChecker(base::Result<bool> answer) : answer(std::move(answer)) {}
  base::Result<bool> Check(const base::Context&, const Request& request) override {
    std::lock_guard lock(mu);
    // Stores a copy, because the request may be the engine's local one with the prompt reason
    // filled in, which is gone once the call returns.
    seen.push_back(request);
    return answer;
  }
  std::mutex mu;
  std::vector<Request> seen;
  base::Result<bool> answer;
};

// Records the engine each question it answers came from.
class AskerRecordingChecker : public Checker {
 public:
  // Keeps only the address for comparison. The owner that AskingEngine returns is dropped at the
  // end of the statement, so recording does not prolong an engine's life.
  base::Result<bool> Check(const base::Context& ctx, const Request&) override {
    std::lock_guard lock(mu);
    askers.push_back(AskingEngine(ctx).get());
    return true;
  }
  std::mutex mu;
  std::vector<const Engine*> askers;  // not owned: the engines own this checker
};

// Each call adds one batch, so the number of batches shows whether updates came together. A batch
// is recorded even when the call is set to fail.
class RecordingApplier : public PermissionUpdateApplier {
 public:
  base::Status ApplyPermissionUpdates(const base::Context&,
                                      std::span<const PermissionUpdate> updates) override {
    calls.emplace_back(updates.begin(), updates.end());
    if (fail) return base::Fail(base::Error("settings file is read-only"));
    return base::Ok();
  }
  std::vector<std::vector<PermissionUpdate>> calls;
  bool fail = false;
};

struct World {
  // Declared before roots, whose initialiser reads the folders from it; members are initialised in
  // declaration order.
  testing::ScratchTree tree;
  SourceRoots roots{
      {"userSettings", tree.home()}, {"projectSettings", tree.proj()}, {"session", tree.proj()}};
  // The engine can be neither copied nor moved; returning the temporary builds it directly in the
  // caller's variable. No shared_ptr owns it, so AskingEngine cannot name such an engine.
  Engine Make(ToolPermissionContext c, std::shared_ptr<Checker> fallback = nullptr) {
    return Engine(std::move(c), roots, tree.proj(), tree.home(), std::move(fallback));
  }
};

ToolPermissionContext Ctx(std::string mode, RulesBySource allow = {}, RulesBySource deny = {},
                          RulesBySource ask = {}) {
  ToolPermissionContext c;
  c.mode = std::move(mode);
  // Without this, bypassPermissions would become default at construction and those rows would test
  // the wrong mode. Tests about unavailability switch it off.
  c.is_bypass_available = true;
  c.allow_rules = std::move(allow);
  c.deny_rules = std::move(deny);
  c.ask_rules = std::move(ask);
  return c;
}

// Covers both ways to have no mode: no context at all and a context with a blank mode. The blank
// mode is stored as it is, so GetMode returns an empty string, yet the engine asks as in default
// mode.
TEST(Evaluate, EmptyEngineAsks) {
  Engine e(std::nullopt, {}, "/nonexistent/proj", "", nullptr);
  Decision d = e.Evaluate(kBg, EngineReq("Foo"));
  EXPECT_EQ(Summary(d), "ask/default");
  EXPECT_EQ(d.message, "No matching rule found, requesting user confirmation");
  Engine empty_mode(ToolPermissionContext{}, {}, "/p", "", nullptr);
  EXPECT_EQ(Summary(empty_mode.Evaluate(kBg, EngineReq("Foo"))), "ask/default");
  EXPECT_EQ(empty_mode.GetMode(), "");
}

// Whether an answer that saves the request's own allow rule achieves
// anything: not where a question stands above the rules.
TEST(Evaluate, AllowRuleTakesEffectOnlyWhereRulesDecide) {
  World w;
  Request approval = EngineReq("Foo");
  approval.requires_approval = true;
  // The last field is the expected answer once the rule derived from the request itself is saved.
  // The two python3 rows show the mode's part: the same rule works in default mode and is set
  // aside in auto mode.
  const struct {
    const char* mode;
    Request req;
    bool takes;
  } cases[] = {
      {"default", BashReq("make build"), true},
      {"default", BashReq("ls | wc -l"), false},  // too complex to analyse
      {"default", BashReq("cd sub && git status"), false},
      {"default", BashReq("git push origin"), false},  // an ask rule
      {"default", EngineReq("mcp__srv__tool", {{"q", "x"}}), true},
      {"default", approval, false},
      {"auto", BashReq("make build"), true},
      {"default", BashReq("python3"), true},
      {"auto", BashReq("python3"), false},  // set aside in auto mode as too broad
  };
  for (const auto& c : cases) {
    // The ask rule for git push is present in each row but matches only the push request, where it
    // outranks the allow rule being tried.
    Engine e = w.Make(Ctx(c.mode, {}, {}, {{"userSettings", {"Bash(git push:*)"}}}));
    SCOPED_TRACE(std::string(c.mode) + " " + c.req.tool_name + " " + Describe(c.req));
    EXPECT_EQ(e.AllowRuleTakesEffect(kBg, c.req, FormatRuleFromRequest(c.req)), c.takes);
    // Nothing was added.
    EXPECT_EQ(Summary(e.Evaluate(kBg, c.req)).substr(0, 3), "ask");
  }
}

// One rule set, many requests: the rows walk down the evaluation order from deny rules to the
// default ask and show which step wins in which mode. A blank message in a row means the text is
// not checked.
TEST(Evaluate, AcrossModesAndRules) {
  World s;
  const std::string p = s.tree.proj();
  // Foo is allowed as a whole here and denied for the argument x below, so the table can show both
  // ends of the order for one tool.
  const RulesBySource allow{{"userSettings", {"Bash(npm:*)", "mcp__srv", "Foo"}}};
  const RulesBySource deny{{"userSettings", {"Bash(rm:*)", "Foo(x)"}}};
  const RulesBySource ask{{"projectSettings", {"Bash(git push:*)"}}};
  Request approval = EngineReq("Foo");
  approval.requires_approval = true;
  Request mcp_passthrough = EngineReq("mcp__other__t");
  mcp_passthrough.passthrough = true;
  Request builtin_passthrough = EngineReq("TodoWrite");
  builtin_passthrough.passthrough = true;
  // With this sandbox plan even "ls" asks with the sandboxOverride reason, and that finding is
  // returned before bypass mode is considered.
  tool::SandboxExecutionPlan excluded{.bypass_reason = "excludedCommand",
                                      .allow_unsandboxed_commands = true};
  Request excluded_bash = BashReq("ls");
  excluded_bash.sandbox = excluded;
  struct Case {
    std::string mode;
    Request request;
    std::string want, message;
  };
  // The first rows show that a deny rule for rm also matches inside a pipeline and with the
  // command name in quotes. Later, "npm test" passes by rule while "npm test | tee x" asks,
  // because the tool's question comes before allow rules.
  const Case cases[] = {
      {"default", BashReq("rm -rf x"), "deny/rule", "Denied by rule: Bash(rm:*)"},
      {"bypassPermissions", BashReq("true | rm -rf x"), "deny/rule", "Denied by rule: Bash(rm:*)"},
      {"bypassPermissions", BashReq("'rm' -rf x"), "deny/rule", "Denied by rule: Bash(rm:*)"},
      {"default", EngineReq("Foo", {{"query", "x"}}), "deny/rule", "Denied by rule: Foo(x)"},
      {"bypassPermissions", approval, "ask/requiresApproval",
       "Tool requires explicit user approval"},
      {"bypassPermissions", BashReq("git push origin"), "ask/rule",
       "Requires confirmation by rule: Bash(git push:*)"},
      {"bypassPermissions", EngineReq("Edit", {{"file_path", p + "/.git/config"}}),
       "ask/safetyCheck", ""},
      {"bypassPermissions", excluded_bash, "ask/sandboxOverride", ""},
      {"bypassPermissions", BashReq("ls | grep x"), "allow/mode", "Allowed by bypass mode"},
      {"bypassPermissions", EngineReq("Unknown"), "allow/mode", "Allowed by bypass mode"},
      {"default", BashReq("ls | grep x"), "ask/default",
       "Bash command is too complex to safely validate"},
      {"default", BashReq("npm test"), "allow/rule", "Allowed by rule: Bash(npm:*)"},
      {"default", BashReq("npm test | tee x"), "ask/default",
       "Bash command is too complex to safely validate"},
      {"default", BashReq("git status"), "allow/readOnly", "Allowed: read-only command"},
      {"default", EngineReq("Read", {{"file_path", p + "/src/a.txt"}}), "allow/mode",
       "Allowed: file is within project directory"},
      {"default", EngineReq("Edit", {{"file_path", p + "/src/a.txt"}}), "ask/default",
       "No matching rule found, requesting user confirmation"},
      {"acceptEdits", EngineReq("Edit", {{"file_path", p + "/src/a.txt"}}), "allow/mode",
       "Allowed by edit-friendly mode (project-internal write)"},
      {"acceptEdits", EngineReq("Edit", {{"file_path", p + "/link/a.txt"}}), "ask/default", ""},
      // MCP tools: no decision of their own, whatever the mode.
      {"default", EngineReq("mcp__other__t"), "ask/default", ""},
      {"default", mcp_passthrough, "ask/default", ""},
      {"plan", EngineReq("mcp__other__t"), "ask/default", ""},
      {"default", EngineReq("mcp__srv__t"), "allow/rule", "Allowed by rule: mcp__srv"},
      {"bypassPermissions", EngineReq("mcp__other__t"), "allow/mode", "Allowed by bypass mode"},
      {"default", builtin_passthrough, "allow/mode",
       "Allowed: tool uses passthrough permission profile"},
      {"default", EngineReq("Foo"), "allow/rule", "Allowed by rule: Foo"},
  };
  for (const Case& c : cases) {
    // A fresh engine per row, so no mode or counter carries over from one case to the next.
    Engine e = s.Make(Ctx(c.mode, allow, deny, ask));
    Decision d = e.Evaluate(kBg, c.request);
    const std::string what = c.mode + " " + c.request.tool_name + " " + Describe(c.request);
    EXPECT_EQ(Summary(d), c.want) << what;
    if (!c.message.empty()) {
      EXPECT_EQ(d.message, c.message) << what;
    }
  }
}

TEST(Evaluate, DenyBeatsAskInEveryMode) {
  // Each request matches a deny rule and an ask rule; the ask rules come from
  // the first source scanned, the deny rules from the last, so neither the
  // source order nor the mode can put the question first.
  World s;
  const std::string p = s.tree.proj();
  // Ends in session rules on purpose, with one deny rule for each request in the table below.
  const RulesBySource deny{
      {"session",
       {"Bash(rm:*)", "Edit(*.env)", "WebFetch(domain:evil.example.com)", "mcp__srv__drop"}}};
  // The project path begins with a slash itself, so the Edit pattern starts with two. It names the
  // project by its absolute path, although the user source is rooted at the home folder.
  const RulesBySource ask{{"userSettings",
                           {"Bash(rm -rf:*)", "Edit(/" + p + "/src/**)",
                            "WebFetch(domain:*.example.com)", "mcp__srv"}}};
  struct Case {
    Request request;
    std::string rule;
  };
  const Case cases[] = {
      {BashReq("rm -rf build"), "Bash(rm:*)"},
      {EngineReq("Edit", {{"file_path", p + "/src/.env"}}), "Edit(*.env)"},
      {EngineReq("WebFetch", {{"domain", "evil.example.com"}}),
       "WebFetch(domain:evil.example.com)"},
      {EngineReq("mcp__srv__drop"), "mcp__srv__drop"},
  };
  for (std::string mode : {"default", "acceptEdits", "plan", "auto", "bypassPermissions"}) {
    for (bool avoid_prompts : {false, true}) {
      // Plan mode cannot be passed in, since construction turns it into default; it is entered
      // below and the assertion on GetMode confirms it. The broad allow rules are there to show
      // that they do not help either.
      ToolPermissionContext c = Ctx(mode == "plan" ? "default" : mode,
                                    {{"userSettings", {"Bash", "Edit", "WebFetch"}}}, deny, ask);
      c.should_avoid_prompts = avoid_prompts;
      Engine e = s.Make(c);
      if (mode == "plan") e.EnterPlanMode();
      ASSERT_EQ(e.GetMode(), mode);
      for (const Case& k : cases) {
        Decision d = e.Evaluate(kBg, k.request);
        const std::string what = mode + (avoid_prompts ? " headless " : " ") + k.request.tool_name +
                                 " " + Describe(k.request);
        EXPECT_EQ(Summary(d), "deny/rule") << what;
        // The message is what proves the point: in headless runs a tool's question also turns into
        // deny/rule, but only a matching deny rule gives this text.
        EXPECT_EQ(d.message, "Denied by rule: " + k.rule) << what;
      }
    }
  }
  // Without the deny rules the same requests are asked about, so each row
  // really matches both.
  Engine asked = s.Make(Ctx("default", {}, {}, ask));
  // Uses the same ask rules with no allow or deny rules, so the question can come only from the
  // ask rule under test.
  for (const Case& k : cases) {
    EXPECT_EQ(Summary(asked.Evaluate(kBg, k.request)), "ask/rule") << Describe(k.request);
  }
}

TEST(Evaluate, FileRulesStayInsideTheirRoot) {
  // Allow rules that cover their whole root let nothing outside it through:
  // not by "..", not by an absolute path, not through a link leading out.
  World s;
  const std::string p = s.tree.proj();
  const std::string h = s.tree.home();
  // Gives the home folder a link leading out, so the user rules get the same trial as the project
  // rules do with the project's own link.
  std::filesystem::create_directory_symlink(s.tree.outside(), h + "/out");
  struct Case {
    std::string source, rule, path;
  };
  // Each rule covers its source's whole folder, and each path leads to a place outside it: by
  // "..", by absolute path or through a link.
  const Case cases[] = {
      {"projectSettings", "Edit(/**)", p + "/../outside/x"},
      {"projectSettings", "Edit(/**)", s.tree.outside() + "/x"},
      {"projectSettings", "Edit(/**)", p + "/link/x"},
      {"session", "Edit(./**)", p + "/link/existing.txt"},
      {"userSettings", "Edit(~/**)", h + "/../outside/x"},
      {"userSettings", "Edit(~/**)", h + "/out/x"},
      {"userSettings", "Edit(/" + p + "/**)", p + "/link/x"},
  };
  for (const Case& c : cases) {
    // acceptEdits is tried as well, because its allowance for writes inside the project must not
    // follow a path that leaves it.
    for (std::string mode : {"default", "acceptEdits"}) {
      Engine e = s.Make(Ctx(mode, {{c.source, {c.rule}}}));
      Decision d = e.Evaluate(kBg, EngineReq("Edit", {{"file_path", c.path}}));
      // The expected result is a plain question, not a denial: the allow rule does not match, so
      // nothing settles the call.
      EXPECT_EQ(Summary(d), "ask/default")
          << mode << " " << c.source << " " << c.rule << " vs " << c.path << ": " << d.message;
    }
  }
}

// An allow rule for a command approves the command, not the files its output
// redirections write: those are judged as the Write tool would judge them.
TEST(Evaluate, BashAllowRulesLeaveRedirectTargetsToThePathCheck) {
  World s;
  const std::string out = s.tree.outside();
  // All commands in the table begin with one of these allowed prefixes, so a refusal or question
  // must come from something other than a missing rule.
  const RulesBySource allow{{"userSettings", {"Bash(echo:*)", "Bash(git status:*)", "Bash(ls:*)"}}};
  struct Case {
    std::string mode;
    bool headless;
    std::string command, want;
  };
  // The first two rows differ only in the headless flag: the same question about the target is
  // asked with a person there and becomes deny/rule without one. The bypass row is allowed because
  // bypass mode comes before the tool's ordinary question.
  const Case cases[] = {
      {"default", true, "echo gone > " + out + "/victim", "deny/rule"},
      {"default", false, "echo gone > " + out + "/victim", "ask/default"},
      {"default", true, "git status > " + out + "/new", "deny/rule"},
      {"default", true, "ls >> ../outside/v", "deny/rule"},
      {"acceptEdits", true, "echo gone > " + out + "/victim", "deny/rule"},
      {"auto", false, "echo gone > " + out + "/victim", "ask/default"},
      {"plan", false, "echo x > out.txt", "ask/safetyCheck"},
      {"bypassPermissions", true, "echo gone > " + out + "/victim", "allow/mode"},
      // Inside the project the rule still answers, in every mode that writes.
      {"default", true, "echo x > out.txt", "allow/rule"},
      {"acceptEdits", true, "echo x > out.txt", "allow/rule"},
      {"default", true, "echo x > /dev/null", "allow/rule"},
  };
  for (const Case& c : cases) {
    ToolPermissionContext ctx = Ctx(c.mode == "plan" ? "default" : c.mode, allow);
    // The flag is set before the engine is built, so it is part of the first published context.
    ctx.should_avoid_prompts = c.headless;
    Engine e = s.Make(ctx);
    // Entered after construction for the same reason as above: a context that starts in plan would
    // be normalised to default.
    if (c.mode == "plan") e.EnterPlanMode();
    EXPECT_EQ(Summary(e.Evaluate(kBg, BashReq(c.command))), c.want)
        << c.mode << (c.headless ? " headless " : " ") << c.command;
  }
}

// A path rule names the same place for every file tool: a bare pattern with
// an inner slash lies below the rule source's folder, whether the tool is
// matched by the general rule pass or by its path check.
TEST(Evaluate, PathRulesMeanOnePlaceForEveryFileTool) {
  World s;
  const std::string p = s.tree.proj();
  const std::string h = s.tree.home();
  for (std::string tool : {"Read", "Edit", "Write", "Glob", "Grep"}) {
    // The same pattern text is given by two sources, and each time it must cover the folder below
    // that source's own root: the project for one, home for the other.
    for (auto [source, root] : {std::pair{"projectSettings", p}, std::pair{"userSettings", h}}) {
      Engine e = s.Make(Ctx("acceptEdits", {}, {{source, {tool + "(other/**)"}}}));
      // Captures the engine by reference, so the rule under test stays fixed and only the path
      // changes.
      auto eval = [&](const std::string& path) {
        return Summary(e.Evaluate(kBg, EngineReq(tool, {{"file_path", path}})));
      };
      const std::string what = tool + " " + source;
      // These four must match: a file below the folder, the folder itself, the name in other
      // letter case, and a path that reaches it through "..". The last two need case folding and
      // path clean-up before the comparison.
      EXPECT_EQ(eval(root + "/other/x.txt"), "deny/rule") << what;
      EXPECT_EQ(eval(root + "/other"), "deny/rule") << what;
      EXPECT_EQ(eval(root + "/OTHER/deep/x.txt"), "deny/rule") << what;
      EXPECT_EQ(eval(root + "/src/../other/x.txt"), "deny/rule") << what;
      // These two must not match: "other" deeper in the tree, since the pattern is tied to the
      // root, and "others", which only shares the beginning of the name.
      EXPECT_NE(eval(p + "/lib/other/x.txt"), "deny/rule") << what;
      EXPECT_NE(eval(root + "/others/x.txt"), "deny/rule") << what;
    }
  }
  // A search without a folder of its own is covered by a rule made of stars,
  // as before, and by no path pattern.
  for (std::string tool : {"Glob", "Grep"}) {
    // The request has a pattern but no file_path, so there is no folder a path pattern could
    // match; only the all-star rule denies it.
    Engine stars = s.Make(Ctx("default", {}, {{"userSettings", {tool + "(*)"}}}));
    EXPECT_EQ(Summary(stars.Evaluate(kBg, EngineReq(tool, {{"pattern", "x"}}))), "deny/rule");
    Engine folder = s.Make(Ctx("default", {}, {{"userSettings", {tool + "(other/**)"}}}));
    // The folder rule does not apply, so the read check decides and allows the search.
    EXPECT_EQ(Summary(folder.Evaluate(kBg, EngineReq(tool, {{"pattern", "x"}}))), "allow/mode");
  }
  // An allow rule for a search folder does not reach past it through "..".
  for (std::string tool : {"Glob", "Grep"}) {
    // "src/../../outside" begins with "src/" as text but leaves the folder, so a plain prefix
    // comparison would allow it wrongly.
    Engine e = s.Make(Ctx("default", {{"projectSettings", {tool + "(src/**)"}}}));
    EXPECT_EQ(Summary(e.Evaluate(kBg, EngineReq(tool, {{"file_path", "src/../../outside"}}))),
              "ask/default")
        << tool;
    // A folder called src outside the project must not match either, since the rule belongs to the
    // project root.
    EXPECT_EQ(
        Summary(e.Evaluate(kBg, EngineReq(tool, {{"file_path", s.tree.outside() + "/src/x"}}))),
        "ask/default")
        << tool;
  }
}

TEST(Evaluate, AvoidingPrompts) {
  World s;
  const std::string p = s.tree.proj();
  // Builds a headless engine for each call from the given mode and return mode, so the cases
  // cannot affect one another.
  auto eval = [&](std::string mode, std::string pre_plan, const Request& r) {
    ToolPermissionContext c = Ctx(mode);
    c.pre_plan_mode = pre_plan;
    c.should_avoid_prompts = true;
    return s.Make(c).Evaluate(kBg, r);
  };
  Decision d = eval("default", "", BashReq("ls | x"));
  EXPECT_EQ(Summary(d), "deny/rule");
  // The denial keeps the text of the question it replaces, and no rule is attached even though its
  // reason is "rule".
  EXPECT_EQ(d.message, "Bash command is too complex to safely validate");
  EXPECT_EQ(d.rule, std::nullopt);
  // The conversion to a denial is skipped in bypass mode, so the command goes on to bypass mode's
  // allow.
  EXPECT_EQ(Summary(eval("bypassPermissions", "", BashReq("ls | x"))), "allow/mode");
  // Construction turns plan into default, and the bypass mode stored beside it grants nothing: the
  // question is denied as in default mode.
  EXPECT_EQ(Summary(eval("plan", "bypassPermissions", BashReq("ls | x"))), "deny/rule");
  // A safety question stays a question; resolution refuses it.
  Request git_config = EngineReq("Edit", {{"file_path", p + "/.git/config"}});
  Decision safety = eval("default", "", git_config);
  EXPECT_EQ(Summary(safety), "ask/safetyCheck");
  ToolPermissionContext c = Ctx("default");
  c.should_avoid_prompts = true;
  // This fallback would say yes, so the refusal and the empty record together show that it was not
  // asked: the headless flag is tested first.
  auto fallback = std::make_shared<RecordingChecker>(true);
  auto refused = s.Make(c, fallback).ResolveDecision(kBg, git_config, safety);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrPermissionDenied));
  EXPECT_TRUE(fallback->seen.empty());
}

// Construction settles a context before anyone can use it: plan and unavailable bypass become
// default, and auto mode sets dangerous allow rules aside.
TEST(Engine, ConstructionNormalises) {
  World s;
  EXPECT_EQ(s.Make(Ctx("plan")).GetMode(), "default");
  ToolPermissionContext bypass = Ctx("bypassPermissions");
  bypass.is_bypass_available = false;
  EXPECT_EQ(s.Make(bypass).GetMode(), "default");
  Engine a = s.Make(Ctx("auto", {{"userSettings", {"Bash(python:*)", "Bash(git status)"}}}));
  ToolPermissionContext got = a.PermissionContext();
  EXPECT_EQ(got.allow_rules["userSettings"], std::vector<std::string>{"Bash(git status)"});
  // The rule is moved, not dropped, and stays filed under its source, which is what lets it come
  // back when auto mode ends.
  EXPECT_EQ(got.stripped_dangerous_rules["userSettings"],
            std::vector<std::string>{"Bash(python:*)"});
  EXPECT_EQ(a.CWD(), s.tree.proj());
}

TEST(AutoApprove, VerdictsAndLimits) {
  World s;
  auto approver = std::make_shared<ScriptedApprover>();
  Engine e = s.Make(Ctx("auto"));
  e.SetAutoApprover(approver);
  const Request r = EngineReq("Foo");
  // One ask serves the whole test: evaluating changes no counter, and AttemptAutoApprove takes the
  // decision as plain data.
  const Decision ask = e.Evaluate(kBg, r);
  ASSERT_EQ(Summary(ask), "ask/default");

  approver->Allow();
  auto allowed = e.AttemptAutoApprove(kBg, r, ask);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(Summary(*allowed), "allow/autoApprove");
  EXPECT_EQ(allowed->message, "fine");

  // Three blocks in a row: deny, deny, then a question; a fourth asks again.
  approver->Block(4);
  // Run and total are both 1 after this call and 2 after the next, under the limits of 3 and 20,
  // so the denials stand as they are.
  EXPECT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "deny/autoApprove");
  EXPECT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "deny/autoApprove");
  auto third = e.AttemptAutoApprove(kBg, r, ask);
  EXPECT_EQ(Summary(*third), "ask/autoApprove");
  EXPECT_EQ(third->message,
            "3 consecutive actions were blocked. Please review the transcript before "
            "continuing.\n\nLatest blocked action: too risky");
  // The run is not reset when the limit asks, so the fourth block asks again and its text begins
  // with 4.
  EXPECT_EQ(e.AttemptAutoApprove(kBg, r, ask)->message.substr(0, 2), "4 ");
  // An allowed action starts the run anew.
  approver->Allow();
  approver->Block(1);
  EXPECT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "allow/autoApprove");
  // The allow cleared the run, so this block counts as the first of a new one. Without the reset
  // it would be the fifth and would ask.
  EXPECT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "deny/autoApprove");

  // A classifier that cannot decide puts the call to the person, without
  // counting; headless (no one to ask) it denies with its message. No
  // opinion keeps the ask.
  const AutoApprovalResult undecided{"deny", "no model", std::string(kAutoUnavailable)};
  approver->script.push_back(std::optional<AutoApprovalResult>(undecided));
  auto put_to_person = e.AttemptAutoApprove(kBg, r, ask);
  EXPECT_EQ(Summary(*put_to_person), "ask/autoApprove");
  EXPECT_EQ(put_to_person->message, "Auto mode classifier unavailable - asking for approval");
  ToolPermissionContext no_person = Ctx("auto");
  no_person.should_avoid_prompts = true;
  // A separate engine with its own counters that shares the approver, so the blocks counted above
  // play no part here.
  Engine headless = s.Make(no_person);
  headless.SetAutoApprover(approver);
  approver->script.push_back(std::optional<AutoApprovalResult>(undecided));
  auto denied = headless.AttemptAutoApprove(kBg, r, ask);
  EXPECT_EQ(Summary(*denied), "deny/autoApprove");
  EXPECT_EQ(denied->message, "no model");
  // The script is empty again, so the approver has no opinion and the very same decision comes
  // back.
  EXPECT_EQ(*e.AttemptAutoApprove(kBg, r, ask), ask);
  // An error from the approver is handed on as it is, so a canceled call is not mistaken for a
  // refusal.
  approver->script.push_back(base::Fail(base::kCanceled));
  auto failed = e.AttemptAutoApprove(kBg, r, ask);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::kCanceled));
}

// Reaches the session total without reaching the run limit, then shows how the limits end a
// headless run.
TEST(AutoApprove, TwentyBlocksAndHeadlessAborts) {
  World s;
  auto approver = std::make_shared<ScriptedApprover>();
  Engine e = s.Make(Ctx("auto"));
  e.SetAutoApprover(approver);
  const Request r = EngineReq("Foo");
  const Decision ask = e.Evaluate(kBg, r);
  // An allow precedes each even round, so no run grows past two blocks while the total climbs to
  // 19. In rounds 0 and 1 the approver answers allow, block, block, and both blocks stay plain
  // denials.
  for (int i = 0; i < 19; ++i) {
    if (i % 2 == 0) approver->Allow();
    approver->Block(1);
    if (i % 2 == 0) {
      ASSERT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "allow/autoApprove");
    }
    ASSERT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "deny/autoApprove") << i;
  }
  // Clears the run once more, so the next block is the first of its run and the question can come
  // from the total of 20 alone.
  approver->Allow();
  approver->Block(2);
  ASSERT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "allow/autoApprove");
  auto twentieth = e.AttemptAutoApprove(kBg, r, ask);
  EXPECT_EQ(twentieth->message,
            "20 actions were blocked this session. Please review the transcript before "
            "continuing.\n\nLatest blocked action: too risky");
  EXPECT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, ask)), "deny/autoApprove");  // counts restarted

  ToolPermissionContext headless = Ctx("auto");
  headless.should_avoid_prompts = true;
  // A new engine starts counting at zero, so the abort below comes from its own three blocks.
  Engine h = s.Make(headless);
  h.SetAutoApprover(approver);
  approver->script.clear();
  approver->Block(3);
  // Two blocks are ordinary denials in a headless run too; the third reaches the limit, where an
  // error takes the place of the question.
  h.AttemptAutoApprove(kBg, r, ask).value();
  h.AttemptAutoApprove(kBg, r, ask).value();
  auto aborted = h.AttemptAutoApprove(kBg, r, ask);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(base::Is(aborted.error(), kErrPermissionAborted));
  EXPECT_EQ(aborted.error().What(), "Agent aborted: too many classifier denials in headless mode");

  // Here the verdict is an ask, not a block, so the abort comes from its kind together with the
  // headless flag and does not depend on the counters.
  approver->script.push_back(std::optional<AutoApprovalResult>(
      AutoApprovalResult{"ask", "long", std::string(kAutoTranscriptTooLong)}));
  auto too_long = h.AttemptAutoApprove(kBg, r, ask);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().What(),
            "Agent aborted: auto mode classifier transcript exceeded context window in headless "
            "mode");
}

// Uses handmade decisions, because only the behavior, the reason, the approvable flag and the
// engine's mode decide whether the approver is called.
TEST(AutoApprove, WhatIsOffered) {
  World s;
  auto approver = std::make_shared<ScriptedApprover>();
  Engine e = s.Make(Ctx("auto"));
  e.SetAutoApprover(approver);
  const Request r = EngineReq("Foo");
  const Decision kept[] = {
      {"ask", "requiresApproval", "m"}, {"ask", "rule", "m"},
      {"ask", "sandboxOverride", "m"},  {"ask", "safetyCheck", "m", std::nullopt, false},
      {"allow", "mode", "m"},           {"deny", "rule", "m"}};
  for (const Decision& d : kept) EXPECT_EQ(*e.AttemptAutoApprove(kBg, r, d), d);
  // Equal decisions alone would prove little, since an approver with an empty script also leaves
  // them unchanged. The count shows it was not called.
  EXPECT_EQ(approver->calls, 0);
  approver->Allow();
  // The same safety ask as in the list above, except that the last field is true; that alone gets
  // it offered.
  Decision approvable{"ask", "safetyCheck", "m", std::nullopt, true};
  EXPECT_EQ(Summary(*e.AttemptAutoApprove(kBg, r, approvable)), "allow/autoApprove");
  // Outside auto mode nothing is offered.
  Engine d = s.Make(Ctx("default"));
  d.SetAutoApprover(approver);
  Decision ask{"ask", "default", "m"};
  EXPECT_EQ(*d.AttemptAutoApprove(kBg, r, ask), ask);
  // Still the single call from the approvable ask, so the default-mode engine offered nothing.
  EXPECT_EQ(approver->calls, 1);
}

// Follows the three kinds of decision to their end, then checks which prompt reason the fallback
// sees and what happens without a fallback.
TEST(Resolve, FallbackAndRefusals) {
  World s;
  auto fallback = std::make_shared<RecordingChecker>(true);
  Engine e = s.Make(Ctx("default"), fallback);
  Request r = EngineReq("Foo");
  EXPECT_EQ(e.ResolveDecision(kBg, r, {"allow", "mode", ""}), true);
  EXPECT_TRUE(
      base::Is(e.ResolveDecision(kBg, r, {"deny", "rule", ""}).error(), kErrPermissionDenied));
  // An empty behavior is refused like a denial; only the exact values for allow and ask lead
  // anywhere else.
  EXPECT_EQ(e.ResolveDecision(kBg, r, {"", "", ""}).error().What(), "permission denied");

  // Spaces alone count as no reason, so the decision's message is filled in; the real reason set
  // next is left alone.
  r.prompt_reason = "  ";
  EXPECT_EQ(e.ResolveDecision(kBg, r, {"ask", "default", "Because"}), true);
  r.prompt_reason = "Mine";
  EXPECT_EQ(e.ResolveDecision(kBg, r, {"ask", "default", "Because"}), true);
  // Two asks, two records: the allow, the deny and the empty behavior before them were settled
  // without the fallback.
  ASSERT_EQ(fallback->seen.size(), 2u);
  EXPECT_EQ(fallback->seen[0].prompt_reason, "Because");
  EXPECT_EQ(fallback->seen[1].prompt_reason, "Mine");

  // The fallback's error must come out of Check unchanged, so that the caller can tell a pause
  // from a refusal.
  fallback->answer = base::Fail(NewInterruptedError(r));
  auto paused = e.Check(kBg, EngineReq("Foo"));
  ASSERT_FALSE(paused);
  EXPECT_TRUE(base::Is(paused.error(), kErrInterrupted));

  Engine headless = s.Make(Ctx("default"));
  // This engine has no fallback, so an ask cannot be answered and is refused, even though the
  // headless flag is off.
  EXPECT_TRUE(base::Is(headless.ResolveDecision(kBg, r, {"ask", "default", "m"}).error(),
                       kErrPermissionDenied));
}

TEST(Check, AllowedCallClearsTheRunOfBlocks) {
  World s;
  auto approver = std::make_shared<ScriptedApprover>();
  // Foo has no rule and goes to the approver in auto mode, while Bar is allowed by its rule and
  // never gets there.
  Engine e =
      s.Make(Ctx("auto", {{"userSettings", {"Bar"}}}), std::make_shared<RecordingChecker>(false));
  e.SetAutoApprover(approver);
  approver->Block(2);
  EXPECT_TRUE(base::Is(e.Check(kBg, EngineReq("Foo")).error(), kErrPermissionDenied));
  EXPECT_TRUE(base::Is(e.Check(kBg, EngineReq("Foo")).error(), kErrPermissionDenied));
  // The approver does not see this call, so its own reset cannot run; only the one at the end of
  // Check clears the two blocks.
  EXPECT_EQ(e.Check(kBg, EngineReq("Bar")), true);  // allowed by rule through Check
  approver->Block(2);
  auto third = e.AttemptAutoApprove(kBg, EngineReq("Foo"), {"ask", "default", "m"});
  // Third block overall but first since the reset, hence a denial. Had the run survived, the
  // result would be ask/autoApprove.
  EXPECT_EQ(Summary(*third), "deny/autoApprove");
}

TEST(Modes, SetModeAndPlanMode) {
  World s;
  ToolPermissionContext c = Ctx("default");
  // Switched off so that asking for bypass mode below shows the fall back to default.
  c.is_bypass_available = false;
  Engine e = s.Make(c);
  e.SetMode("plan");
  EXPECT_EQ(e.GetMode(), "default");
  e.SetMode("bypassPermissions");
  EXPECT_EQ(e.GetMode(), "default");
  // Mode names are case-sensitive: "Auto" is unknown and becomes default.
  e.SetMode("Auto");
  EXPECT_EQ(e.GetMode(), "default");
  e.SetMode("acceptEdits");
  e.EnterPlanMode();
  EXPECT_TRUE(e.IsInPlanMode());
  EXPECT_EQ(e.PermissionContext().pre_plan_mode, "acceptEdits");
  // In plan mode only the mode to return to changes. "plan" is normalised to default, which
  // therefore replaces acceptEdits, as the following checks show.
  e.SetMode("plan");
  EXPECT_EQ(e.GetMode(), "plan");
  EXPECT_EQ(e.PermissionContext().pre_plan_mode, "default");
  e.ExitPlanMode();
  EXPECT_EQ(e.GetMode(), "default");
  EXPECT_EQ(e.PermissionContext().pre_plan_mode, "");
  e.ExitPlanMode();  // outside plan mode with nothing to return to
  EXPECT_EQ(e.GetMode(), "default");

  ToolPermissionContext stored = Ctx("plan");
  Engine p = s.Make(stored);  // plan at construction becomes default
  // The engine is not in plan mode, so the update does not put it there: the plan mode passed in
  // settles on default, and the return mode beside it is not taken up.
  p.UpdateContext(ToolPermissionContext{.mode = "plan", .pre_plan_mode = "bypassPermissions"}, {});
  EXPECT_EQ(p.GetMode(), "default");
}

// Plan mode entered on top of any mode lets nothing write but the plan: no
// edit-friendly fast path, no allow rule, no bypass, no sandbox auto-allow;
// read-only commands and reads go on. Headless (prompts avoided), the
// question is refused without a hard stop.
TEST(Modes, PlanModeRefusesWritesFromEveryMode) {
  World s;
  const std::string p = s.tree.proj();
  // Sets the sandbox flags, auto-allow among them, so that one row shows plan mode outranking the
  // sandbox's own allowance.
  tool::SandboxExecutionPlan sandboxed{.enabled = true,
                                       .active = true,
                                       .will_sandbox = true,
                                       .network_isolated = true,
                                       .auto_allow_bash_if_sandboxed = true};
  Request sandboxed_write = BashReq("echo x > out.txt");
  sandboxed_write.sandbox = sandboxed;
  // Broad allow rules for the writing tools; none of them may count while plan mode is on.
  const RulesBySource allow{{"userSettings", {"Bash", "Edit", "Write(/**)"}}};
  for (std::string pre : {"default", "acceptEdits", "auto", "bypassPermissions"}) {
    for (bool headless : {false, true}) {
      ToolPermissionContext c = Ctx(pre, allow);
      c.should_avoid_prompts = headless;
      // Built in the mode under test, with plan mode then entered on top, so each pass has a
      // different mode to return to.
      Engine e = s.Make(c);
      e.EnterPlanMode();
      ASSERT_TRUE(e.IsInPlanMode());
      // A sub-agent's engine, whatever mode its definition asks for, plans
      // as its parent does.
      std::shared_ptr<Engine> child = e.CreateChildEngine("bypassPermissions", headless);
      // Parent and child run through the same requests: the child asked for bypass mode, and its
      // results must still equal the parent's.
      for (const Engine* eng : {&e, child.get()}) {
        for (const Request& r :
             {EngineReq("Write", {{"file_path", p + "/new.txt"}}),
              EngineReq("Edit", {{"file_path", p + "/src/a.txt"}}), BashReq("echo x > out.txt"),
              BashReq("touch made.txt"), BashReq("bash -c 'touch x'"), sandboxed_write,
              BashReq("ls | tee x")}) {
          Decision d = eng->Evaluate(kBg, r);
          const std::string what = pre + (eng == &e ? " parent " : " child ") + Describe(r);
          // The same in headless runs: the safety reason returns before questions are turned into
          // denials, so the refusal comes only at resolution.
          EXPECT_EQ(Summary(d), "ask/safetyCheck") << what;
          EXPECT_EQ(d.message, kPlanModeWriteMessage) << what;
          // The flag is off, so auto mode's approver is not offered the call and cannot lift the
          // refusal.
          EXPECT_FALSE(d.classifier_approvable) << what;
          auto resolved = eng->ResolveDecision(kBg, r, d);
          if (headless) {
            ASSERT_FALSE(resolved) << what;
            EXPECT_TRUE(base::Is(resolved.error(), kErrPermissionDenied));
          }
        }
      }
      EXPECT_EQ(Summary(e.Evaluate(kBg, BashReq("git status"))), "allow/readOnly") << pre;
      EXPECT_EQ(Summary(e.Evaluate(kBg, EngineReq("Read", {{"file_path", p + "/src/a.txt"}}))),
                "allow/mode")
          << pre;
      e.ExitPlanMode();
      // Only the plan refusal has to be gone. What replaces it depends on the mode returned to, so
      // the exact result is left open.
      EXPECT_NE(Summary(e.Evaluate(kBg, EngineReq("Write", {{"file_path", p + "/new.txt"}}))),
                "ask/safetyCheck")
          << pre;
    }
  }
}

// Follows the rules through a change to auto, a stay in plan mode on top of it, an addition while
// in auto, and the change back.
TEST(Modes, AutoModeSetsDangerousRulesAside) {
  World s;
  Engine e = s.Make(
      Ctx("default", {{"userSettings", {"Bash(python:*)", "Bash(git status)", "Agent(Explore)"}}}));
  e.SetMode("auto");
  ToolPermissionContext c = e.PermissionContext();
  EXPECT_EQ(c.allow_rules["userSettings"], std::vector<std::string>{"Bash(git status)"});
  // Two of the three rules are set aside and keep their relative order; Bash(git status) stays
  // active.
  EXPECT_EQ(c.stripped_dangerous_rules["userSettings"],
            (std::vector<std::string>{"Bash(python:*)", "Agent(Explore)"}));
  // Plan mode keeps them aside; leaving it returns to auto with them still aside.
  e.EnterPlanMode();
  EXPECT_TRUE(e.PermissionContext().allow_rules["userSettings"].size() == 1);
  e.ExitPlanMode();
  EXPECT_EQ(e.GetMode(), "auto");
  EXPECT_EQ(e.PermissionContext().allow_rules["userSettings"].size(), 1u);
  // Rules added in auto mode are set aside at once.
  e.AddSessionRule("Bash(node:*)");
  // The first copy is already set aside and no longer among the active rules where AddSessionRule
  // looks, yet the list below must hold it once.
  e.AddSessionRule("Bash(node:*)");
  c = e.PermissionContext();
  EXPECT_TRUE(c.allow_rules["session"].empty());
  EXPECT_EQ(c.stripped_dangerous_rules["session"], std::vector<std::string>{"Bash(node:*)"});
  e.SetMode("default");
  c = e.PermissionContext();
  // Restored rules go behind those that stayed active, so Bash(git status) now comes first
  // although it was listed second.
  EXPECT_EQ(c.allow_rules["userSettings"],
            (std::vector<std::string>{"Bash(git status)", "Bash(python:*)", "Agent(Explore)"}));
  EXPECT_EQ(c.allow_rules["session"], std::vector<std::string>{"Bash(node:*)"});
  EXPECT_TRUE(c.stripped_dangerous_rules.empty());
}

TEST(Updates, ApplierHookAndFailures) {
  World s;
  Engine e = s.Make(Ctx("default"));
  const PermissionUpdate session{"session", "allow", "Bash(ls)"};
  // The destination "local" is filed under the source "localSettings", the key used in the checks
  // below.
  const PermissionUpdate local{"local", "deny", "Bash(rm:*)"};
  // No applier is set yet, which is fine for a session update: it goes to the context in memory
  // only.
  ASSERT_TRUE(e.ApplyPermissionUpdates(kBg, std::vector{session}));
  EXPECT_EQ(e.PermissionContext().allow_rules["session"], std::vector<std::string>{"Bash(ls)"});
  // A rule that would have to be persisted fails at once without an applier, and the context stays
  // as it was.
  auto missing = e.ApplyPermissionUpdates(kBg, std::vector{local});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "permission update persistence is not configured");
  EXPECT_TRUE(e.PermissionContext().deny_rules["localSettings"].empty());

  auto applier = std::make_shared<RecordingApplier>();
  e.SetPermissionUpdateApplier(applier);
  std::vector<ToolPermissionContext> hooked;
  e.SetPermissionUpdateHook([&](const base::Context&, const ToolPermissionContext& c,
                                const SourceRoots& roots) -> base::Status {
    hooked.push_back(c);
    EXPECT_EQ(roots.at("projectSettings"), s.tree.proj());
    return base::Ok();
  });
  // The same local rule is given twice. The applier gets both copies in a single call, without the
  // session update, while the engine's own list holds the rule once.
  ASSERT_TRUE(e.ApplyPermissionUpdates(kBg, std::vector{session, local, local}));
  ASSERT_EQ(applier->calls.size(), 1u);
  EXPECT_EQ(applier->calls[0], (std::vector{local, local}));
  ToolPermissionContext c = e.PermissionContext();
  EXPECT_EQ(c.allow_rules["session"], std::vector<std::string>{"Bash(ls)"});
  EXPECT_EQ(c.deny_rules["localSettings"], std::vector<std::string>{"Bash(rm:*)"});
  ASSERT_EQ(hooked.size(), 1u);
  // The hook runs after the swap, so the context it receives already contains the new rules.
  EXPECT_EQ(hooked[0], c);
  EXPECT_EQ(Summary(e.Evaluate(kBg, BashReq("rm x"))), "deny/rule");

  const PermissionUpdate first{"session", "ask", "Bash(git push:*)"};
  const PermissionUpdate unknown{"global", "allow", "Bash(x)"};
  // The unknown destination is not the session, so it is sent to the applier before the engine
  // rejects it. The ask rule ahead of it stays in force.
  auto bad = e.ApplyPermissionUpdates(kBg, std::vector{first, unknown});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unsupported permission update destination \"global\"");
  EXPECT_EQ(applier->calls.back(), std::vector{unknown});
  EXPECT_EQ(e.PermissionContext().ask_rules["session"],
            std::vector<std::string>{"Bash(git push:*)"});
  // Behaviors are compared exactly, so "Allow" with a capital is rejected.
  auto bad_behavior =
      e.ApplyPermissionUpdates(kBg, std::vector{PermissionUpdate{"session", "Allow", "X"}});
  EXPECT_EQ(bad_behavior.error().What(), "unsupported permission update behavior \"Allow\"");

  // Persisting comes first, so when it fails the rule must not appear in the context either.
  applier->fail = true;
  auto refused = e.ApplyPermissionUpdates(kBg, std::vector{PermissionUpdate{"user", "allow", "Y"}});
  EXPECT_EQ(refused.error().What(), "settings file is read-only");
  EXPECT_TRUE(e.PermissionContext().allow_rules["userSettings"].empty());
  // An empty list returns before the applier is reached, which is still set to fail here.
  EXPECT_TRUE(e.ApplyPermissionUpdates(kBg, {}));
}

TEST(Updates, UpdateContextKeepsSessionRulesAndPlanMode) {
  World s;
  Engine e = s.Make(Ctx("default"));
  e.AddSessionRule("Bash(ls)");
  // Plan mode is on before the update, so the incoming acceptEdits becomes the mode to return to
  // instead of the current one.
  e.EnterPlanMode();
  e.UpdateContext(Ctx("acceptEdits", {{"userSettings", {"Read"}}, {"session", {"Bash(pwd)"}}}),
                  {{"projectSettings", "/elsewhere"}});
  ToolPermissionContext c = e.PermissionContext();
  EXPECT_EQ(c.mode, "plan");
  EXPECT_EQ(c.pre_plan_mode, "acceptEdits");
  // The incoming session rule comes first and the one granted earlier is added behind it.
  EXPECT_EQ(c.allow_rules["session"], (std::vector<std::string>{"Bash(pwd)", "Bash(ls)"}));
  EXPECT_EQ(c.allow_rules["userSettings"], std::vector<std::string>{"Read"});
  // Even a replacement without a context keeps both session rules, while everything else returns
  // to the defaults.
  e.UpdateContext(std::nullopt, {});
  EXPECT_EQ(e.PermissionContext().allow_rules["session"],
            (std::vector<std::string>{"Bash(pwd)", "Bash(ls)"}));
}

TEST(Children, NeverAboveTheParent) {
  World s;
  auto approver = std::make_shared<ScriptedApprover>();
  const RulesBySource allow{{"userSettings", {"Bash(python:*)"}}};
  struct Case {
    std::string parent, pre_plan, agent, want;
  };
  // A default parent grants no more than default, and a request for plan is ignored too. Bypass
  // and auto parents pass on their own mode even when the agent asks for less, and a planning
  // parent always yields a planning child.
  const Case cases[] = {
      {"default", "", "plan", "default"},
      {"default", "", "auto", "default"},
      {"default", "", "acceptEdits", "default"},
      {"default", "", "bypassPermissions", "default"},
      {"default", "", "default", "default"},
      {"bypassPermissions", "", "default", "bypassPermissions"},
      {"auto", "", "acceptEdits", "auto"},
      {"plan", "acceptEdits", "", "plan"},
      {"plan", "", "auto", "plan"},
      {"plan", "", "default", "plan"},
  };
  for (const Case& c : cases) {
    ToolPermissionContext ctx = Ctx(c.parent, allow);
    Engine parent = s.Make(ctx);
    // Construction turns plan into default, so the mode to return to is set first and plan mode is
    // then entered through the engine.
    if (c.parent == "plan") {
      parent.SetMode(c.pre_plan.empty() ? "default" : c.pre_plan);
      parent.EnterPlanMode();
    }
    parent.SetAutoApprover(approver);
    std::shared_ptr<Engine> child = parent.CreateChildEngine(c.agent, false);
    EXPECT_EQ(child->GetMode(), c.want) << c.parent << "/" << c.pre_plan << " + " << c.agent;
    EXPECT_EQ(child->CWD(), parent.CWD());
  }
  Engine parent = s.Make(Ctx("auto", allow));
  parent.SetAutoApprover(approver);
  bool hook_ran = false;
  parent.SetPermissionUpdateHook(
      [&](const base::Context&, const ToolPermissionContext&, const SourceRoots&) -> base::Status {
        hook_ran = true;
        return base::Ok();
      });
  // A blank agent mode requests nothing, so the child takes over auto; the second argument alone
  // makes it headless.
  std::shared_ptr<Engine> child = parent.CreateChildEngine("", true);
  EXPECT_TRUE(child->PermissionContext().should_avoid_prompts);
  // The child's context is a copy of one already stripped, and construction strips again; the rule
  // set aside must survive that.
  EXPECT_EQ(child->PermissionContext().stripped_dangerous_rules.at("userSettings"),
            std::vector<std::string>{"Bash(python:*)"});
  // Parent and child each publish contexts of their own, so a rule granted to one does not show up
  // in the other.
  child->AddSessionRule("Bash(ls)");
  EXPECT_TRUE(parent.PermissionContext().allow_rules["session"].empty());
  ASSERT_TRUE(
      child->ApplyPermissionUpdates(kBg, std::vector{PermissionUpdate{"session", "allow", "X"}}));
  // The child's update succeeded without calling the hook, which is not among the things a child
  // takes over.
  EXPECT_FALSE(hook_ran);
  // The child shares the approver.
  approver->Allow();
  // The verdict was queued on the parent's approver, so the allow shows that the child asks the
  // same object.
  EXPECT_EQ(Summary(*child->AttemptAutoApprove(kBg, EngineReq("Foo"), {"ask", "default", "m"})),
            "allow/autoApprove");
}

// A fallback that holds the question until released, as the UI's prompt does.
class WaitingChecker : public Checker {
 public:
  base::Result<bool> Check(const base::Context&, const Request&) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    // Waiting on the flag rather than on the signal covers spurious wakeups and a Release that
    // came before the wait.
    cv_.wait(lock, [&] { return released_; });
    return true;
  }
  // Returns once a Check is holding its question, so the test can act while the answer is known to
  // be pending.
  void AwaitWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    // One condition variable serves both flags, so all waiters are woken and each looks at its
    // own.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// If the engine held its lock while the fallback waits, the workers' writes would block and their
// join below would not return.
TEST(Concurrency, WaitingFallbackBlocksNothing) {
  World s;
  auto fallback = std::make_shared<WaitingChecker>();
  Engine e = s.Make(Ctx("default"), fallback);
  std::atomic<bool> answered = false;
  // Declared after the engine and the fallback, so the thread is joined before either of them is
  // destroyed.
  std::jthread asker([&] {
    EXPECT_EQ(e.Check(kBg, EngineReq("Foo")), true);
    answered = true;
  });
  fallback->AwaitWaiting();
  // While the question is pending, everything else goes on.
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Switches between two modes so that contexts are copied, stripped and restored while
        // rules are being added.
        e.SetMode(i % 2 ? "auto" : "default");
        // Thread and round numbers make all 4 x 20 names different, since a repeated rule would be
        // dropped.
        e.AddSessionRule("Bash(tool" + std::to_string(t) + "-" + std::to_string(i) + ")");
        (void)e.Evaluate(kBg, BashReq("git status && ls"));
        (void)e.PermissionContext();
        (void)e.CreateChildEngine("", false);
      }
    });
  }
  for (auto& w : workers) w.join();
  // The workers have finished and the question is still open, so they ran while it was pending and
  // not after it.
  EXPECT_FALSE(answered);
  // 4 x 20 = 80 rules. Each addition copies and swaps the context under one exclusive lock;
  // copying outside it would let two threads overwrite each other's rule.
  EXPECT_EQ(e.PermissionContext().allow_rules["session"].size(), 80u);
  fallback->Release();
  asker.join();
  EXPECT_TRUE(answered);
}

// The fallback learns which engine asks: the session's own, or the
// sub-agent's copy, so a grant given in answer can reach that one.
TEST(EngineTest, TheFallbackLearnsWhichEngineAsks) {
  World w;
  auto checker = std::make_shared<AskerRecordingChecker>();
  auto parent =
      std::make_shared<Engine>(Ctx("default"), w.roots, w.tree.proj(), w.tree.home(), checker);
  std::shared_ptr<Engine> child = parent->CreateChildEngine("", false);
  // The parent asks a second time after the child, to show that each question names its own engine
  // and not the latest one created.
  for (Engine* e : {parent.get(), child.get(), parent.get()}) {
    ASSERT_TRUE(e->Check(kBg, BashReq("touch sub.marker")).value_or(false));
  }
  ASSERT_EQ(checker->askers.size(), 3u);
  EXPECT_EQ(checker->askers[0], parent.get());
  EXPECT_EQ(checker->askers[1], child.get());
  EXPECT_EQ(checker->askers[2], parent.get());
  // A context no engine passed names none.
  EXPECT_EQ(AskingEngine(kBg), nullptr);
  // Nor one whose engine is gone.
  base::Context kept = kBg;
  // Copies the context out of the call so that it can be examined after its engine is gone. The
  // copy does not keep the engine alive, since the key holds a weak pointer.
  class Keeper : public Checker {
   public:
    explicit Keeper(base::Context* out) : out_(out) {}
    base::Result<bool> Check(const base::Context& ctx, const Request&) override {
      *out_ = ctx;
      return true;
    }

   private:
    base::Context* out_;
  };
  auto gone = std::make_shared<Engine>(Ctx("default"), w.roots, w.tree.proj(), w.tree.home(),
                                       std::make_shared<Keeper>(&kept));
  ASSERT_TRUE(gone->Check(kBg, BashReq("touch x")).value_or(false));
  // The owner returned here lives only for this statement, so the reset that follows destroys the
  // engine.
  EXPECT_EQ(AskingEngine(kept), gone);
  gone.reset();
  // A strong pointer in the context would fail this check, because the copied context would still
  // own the engine.
  EXPECT_EQ(AskingEngine(kept), nullptr);
}

}  // namespace
}  // namespace zedod::permission
