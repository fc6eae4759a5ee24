// The path checks on a real scratch tree: links leading out of the project,
// a plans folder linked to a credentials folder, a sibling differing only in
// case.
#include "permission/path_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "permission/test_tree.h"

namespace zedod::permission {
namespace {

using testing::ScratchTree;

struct Fixture {
  ScratchTree tree;
  ToolPermissionContext context;
  SourceRoots roots{{"userSettings", tree.home()},
                    {"projectSettings", tree.proj()},
                    {"localSettings", tree.proj()},
                    {"session", tree.proj()}};
  std::string home = tree.home();
  std::string plan_dir;

  PathCheckScope Scope() const {
    return PathCheckScope{context, roots, tree.proj(), home, plan_dir};
  }
  std::optional<Decision> Write(const std::string& path, std::string tool = "Edit") {
    Request r{.tool_name = tool, .params = {{"file_path", path}}};
    return CheckWritePermission(Scope(), tool, r);
  }
  std::optional<Decision> Read(const std::string& path, std::string tool = "Read") {
    Request r{.tool_name = tool};
    if (!path.empty()) r.params["file_path"] = path;
    return CheckPathReadPermission(Scope(), tool, r);
  }
};

// "behavior/reason" or "none".
std::string PathSummary(const std::optional<Decision>& d) {
  return d ? d->behavior + "/" + d->reason : "none";
}

// The decision's message, or a marker when there is no decision, so that a
// missing decision fails one expectation instead of the whole binary.
std::string MessageOf(const std::optional<Decision>& d) { return d ? d->message : "(no decision)"; }

TEST(WriteCheck, SafetyFindings) {
  Fixture f;
  const std::string p = f.tree.proj();
  f.context.mode = "acceptEdits";
  struct Case {
    std::string path, want, message;
    bool approvable;
  };
  const Case cases[] = {
      {p + "/.git/config", "ask/safetyCheck",
       "This file is inside the .git/ directory, which contains sensitive configuration. Please "
       "confirm this edit.",
       true},
      {p + "/sub/.bashrc", "ask/safetyCheck",
       "The file .bashrc is a sensitive configuration file. Modifying it could affect your "
       "system or development environment.",
       true},
      {p + "/.MCP.json", "ask/safetyCheck",
       "The file .mcp.json is a sensitive configuration file. Modifying it could affect your "
       "system or development environment.",
       true},
      {p + "/.ziruva/settings.json", "ask/safetyCheck",
       "This file is part of the agent's security configuration (settings.json). Modifying it "
       "could change the agent's permissions and behavior.",
       true},
      {p + "/.zedod/skills/Deploy.md", "ask/safetyCheck",
       "This file is part of the agent's security configuration (Deploy.md). Modifying it could "
       "change the agent's permissions and behavior.",
       true},
      // The agent's own folder: its MCP server list runs commands.
      {p + "/.zedod/mcp.json", "ask/safetyCheck",
       "This file is inside the .zedod/ directory, which contains sensitive configuration. "
       "Please confirm this edit.",
       true},
      {p + "/.vscode/settings.json", "ask/safetyCheck",
       "This file is inside the .vscode/ directory, which contains sensitive configuration. "
       "Please confirm this edit.",
       true},
      {p + "/notes.", "ask/safetyCheck", "Suspicious path pattern detected", false},
      {p + "/notes ", "ask/safetyCheck", "Suspicious path pattern detected", false},
      {p + "/.../x", "ask/safetyCheck", "Suspicious path pattern detected", false},
      {"/\\\\server\\share\\x", "ask/safetyCheck",
       "UNC path access is blocked for write operations", false},
      // Worktrees of either agent raise no folder finding, even for a later .git.
      {p + "/.ziruva/worktrees/w/.git/config", "allow/mode", "", false},
      {p + "/.zedod/worktrees/w/.git/config", "allow/mode", "", false},
  };
  for (const Case& c : cases) {
    std::optional<Decision> d = f.Write(c.path);
    EXPECT_EQ(PathSummary(d), c.want) << c.path;
    if (!d || c.message.empty()) continue;
    EXPECT_EQ(d->message, c.message) << c.path;
    EXPECT_EQ(d->classifier_approvable, c.approvable) << c.path;
  }
  EXPECT_EQ(CheckWriteSafety(""), std::nullopt);
  EXPECT_NE(CheckWriteSafety(f.home + "/.gitconfig"), std::nullopt);
}

TEST(WriteCheck, InternalPaths) {
  Fixture f;
  const std::string p = f.tree.proj();
  const std::string h = f.home;
  f.plan_dir = f.tree.outside() + "/plans/";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {p + "/.ziruva/plans/p.md", "Allowed: internal editable path"},
      {p + "/.zedod/scratchpad/s.md", "Allowed: internal editable path"},
      {h + "/.zedod/plans/p.md", "Allowed: internal editable path"},
      {h + "/.ziruva/plan/p.md", "Allowed: internal editable path"},
      {h + "/.zedod/memory/MEMORY.md", "Allowed: internal editable path"},
      {h + "/.zedod/projects/-p/memory/logs/d.md", "Allowed: internal editable path"},
      {h + "/.ziruva/projects/-p/memory", "Allowed: internal editable path"},
      {p + "/.zedod/launch.json", "Allowed: internal editable path"},
      {f.tree.outside() + "/plans/p.md", "Allowed: internal editable path"},
      {h + "/.zedod/jobs/j/run.sh", "Allowed: internal job path"},
      {h + "/.ziruva/jobs", "Allowed: internal job path"},
  };
  for (const Case& c : cases) {
    std::optional<Decision> d = f.Write(c.path);
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(PathSummary(d), "allow/mode") << c.path;
    EXPECT_EQ(d->message, c.want) << c.path;
  }
  // Not internal: a plans folder that is neither the project's nor the
  // home's, another project's memory layout, letters in other case, and the
  // job folder without a home folder.
  EXPECT_EQ(PathSummary(f.Write(p + "/sub/.zedod/scratchpad/s.md")), "ask/safetyCheck");
  EXPECT_EQ(PathSummary(f.Write(f.tree.outside() + "/.zedod/plans/p.md")), "ask/safetyCheck");
  EXPECT_EQ(PathSummary(f.Write(f.tree.root() + "/.ziruva/plans/p.md")), "ask/safetyCheck");
  EXPECT_NE(PathSummary(f.Read(f.tree.outside() + "/.zedod/plans/p.md")), "allow/mode");
  EXPECT_NE(PathSummary(f.Write(h + "/.zedod/projects/memory/x")), "allow/mode");
  // Memory folders and launch configurations count only in the project's and
  // the home folder's agent folders, as plans do.
  for (const std::string& elsewhere :
       {f.tree.outside() + "/.zedod/memory/MEMORY.md", f.tree.outside() + "/.zedod/launch.json",
        f.tree.outside() + "/.ziruva/projects/-p/memory/x.md", p + "/sub/.zedod/memory/m.md",
        f.tree.root() + "/.zedod/memory", h + "/.zedod/launch.json.bak",
        h + "/.zedod/projects//memory/x"}) {
    EXPECT_EQ(PathSummary(f.Write(elsewhere)), "ask/safetyCheck") << elsewhere;
    if (!elsewhere.starts_with(p + "/")) {
      EXPECT_NE(PathSummary(f.Read(elsewhere)), "allow/mode") << elsewhere;
    }
  }
  EXPECT_EQ(PathSummary(f.Write(p + "/.Ziruva/Plans/p.md")), "ask/safetyCheck");
  f.home.clear();
  EXPECT_EQ(PathSummary(f.Write(h + "/other/.zedod/jobs/x")), "ask/safetyCheck");
  EXPECT_EQ(MessageOf(f.Write(h + "/.zedod/jobs/x")),
            "This file is inside the .zedod/ directory, which contains sensitive configuration. "
            "Please confirm this edit.");
}

TEST(WriteCheck, SiblingsOfInternalFoldersAreNotInside) {
  // A folder holds what lies below it at a separator; a sibling whose name
  // merely begins with the folder's name is neither editable nor readable as
  // the agent's own, and meets the dangerous-folder check as usual.
  Fixture f;
  const std::string h = f.home;
  const std::string out = f.tree.outside();
  struct Case {
    std::string plan_dir, path, write, read;
  };
  const Case cases[] = {
      // The plan-mode folder, outside any agent folder, with or without a
      // trailing separator.
      {out + "/plans", out + "/plans-other/p.md", "none", "none"},
      {out + "/plans/", out + "/plansx", "none", "none"},
      {out + "/plans", out + "/plansx/p.md", "none", "none"},
      // The plan-mode folder inside the home agent folder.
      {h + "/.zedod/plans", h + "/.zedod/plans-other/p.md", "ask/safetyCheck", "none"},
      {h + "/.zedod/plans", h + "/.zedod-x/plans/p.md", "none", "none"},
      // The job folders of both agents.
      {"", h + "/.zedod/jobs-other/run.sh", "ask/safetyCheck", "none"},
      {"", h + "/.zedod/jobsx", "ask/safetyCheck", "none"},
      {"", h + "/.ziruva/jobs-other/run.sh", "ask/safetyCheck", "none"},
      {"", h + "/.ziruva/jobsx/run.sh", "ask/safetyCheck", "none"},
      {"", h + "/.zedod-x/jobs/run.sh", "none", "none"},
      {"", h + "/.ziruva-x/jobs/run.sh", "none", "none"},
  };
  for (const Case& c : cases) {
    f.plan_dir = c.plan_dir;
    EXPECT_EQ(PathSummary(f.Write(c.path)), c.write) << c.plan_dir << " | " << c.path;
    EXPECT_EQ(PathSummary(f.Read(c.path)), c.read) << c.plan_dir << " | " << c.path;
  }
  // The folders themselves and what lies below them are the agent's own.
  f.plan_dir = out + "/plans";
  for (const std::string& path :
       {out + "/plans", out + "/plans/p.md", h + "/.zedod/jobs/x", h + "/.ziruva/jobs"}) {
    std::optional<Decision> d = f.Write(path);
    EXPECT_EQ(PathSummary(d), "allow/mode") << path;
  }
}


// direnv runs .envrc on entering a folder: writing one is a safety question,
// not an edit the mode lets through.
TEST(WriteCheck, EnvrcIsDangerous) {
  Fixture f;
  for (std::string mode : {"acceptEdits", "auto", "bypassPermissions"}) {
    f.context.mode = mode;
    for (std::string path : {f.tree.proj() + "/.envrc", f.tree.proj() + "/src/.ENVRC"}) {
      std::optional<Decision> d = f.Write(path);
      EXPECT_EQ(PathSummary(d), "ask/safetyCheck") << mode << " " << path;
      EXPECT_EQ(MessageOf(d),
                "The file .envrc is a sensitive configuration file. Modifying it could affect "
                "your system or development environment.");
    }
  }
}

// The check judges the file the kernel will open: a ".." after a link leaves
// the link's target. proj/link leads to <root>/outside, so proj/link/../x is
// <root>/x, outside the project, however the text reads.
TEST(WriteCheck, DotDotAfterALinkIsJudgedWhereItLands) {
  Fixture f;
  f.context.mode = "acceptEdits";
  const std::string p = f.tree.proj();
  const std::string r = f.tree.root();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {p + "/link/../escaped.txt", "none"},
      {p + "/link/../.bash_login", "none"},
      {p + "/src/../link/../x", "none"},
      {p + "/missing/../link/../x", "none"},
      {p + "/link/../link/../../x", "none"},
      // Back into the project through the link: inside after all.
      {p + "/link/../proj/src/a.txt", "allow/mode"},
      // ".." without a link before it stays lexical and inside.
      {p + "/src/../lib/new.txt", "allow/mode"},
      {p + "/missing/../src/new.txt", "allow/mode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSummary(f.Write(c.path)), c.want) << c.path;
  }
  // A read through the same trick is no project read either.
  EXPECT_NE(PathSummary(f.Read(p + "/link/../home/.ssh/id_rsa")), "allow/mode");
  // An allow rule written for the text's lexical form does not cover it.
  f.context.mode = "default";
  f.context.allow_rules = {{"projectSettings", {"Edit(/escaped.txt)"}}};
  EXPECT_EQ(PathSummary(f.Write(p + "/link/../escaped.txt")), "none");
  EXPECT_EQ(PathSummary(f.Write(p + "/escaped.txt")), "allow/rule");
  (void)r;
}

// In plan mode only the plan is written, whatever mode plan mode began in and
// whatever allow rules say; a deny rule still wins.
TEST(WriteCheck, PlanModeWritesOnlyThePlan) {
  const std::string kMessage = std::string(kPlanModeWriteMessage);
  for (std::string pre : {"default", "acceptEdits", "auto", "bypassPermissions"}) {
    Fixture f;
    const std::string p = f.tree.proj();
    f.context.mode = "plan";
    f.context.pre_plan_mode = pre;
    f.context.allow_rules = {{"userSettings", {"Edit", "Write(/**)", "Edit(/**)"}}};
    f.plan_dir = f.home + "/.zedod/plans";
    for (std::string path : {p + "/src/a.txt", p + "/new.txt", f.home + "/.zedod/memory/M.md",
                             f.tree.outside() + "/x.txt"}) {
      for (std::string tool : {"Edit", "Write"}) {
        std::optional<Decision> d = f.Write(path, tool);
        ASSERT_TRUE(d) << pre << " " << path;
        EXPECT_EQ(PathSummary(d), "ask/safetyCheck") << pre << " " << path;
        EXPECT_EQ(d->message, kMessage);
        EXPECT_FALSE(d->classifier_approvable);
      }
    }
    for (std::string path : {f.plan_dir + "/p.md", p + "/.ziruva/plans/p.md"}) {
      EXPECT_EQ(PathSummary(f.Write(path, "Write")), "allow/mode") << pre << " " << path;
    }
    // The plans folder that leads to ~/.ssh is no plan.
    EXPECT_EQ(PathSummary(f.Write(p + "/.zedod/plans/authorized_keys", "Write")),
              "ask/safetyCheck");
    f.context.deny_rules = {{"projectSettings", {"Write(/.ziruva/**)"}}};
    EXPECT_EQ(PathSummary(f.Write(p + "/.ziruva/plans/p.md", "Write")), "deny/rule");
    // Reads go on as before.
    EXPECT_EQ(PathSummary(f.Read(p + "/src/a.txt")), "allow/mode");
  }
}

TEST(WriteCheck, PlansFolderLinkedToCredentials) {
  // .zedod/plans leads to ~/.ssh: no mode lets a write through it unasked.
  for (std::string mode : {"default", "acceptEdits", "auto", "bypassPermissions"}) {
    Fixture f;
    f.context.mode = mode;
    std::optional<Decision> d = f.Write(f.tree.proj() + "/.zedod/plans/authorized_keys");
    EXPECT_EQ(PathSummary(d), "ask/safetyCheck") << mode;
  }
}

TEST(WriteCheck, DenyRuleBeatsInternalPath) {
  Fixture f;
  f.context.deny_rules = {{"projectSettings", {"Edit(/.ziruva/plans/**)"}}};
  std::optional<Decision> d = f.Write(f.tree.proj() + "/.ziruva/plans/p.md");
  EXPECT_EQ(PathSummary(d), "deny/rule");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "Denied by path rule: Edit(/.ziruva/plans/**)");
  ASSERT_TRUE(d->rule);
  EXPECT_EQ(d->rule->source, "projectSettings");
  // Case does not help a path escape a deny rule.
  EXPECT_EQ(PathSummary(f.Write(f.tree.proj() + "/.ZIRUVA/PLANS/p.md")), "deny/rule");
}

TEST(WriteCheck, SessionProductRules) {
  Fixture f;
  const std::string p = f.tree.proj();
  f.context.allow_rules = {{"session", {"Edit(~/.zedod/**)"}}};
  std::optional<Decision> d = f.Write(f.home + "/.zedod/settings.json");
  EXPECT_EQ(PathSummary(d), "allow/rule");
  EXPECT_EQ(MessageOf(d), "Allowed by session rule: Edit(~/.zedod/**)");
  // Rooted at the home folder: the project's own folder is not covered.
  EXPECT_EQ(PathSummary(f.Write(p + "/.zedod/settings.json")), "ask/safetyCheck");
  // "/" is the project folder.
  f.context.allow_rules = {{"session", {"Edit(/.zedod/**)"}}};
  EXPECT_EQ(PathSummary(f.Write(p + "/.zedod/settings.json")), "allow/rule");
  EXPECT_EQ(PathSummary(f.Write(p + "/sub/.zedod/settings.json")), "ask/safetyCheck");
  EXPECT_EQ(PathSummary(f.Write(p + "/.zedod/settings.json", "Write")), "ask/safetyCheck");
  // Only session rules of the agent's folders count before the safety test.
  f.context.allow_rules = {{"userSettings", {"Edit(/.zedod/**)"}}};
  EXPECT_EQ(PathSummary(f.Write(p + "/.zedod/settings.json")), "ask/safetyCheck");
  f.context.allow_rules = {{"session", {"Edit(/.zedod/../**)", "Edit(/src/**)"}}};
  EXPECT_EQ(PathSummary(f.Write(p + "/.zedod/settings.json")), "ask/safetyCheck");
}

TEST(WriteCheck, ModesAndRules) {
  Fixture f;
  const std::string p = f.tree.proj();
  struct Case {
    std::string mode, pre_plan, path, want;
  };
  const Case cases[] = {
      {"acceptEdits", "", p + "/src/new.txt", "allow/mode"},
      {"auto", "", p + "/src/a.txt", "allow/mode"},
      // Plan mode writes only the plan, whatever mode it began in.
      {"plan", "acceptEdits", p + "/src/a.txt", "ask/safetyCheck"},
      {"plan", "", p + "/src/a.txt", "ask/safetyCheck"},
      {"default", "", p + "/src/a.txt", "none"},
      {"bypassPermissions", "", p + "/src/a.txt", "none"},
      // Through a link leading out, as a new file or an existing one.
      {"acceptEdits", "", p + "/link/new.txt", "none"},
      {"acceptEdits", "", p + "/link/existing.txt", "none"},
      // A sibling differing only in case, and a relative path.
      {"acceptEdits", "", f.tree("/Proj/x.txt"), "none"},
      {"acceptEdits", "", "src/a.txt", "none"},
  };
  for (const Case& c : cases) {
    f.context.mode = c.mode;
    f.context.pre_plan_mode = c.pre_plan;
    EXPECT_EQ(PathSummary(f.Write(c.path)), c.want) << c.mode << " " << c.path;
  }
  EXPECT_EQ(MessageOf(f.Write(p + "/x")), "Allowed by edit-friendly mode (project-internal write)");

  f.context.mode = "acceptEdits";
  f.context.ask_rules = {{"projectSettings", {"Edit(/src/**)"}}};
  std::optional<Decision> ask = f.Write(p + "/src/a.txt");
  EXPECT_EQ(PathSummary(ask), "ask/rule");
  EXPECT_EQ(MessageOf(ask), "Requires confirmation by rule: Edit(/src/**)");

  f.context = ToolPermissionContext{};
  f.context.allow_rules = {{"projectSettings", {"Edit(/src/**)"}}};
  std::optional<Decision> allow = f.Write(p + "/src/a.txt");
  EXPECT_EQ(PathSummary(allow), "allow/rule");
  EXPECT_EQ(MessageOf(allow), "Allowed by path rule: Edit(/src/**)");
  EXPECT_EQ(PathSummary(f.Write(p + "/lib/src/b.txt")), "none");
  EXPECT_EQ(PathSummary(f.Write(p + "/src/a.txt", "Write")), "none");

  Request no_path{.tool_name = "Edit", .params = {{"file_path", 3}}};
  EXPECT_EQ(CheckWritePermission(f.Scope(), "Edit", no_path), std::nullopt);
}

TEST(ReadCheck, Table) {
  Fixture f;
  const std::string p = f.tree.proj();
  const std::string h = f.home;
  const std::string out = f.tree.outside();
  f.context.allow_rules = {{"userSettings", {"Read(~/docs/**)", "Write(/" + out + "/w/**)"}}};
  struct Case {
    std::string mode, tool, path, want, message;
  };
  const Case cases[] = {
      {"default", "Read", p + "/src/a.txt", "allow/mode",
       "Allowed: file is within project directory"},
      {"default", "Glob", "", "allow/mode", "Allowed: file is within project directory"},
      {"default", "Read", "/\\\\srv\\share", "ask/default",
       "UNC path access is blocked for read operations"},
      {"default", "Read", p + "/x@SSL@/y", "ask/default",
       "UNC path access is blocked for read operations"},
      {"default", "Read", p + "/a.", "ask/default", "Suspicious path pattern detected"},
      {"auto", "Read", h + "/.ssh/id_rsa", "ask/sensitiveRead",
       "This path looks like a sensitive credential or security configuration outside the "
       "project. Please confirm this read."},
      {"auto", "Read", out + "/id_ed25519", "ask/sensitiveRead",
       "This file looks like a sensitive key or trust configuration outside the project. Please "
       "confirm this read."},
      {"auto", "Read", out + "/server.PEM", "ask/sensitiveRead",
       "This file looks like a sensitive certificate or key outside the project. Please confirm "
       "this read."},
      // Inside the project; auto mode may write there, so it may read too.
      {"auto", "Read", p + "/id_rsa", "allow/mode",
       "Allowed by edit-friendly mode (project-internal write)"},
      {"default", "Read", h + "/.ssh/id_rsa", "none", ""},
      // Reading through the plans link that leads to ~/.ssh, in auto mode.
      {"auto", "Read", p + "/.zedod/plans/id_rsa", "ask/sensitiveRead",
       "This file looks like a sensitive key or trust configuration outside the project. Please "
       "confirm this read."},
      {"auto", "Read", p + "/.zedod/plans/config", "ask/sensitiveRead",
       "This path looks like a sensitive credential or security configuration outside the "
       "project. Please confirm this read."},
      {"default", "Read", p + "/link/existing.txt", "none", ""},
      {"default", "Read", h + "/.zedod/auto_memory.json", "allow/mode",
       "Allowed: internal readable path"},
      {"default", "Read", h + "/.zedod/cache/r.txt", "allow/mode",
       "Allowed: internal readable path"},
      {"default", "Read", h + "/.zedod/memory/MEMORY.md", "allow/mode",
       "Allowed: internal editable path"},
      {"default", "Read", h + "/docs/d.md", "allow/rule", "Allowed by path rule: Read(~/docs/**)"},
      {"default", "Grep", h + "/docs/d.md", "none", ""},
      {"default", "Read", out + "/w/x", "allow/rule",
       "Allowed by path rule: Write(/" + out + "/w/**)"},
  };
  for (const Case& c : cases) {
    f.context.mode = c.mode;
    std::optional<Decision> d = f.Read(c.path, c.tool);
    EXPECT_EQ(PathSummary(d), c.want) << c.mode << " " << c.tool << " " << c.path;
    if (d) {
      EXPECT_EQ(d->message, c.message) << c.path;
    }
  }
}

// The agent's own credentials and a process's insides ask in every mode, also
// when the project folder holds them; the harmless process files do not.
TEST(ReadCheck, SecretsAskInEveryMode) {
  Fixture f;
  const std::string h = f.home;
  const std::string secret_message =
      "This file holds the agent's own login or access tokens. Please confirm this read.";
  const std::string proc_message =
      "This path exposes a process's memory, open files or environment, which may contain "
      "credentials. Please confirm this read.";
  struct Case {
    std::string path, want, message;
  } const cases[] = {
      {h + "/.zedod/auth.json", "ask/sensitiveRead", secret_message},
      {h + "/.zedod/auth-dev.json", "ask/sensitiveRead", secret_message},
      {h + "/.zedod/credentials.json", "ask/sensitiveRead", secret_message},
      {h + "/.ZEDOD/MCP-AUTH.json", "ask/sensitiveRead", secret_message},
      {h + "/.zedod/plugins/credentials.json", "ask/sensitiveRead", secret_message},
      {h + "/.ziruva/channels/weixin/credentials.json", "ask/sensitiveRead", secret_message},
      {"/proc/self/mem", "ask/sensitiveRead", proc_message},
      {"/proc/1/task/1/mem", "ask/sensitiveRead", proc_message},
      {"/proc/self/fd/3", "ask/sensitiveRead", proc_message},
      {"/proc/self/root/etc/passwd", "ask/sensitiveRead", proc_message},
      {"/proc/kcore", "ask/sensitiveRead", proc_message},
      {"/dev/fd/7", "ask/sensitiveRead", proc_message},
      {"/proc/thread-self/environ", "ask/sensitiveRead",
       "This file holds a process's environment, which may contain credentials. Please confirm "
       "this read."},
      {"/proc/self/status", "none", ""},
      {"/proc/cpuinfo", "none", ""},
      {f.tree.proj() + "/.zedod/agents/auth-review.md", "allow/mode",
       "Allowed: file is within project directory"},
  };
  for (const char* mode : {"default", "acceptEdits", "auto", "plan"}) {
    f.context.mode = mode;
    for (const Case& c : cases) {
      std::optional<Decision> d = f.Read(c.path);
      EXPECT_EQ(PathSummary(d), c.want) << mode << " " << c.path;
      EXPECT_EQ(d ? d->message : "", c.message) << mode << " " << c.path;
      if (d) {
        EXPECT_FALSE(d->classifier_approvable);
      }
    }
  }
  // The home folder as the project: its credentials still ask.
  PathCheckScope scope{f.context, f.roots, h, h, ""};
  Request r{.tool_name = "Read", .params = {{"file_path", h + "/.zedod/auth.json"}}};
  EXPECT_EQ(PathSummary(CheckPathReadPermission(scope, "Read", r)), "ask/sensitiveRead");
  // A search of the home folder (the project's own, without a path) asks; a
  // search of a project folder, and listing the home folder, do not.
  Request grep{.tool_name = "Grep"};
  EXPECT_EQ(PathSummary(CheckPathReadPermission(scope, "Grep", grep)), "ask/sensitiveRead");
  grep.params["file_path"] = "/proc";
  EXPECT_EQ(PathSummary(CheckPathReadPermission(scope, "Grep", grep)), "ask/sensitiveRead");
  f.context.mode = "default";
  EXPECT_EQ(PathSummary(f.Read(f.tree.proj() + "/src", "Grep")), "allow/mode");
  EXPECT_EQ(PathSummary(CheckPathReadPermission(scope, "Glob", Request{.tool_name = "Glob"})),
            "allow/mode");
}

// A file with another name outside the project is that file too: writing it
// asks in every mode (a headless run refuses), unless all its names are in
// the project.
TEST(WriteCheck, HardLinksOutOfTheProject) {
  Fixture f;
  const std::string p = f.tree.proj();
  f.tree.Touch("/outside/rc");
  ASSERT_EQ(::link(f.tree("/outside/rc").c_str(), (p + "/src/rc").c_str()), 0);
  f.tree.Touch("/proj/src/twin");
  ASSERT_EQ(::link((p + "/src/twin").c_str(), (p + "/lib/twin").c_str()), 0);
  std::filesystem::create_directories(p + "/.zedod/memory");
  ASSERT_EQ(::link(f.tree("/outside/rc").c_str(), (p + "/.zedod/memory/m.md").c_str()), 0);
  for (const char* mode : {"acceptEdits", "auto", "default", "bypassPermissions"}) {
    f.context.mode = mode;
    for (const std::string& path : {p + "/src/rc", p + "/link/rc", p + "/.zedod/memory/m.md"}) {
      std::optional<Decision> d = f.Write(path, "Write");
      EXPECT_EQ(PathSummary(d), "ask/safetyCheck") << mode << " " << path;
      EXPECT_EQ(MessageOf(d),
                "This file has another hard link outside the project, so writing it would "
                "change that file too. Please confirm this edit.");
      EXPECT_FALSE(d && d->classifier_approvable);
    }
  }
  f.context.mode = "acceptEdits";
  EXPECT_EQ(PathSummary(f.Write(p + "/src/twin")), "allow/mode");
  EXPECT_EQ(PathSummary(f.Write(p + "/src/a.txt")), "allow/mode");
  EXPECT_EQ(PathSummary(f.Write(p + "/src/new.txt")), "allow/mode");
  // A read of the linked file is no write: the project's read allow holds.
  EXPECT_EQ(PathSummary(f.Read(p + "/src/rc")), "allow/mode");
}

TEST(ReadCheck, DenyAndAskRules) {
  Fixture f;
  const std::string p = f.tree.proj();
  f.context.deny_rules = {{"projectSettings", {"Read(/secrets/**)", "Grep(/**)"}}};
  f.context.ask_rules = {{"projectSettings", {"Read(/src/**)"}}};
  EXPECT_EQ(PathSummary(f.Read(p + "/Secrets/k")), "deny/rule");
  EXPECT_EQ(PathSummary(f.Read(p + "/src/a.txt")), "ask/rule");
  EXPECT_EQ(PathSummary(f.Read("", "Grep")), "deny/rule");  // no path: the project folder
  EXPECT_EQ(PathSummary(f.Read(p + "/src/a.txt", "Glob")), "allow/mode");
  EXPECT_EQ(PathSummary(f.Read("")), "none");
}

// A deny rule names one place for every tool of its kind: a Read rule for
// the search tools too, a rule of any tool that changes files for all of
// them. Allow and ask rules stay with the tool they name.
TEST(PathChecks, DenyRulesHoldForEveryToolOfTheirKind) {
  Fixture f;
  const std::string p = f.tree.proj();
  f.context.deny_rules = {{"projectSettings", {"Read(secret.txt)", "Edit(locked/**)"}},
                          {"userSettings", {"NotebookEdit(**/*.ipynb)"}}};
  f.context.mode = "acceptEdits";
  std::filesystem::create_directories(p + "/locked");
  f.tree.Touch("/proj/secret.txt");
  std::filesystem::create_symlink(p + "/secret.txt", p + "/src/lnk");
  struct Case {
    std::string tool, path, want;
  };
  const Case cases[] = {
      {"Grep", p + "/secret.txt", "deny/rule"},
      {"Glob", p + "/sub/SECRET.TXT", "deny/rule"},
      {"Grep", p + "/src/lnk", "deny/rule"},  // a link to it
      {"Read", p + "/src/lnk", "deny/rule"},
      {"Grep", "", "allow/mode"},  // the project: its results are filtered instead
      {"Grep", p + "/src/a.txt", "allow/mode"},
      {"Write", p + "/locked/new.txt", "deny/rule"},
      {"Write", p + "/locked/deep/../x.txt", "deny/rule"},
      {"MultiEdit", p + "/Locked/x.txt", "deny/rule"},
      {"NotebookEdit", p + "/locked/n.ipynb", "deny/rule"},
      {"Edit", p + "/src/n.ipynb", "deny/rule"},
      {"Write", p + "/src/x.txt", "allow/mode"},
      {"Write", p + "/lockedx/x.txt", "allow/mode"},
  };
  for (const Case& c : cases) {
    const bool read = c.tool == "Read" || c.tool == "Grep" || c.tool == "Glob";
    const std::optional<Decision> d = read ? f.Read(c.path, c.tool) : f.Write(c.path, c.tool);
    EXPECT_EQ(PathSummary(d), c.want) << c.tool << " " << c.path;
  }
  // Allow rules are no wider than before: an Edit allow rule outside the
  // project does not open the file to Write.
  f.context.mode = "default";
  f.context.allow_rules = {{"userSettings", {"Edit(//tmp/zedod-free/**)"}}};
  EXPECT_EQ(PathSummary(f.Write("/tmp/zedod-free/x", "Write")), "none");
}

TEST(ReadSensitivity, Table) {
  auto finds = [](std::string path) {
    return CheckReadSensitivityPaths(std::vector<std::string>{path}).has_value();
  };
  EXPECT_TRUE(finds("/h/.ssh"));
  EXPECT_TRUE(finds("/h/.AWS/credentials"));
  EXPECT_TRUE(finds("/h/.config/gcloud/x"));
  EXPECT_TRUE(finds("/x/known_hosts"));
  EXPECT_TRUE(finds("/x/a.p12"));
  EXPECT_FALSE(finds("/h/.sshx/y"));
  EXPECT_FALSE(finds("/x/id_rsa.pub"));
  EXPECT_FALSE(finds(""));
}

}  // namespace
}  // namespace zedod::permission
