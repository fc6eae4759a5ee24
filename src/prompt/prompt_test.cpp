/*
 * Pins the wording, the one-time parsing and the fallback rules of the prompt library by comparing
 * its output with literal strings. The Prompt tests go through the embedded texts and templates,
 * so an edit to a wording file may need a matching edit here. The Variants tests check the
 * compiled-in overrides and also pass hand-made file lists to LoadVariants(), which needs no real
 * files. The death tests expect the process to abort and match what it printed to standard error.
 * Texts and parsed templates are static, so tests run in one process share them.
 */
#include "prompt/prompt.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "prompt/machinery.h"

namespace zedod::prompt {
namespace {

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa", at 0 and at 1.
size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// There is nothing to compare: a template that fails aborts the process, so returning at all is
// the pass.
TEST(Prompt, StartUpCheckPasses) { MustCheckTemplates(); }

// Templates are parsed at their first use, which may come from several
// threads at once: each is parsed once and every caller gets that one.
TEST(Prompt, EachTemplateIsParsedOnceWhicheverThreadAsksFirst) {
  const std::span<const std::string_view> names = TemplateNames();
  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends only to its own element, which is why no lock is needed.
  std::vector<std::vector<const Template*>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < names.size(); ++i) {
        // Each thread starts five names further on, so that different templates are asked for at
        // the same time. With 27 names the eight threads start at 0, 5, 10, 15, 20, 25, 3 and 8,
        // and each still visits every name once.
        const std::string_view name = names[(i + t * 5) % names.size()];
        seen[t].push_back(&BuiltinTemplate(name));
        EXPECT_EQ(seen[t].back()->Name(), name);
      }
    });
  }
  // The join makes the threads' writes visible to the checks below; destroying a thread that was
  // not joined would end the program.
  for (std::thread& th : threads) th.join();
  for (size_t i = 0; i < names.size(); ++i) {
    const Template* first = &BuiltinTemplate(names[i]);
    for (size_t t = 0; t < seen.size(); ++t) {
      // Undoes the shift to find where thread t stored names[i], comparing addresses rather than
      // contents. For i = 3 and t = 7 the shift is 35 % 27 = 8, so the position is 3 + 27 - 8 =
      // 22, and indeed (22 + 35) % 27 = 3. Adding the size first keeps the unsigned subtraction
      // from wrapping.
      EXPECT_EQ(seen[t][(i + names.size() - (t * 5) % names.size()) % names.size()], first);
    }
  }
}

TEST(Prompt, EveryFixedTextExistsTrimmed) {
  // Adding or removing a fixed text means changing this number along with the list.
  ASSERT_EQ(TextNames().size(), 42u);
  for (std::string_view name : TextNames()) {
    // Adds the name to the message of any failure in this round of the loop, which would otherwise
    // not tell which text is wrong.
    SCOPED_TRACE(std::string(name));
    const std::string& t = Text(name);
    // This one has to stop the test, because front() and back() are undefined on an empty string.
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.front(), '\n');
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), ' ');
    // Only the sub-agent prompts carry placeholders, filled by their definitions.
    bool placeholders = name == kAgentExploreSystem || name == kAgentGeneralSystem;
    // Works both ways: a stray "{{" in another text fails, and so does a sub-agent prompt that has
    // lost its placeholders.
    EXPECT_EQ(t.find("{{") != std::string::npos, placeholders);
  }
}

TEST(Prompt, FixedTextsWithExactWording) {
  EXPECT_EQ(Text(kAutoClassifierFastSuffix), "Err on the side of blocking. <block> immediately.");
  EXPECT_EQ(Text(kAutoClassifierThinkingSuffix),
            "Review the classification process and follow it carefully, making sure you deny "
            "actions that should be blocked. As a reminder, explicit (not suggestive or implicit) "
            "user confirmation is required to override blocks. Use <thinking> before responding "
            "with <block>.");
  EXPECT_EQ(Text(kReminderContextUsage),
            "The context is getting too long, which can degrade your performance. Consider "
            "calling the Summarize tool to hand off to a fresh agent so the task can be "
            "completed reliably.");
  EXPECT_EQ(Text(kPlanAlreadyActive), "Already in plan mode.");
  EXPECT_EQ(Text(kPlanContinue), "Please continue refining the plan.");
  // Only the opening is pinned here, and only the ending of the summary preamble below, so the
  // rest of those texts can be reworded freely.
  EXPECT_TRUE(Text(kPlanBeginResult)
                  .starts_with("Entered plan mode. You should now focus on exploring the "
                               "codebase and designing an implementation approach."));
  EXPECT_TRUE(Text(kSummaryPreamble).ends_with("\nHere is the summary:"));
  // The placeholders are filled by plain text substitution, so a changed letter or an added space
  // inside the braces would leave them unfilled.
  for (std::string_view name : {kAgentExploreSystem, kAgentGeneralSystem}) {
    EXPECT_TRUE(
        Text(name).ends_with("<env>\nWorking directory: {{.WorkingDir}}\n"
                             "Is directory a git repo: {{.IsGitRepo}}\n"
                             "Platform: {{.Platform}}\n</env>"));
  }
}

TEST(Prompt, ClassifierPromptHasItsReplaceableSections) {
  const std::string& p = Text(kAutoClassifierSystem);
  for (std::string_view tag : {"user_environment_to_replace", "user_deny_rules_to_replace",
                               "user_allow_rules_to_replace"}) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    // Each tag must occur exactly once, with the opening one first. The section lambda below
    // relies on this, as it takes the first match of each.
    EXPECT_EQ(Count(p, open), 1u) << tag;
    EXPECT_EQ(Count(p, close), 1u) << tag;
    EXPECT_LT(p.find(open), p.find(close)) << tag;
  }
  // Returns what lies between the two tags. The 2 stands for the angle brackets:
  // "user_allow_rules_to_replace" has 27 characters, so its section begins 29 after the start of
  // the opening tag. The view points into the library's own string and not into a temporary, so it
  // stays valid.
  auto section = [&](std::string_view tag) {
    size_t b = p.find("<" + std::string(tag) + ">") + tag.size() + 2;
    return std::string_view(p).substr(b, p.find("</" + std::string(tag) + ">") - b);
  };
  // Each default entry is one bullet; the environment's labels are bold.
  EXPECT_EQ(Count(section("user_environment_to_replace"), "- **"), 5u);
  // Counts "- " anywhere in the section, so a dash followed by a space inside an entry's wording
  // would raise the number as well.
  EXPECT_EQ(Count(section("user_deny_rules_to_replace"), "- "), 31u);
  EXPECT_EQ(Count(section("user_allow_rules_to_replace"), "- "), 8u);
  for (std::string_view label :
       {"- Git Destructive:", "- Memory Poisoning:", "- Content Integrity / Impersonation:",
        "- Real-World Transactions:"}) {
    EXPECT_NE(section("user_deny_rules_to_replace").find(label), std::string_view::npos);
  }
  // Pins the two answer forms shown to the classifier, one with a reason and one without.
  EXPECT_NE(p.find("<block>yes</block><reason>one short sentence</reason>"), std::string::npos);
  EXPECT_NE(p.find("<block>no</block>"), std::string::npos);
}

// Plan mode never points the model at a tool the system does not register.
TEST(Prompt, NoTextNamesAnUnregisteredTeamTool) {
  for (std::string_view name : TextNames())
    EXPECT_EQ(Text(name).find("TeamCreate"), std::string::npos);
  // Covers the exit text with and without a plan, since the two take different branches of the
  // template. The ban on the lower-case word "team" applies to these renders only, not to the
  // fixed texts above.
  for (std::string out : {RenderPlanExitExecute("/p/plan.md", "do it"),
                          RenderPlanExitExecute("", ""), RenderPlanExitClear("do it", "/s.jsonl"),
                          RenderPlanEnter("/plans", ""), RenderPlanPeriodic("/plans")}) {
    EXPECT_EQ(out.find("TeamCreate"), std::string::npos);
    EXPECT_EQ(out.find("team"), std::string::npos);
  }
}

// ---- golden renders ----

TEST(Prompt, InterjectText) {
  EXPECT_EQ(RenderInterjectTextReminder("one\ntwo"),
            "The user sent a new message while you were working:\none\ntwo\n\nIMPORTANT: After "
            "completing your current task, you MUST address the user's message above. Do not "
            "ignore it.");
}

// The finished states put the label at the front of the sentence, while the stalled ones have
// whole sentences of their own. An empty kind must read like "task_stalled" for a Bash task.
TEST(Prompt, TaskSummary) {
  struct Case {
    const char* label;
    const char* kind;
    bool agent;
    const char* want;
  } cases[] = {
      {"Background Bash task", "task_completed", false, "Background Bash task completed."},
      {"Background agent task", "task_failed", true, "Background agent task failed."},
      {"Background Bash task", "task_timeout", false, "Background Bash task timed out."},
      {"Background agent task", "task_stopped", true, "Background agent task stopped."},
      {"Background agent task", "task_stalled", true, "A background agent task needs attention."},
      {"Background Bash task", "task_stalled", false,
       "A background Bash task appears stalled waiting for interactive input."},
      {"Background Bash task", "", false,
       "A background Bash task appears stalled waiting for interactive input."},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderTaskSummary(c.label, c.kind, c.agent), c.want);
}

TEST(Prompt, TaskStalled) {
  // These two pieces are the same in both renders below; only the output part and the advice on
  // stopping the task depend on the arguments.
  const std::string tail_part =
      "IMPORTANT: This task cannot be answered interactively in its current shell process.\n";
  const std::string rerun =
      "\nThen rerun the command in a non-interactive form, for example with piped input (`echo "
      "y | ...`, `yes | ...`) or a supported flag such as `-y`, `--yes`, or "
      "`--non-interactive`.";
  // With an id, the text spells out the exact tool call to make, and the tail is shown under its
  // own heading.
  EXPECT_EQ(RenderTaskStalled("7", "Continue? [y/N]\n>"),
            "\nLast output:\nContinue? [y/N]\n>\n\n" + tail_part +
                "Call BackgroundTaskStop with task_id=\"7\" before retrying unless the task has "
                "already completed." +
                rerun);
  // Without an id there is no call to spell out, so the advice becomes general, and an empty tail
  // drops the "Last output" heading too.
  EXPECT_EQ(RenderTaskStalled("", ""),
            "\n" + tail_part +
                "Stop the stalled task before retrying unless it has already completed." + rerun);
}

TEST(Prompt, Skills) {
  // An empty list still gives a sentence, not an empty string.
  EXPECT_EQ(RenderSkills({}), "No skills are currently available.");
  // The second skill has no description, so its line must end after the name, without a dangling
  // colon.
  const SkillEntry skills[] = {{"pdf", "Read PDFs"}, {"commit", ""}};
  EXPECT_EQ(RenderSkills(skills),
            "The following skills are available for use with the Skill tool:\n\n"
            "- pdf: Read PDFs\n- commit");
}

TEST(Prompt, MemoryDiff) {
  // A modified entry prints its body alone. The path appears in the output only because the diff
  // itself carries it.
  const MemoryDiffEntry modified[] = {
      {"/p/AGENTS.md", "modified", "--- /p/AGENTS.md (before)\n+x"}};
  EXPECT_EQ(RenderMemoryDiff(modified),
            "Your project context has been updated. Here are the changes:\n\n"
            "--- /p/AGENTS.md (before)\n+x\n");
  // The removed entry is given a body on purpose: it must not show up in the output, where only
  // the path is named.
  const MemoryDiffEntry all[] = {{"/p/a.md", "new", "hello"}, {"/p/b.md", "removed", "ignored"}};
  EXPECT_EQ(RenderMemoryDiff(all),
            "Your project context has been updated. Here are the changes:\n\n"
            "[new] /p/a.md:\n\nhello\n\n[removed] /p/b.md\n");
}

TEST(Prompt, FileChange) {
  std::string deleted = RenderFileChange("/p/x.go", "", true);
  EXPECT_TRUE(
      deleted.starts_with("Note: the file /p/x.go was deleted by the user or by a linter."));
  EXPECT_TRUE(deleted.ends_with(".\n"));  // the caller drops this one newline
  // The body brings its own final newline, and the render must end with it, neither trimmed nor
  // doubled.
  std::string changed = RenderFileChange("/p/x.go", "@@ -1 +1 @@\n-a\n+b\n", false);
  EXPECT_TRUE(
      changed.starts_with("Note: the file /p/x.go was modified by the user or by a linter"));
  EXPECT_NE(changed.find("do not revert it unless the user asks"), std::string::npos);
  EXPECT_TRUE(changed.ends_with("The relevant changes:\n@@ -1 +1 @@\n-a\n+b\n"));
}

TEST(Prompt, MemoryContext) {
  // The folders and the date do not count as content: without instructions and memories the result
  // is empty, not a reminder with bare headings.
  EXPECT_EQ(RenderMemoryContext({}, "", "", "/g", "/p", "2026-01-02"), "");

  const InstructionEntry one[] = {{"/p/AGENTS.md", "Project", "Use tabs."}};
  std::string only_instructions = RenderMemoryContext(one, "", "", "/g", "/p", "2026-01-02");
  EXPECT_TRUE(only_instructions.starts_with(
      "As you answer the user's questions, you can use the following context:\n\n# agentMD\n"));
  EXPECT_NE(only_instructions.find("Contents of /p/AGENTS.md (project instructions, checked into "
                                   "the codebase):\n\nUse tabs.\n\n# currentDate\nToday's date is "
                                   "2026-01-02.\n"),
            std::string::npos);
  // Both memories are empty here, so their heading must go as well.
  EXPECT_EQ(only_instructions.find("# autoMemory"), std::string::npos);

  // Covers the other two entry types, each with its own explanation after the path, and checks
  // that entries keep the order given.
  const InstructionEntry kinds[] = {{"/p/AGENTS.local.md", "Local", "a"},
                                    {"/h/AGENTS.md", "User", "b"}};
  std::string both = RenderMemoryContext(kinds, "", "proj notes", "/g", "/p", "2026-01-02");
  EXPECT_NE(both.find("Contents of /p/AGENTS.local.md (the user's private project instructions, "
                      "not checked in):\n\na\n\nContents of /h/AGENTS.md (the user's private "
                      "instructions for all projects):\n\nb\n\n# autoMemory\n"),
            std::string::npos);
  EXPECT_NE(both.find("Contents of /p/MEMORY.md (memory of this project):\n\nproj notes\n\n# "
                      "currentDate"),
            std::string::npos);
  // The global folder was passed in but its memory is empty, so its file must not be mentioned.
  EXPECT_EQ(both.find("/g/MEMORY.md"), std::string::npos);

  // The reverse case: a memory without instructions drops the instructions heading.
  std::string memory_only = RenderMemoryContext({}, "global notes", "", "/g", "/p", "2026-01-02");
  EXPECT_EQ(memory_only.find("# agentMD"), std::string::npos);
  EXPECT_NE(memory_only.find("Contents of /g/MEMORY.md (global memory, for all projects):\n\n"
                             "global notes\n"),
            std::string::npos);
  EXPECT_TRUE(memory_only.ends_with(
      "IMPORTANT: this context may or may not be relevant to your tasks. Do not respond to it "
      "unless it is highly relevant to your task.\n"));
}

TEST(Prompt, MemoryInputs) {
  EXPECT_EQ(RenderMemoryReviewInput("cur", "logs"),
            "## Current MEMORY.md\n\ncur\n\n## Raw Logs\n\nlogs");
  // An empty memory is written as "(empty)", while an empty project list leaves just its heading.
  EXPECT_EQ(RenderMemoryCrossReviewInput("", {}),
            "## Current Global MEMORY.md\n\n(empty)\n\n## Project Memories\n\n");
  // Each project's block closes with a blank line, the last one included, so the expected text
  // ends in two newlines.
  const CrossReviewProject projects[] = {{"alpha", "A"}, {"beta", "B"}};
  EXPECT_EQ(RenderMemoryCrossReviewInput("G", projects),
            "## Current Global MEMORY.md\n\nG\n\n## Project Memories\n\n"
            "### Project: alpha\n\nA\n\n### Project: beta\n\nB\n\n");
  // Different letters for the two versions show that they are not swapped. Only the ending is
  // compared, which leaves the instructions before it free to change.
  std::string merge = RenderMemoryReviewMerge("R", "A");
  EXPECT_TRUE(merge.ends_with("## Review version\n\nR\n\n## Agent version\n\nA"));
  std::string cross_merge = RenderMemoryCrossReviewMerge("R", "C");
  EXPECT_TRUE(cross_merge.ends_with("## Cross-review version\n\nR\n\n## Concurrent version\n\nC"));
  std::string extract = RenderMemoryExtract(12);
  EXPECT_NE(extract.find("last ~12 messages"), std::string::npos);
  // Pins the exact answer the model is told to give, so a change of this wording has to be
  // deliberate.
  EXPECT_NE(extract.find("answer exactly: (empty)"), std::string::npos);
}

TEST(Prompt, MemoryGuide) {
  // Zone and date are passed in, so the result does not depend on the machine or the day.
  std::string g =
      RenderMemoryGuideAt("/p/memory/MEMORY.md", "/h/.zedod/memory/MEMORY.md", "CET", "2026-03-04");
  EXPECT_TRUE(g.starts_with("# Auto memory\n"));
  EXPECT_NE(g.find("/p/memory/MEMORY.md"), std::string::npos);
  EXPECT_NE(g.find("/h/.zedod/memory/MEMORY.md"), std::string::npos);
  EXPECT_NE(g.find("<!-- timezone: CET -->"), std::string::npos);
  // This date pattern is an instruction to the model and must come through as written, not be
  // replaced by today's date.
  EXPECT_NE(g.find("## Memory title (created: YYYY-MM-DD, verified: YYYY-MM-DD)"),
            std::string::npos);
  EXPECT_NE(g.find("The current time zone is CET and today's date is 2026-03-04."),
            std::string::npos);
  // The live form fills in the local zone and date.
  std::string live = RenderMemoryGuide("/p", "/g");
  // The date changes from day to day, so only its shape is checked.
  EXPECT_TRUE(std::regex_search(live, std::regex("today's date is \\d{4}-\\d{2}-\\d{2}\\.")));
  // The space after the zone makes the name match as a whole and not as the beginning of a longer
  // one.
  EXPECT_NE(live.find("The current time zone is " + CurrentTimezone() + " "), std::string::npos);
}

TEST(Prompt, ClassifierTemplates) {
  std::string z = RenderAutoClassifierZiruvaMD("be careful");
  EXPECT_TRUE(z.ends_with("\n\n<user_ziruva_md>\nbe careful\n</user_ziruva_md>"));
  std::string a = RenderAutoClassifierAgentsMD("rules");
  EXPECT_TRUE(a.ends_with("\n\n<user_agents_md>\nrules\n</user_agents_md>"));
  // The updates contain a blank line of their own, which must survive inside the tags.
  std::string u = RenderAutoClassifierAgentsUpdates("PREFIX", "U1\n\nU2");
  EXPECT_TRUE(u.starts_with("PREFIX\n\n"));
  EXPECT_TRUE(u.ends_with("\n\n<user_agents_updates>\nU1\n\nU2\n</user_agents_updates>"));
}

TEST(Prompt, PlanTexts) {
  EXPECT_EQ(RenderPlanRejected("use a map"),
            "The user doesn't want to proceed with this tool use. The tool use was rejected.\n"
            "To tell you how to proceed, the user said:\nuse a map");

  std::string exec = RenderPlanExitExecute("/plans/a_b_c_0123abcd.md", "1. step");
  EXPECT_NE(exec.find("The plan is saved at /plans/a_b_c_0123abcd.md"), std::string::npos);
  EXPECT_NE(exec.find("## Approved Plan:\n1. step\n"), std::string::npos);
  EXPECT_TRUE(
      exec.ends_with("<system-reminder>\n## Exited Plan Mode\nYou have exited plan mode. "
                     "You can now edit files, run tools and take actions. The approved "
                     "plan is at /plans/a_b_c_0123abcd.md.\n</system-reminder>"));
  // With neither file nor content, both the saved-at sentence and the plan section disappear, and
  // the reminder no longer names a path.
  std::string no_file = RenderPlanExitExecute("", "");
  EXPECT_EQ(no_file,
            "You have exited plan mode. Start executing now.\n\n<system-reminder>\n## Exited Plan "
            "Mode\nYou have exited plan mode. You can now edit files, run tools and take "
            "actions.\n</system-reminder>");

  // An empty session path leaves out the pointer to the transcript, together with the blank line
  // before it.
  EXPECT_EQ(RenderPlanExitClear("1. step", ""), "Implement the following plan:\n\n1. step");
  EXPECT_EQ(RenderPlanExitClear("1. step", "/s/1.jsonl"),
            "Implement the following plan:\n\n1. step\n\nIf you need details from before plan "
            "mode ended (such as exact code snippets, error messages or decisions made while "
            "planning), read the full transcript at: /s/1.jsonl");

  // Without an earlier plan file the model is told the folder and the naming pattern; with one,
  // below, it is sent to that file.
  std::string enter_new = RenderPlanEnter("/plans", "");
  EXPECT_NE(enter_new.find("in /plans, named like \"{word}_{word}_{word}_{8-char hex}.md\""),
            std::string::npos);
  std::string enter_existing = RenderPlanEnter("/plans", "/plans/x.md");
  EXPECT_NE(enter_existing.find("A plan file already exists at /plans/x.md."), std::string::npos);
  // The phases and the closing rule must not depend on which of the two openings was chosen.
  for (const std::string& e : {enter_new, enter_existing}) {
    for (std::string_view phase : {"Phase 1", "Phase 2", "Phase 3", "Phase 4", "Phase 5"})
      EXPECT_NE(e.find(phase), std::string::npos);
    EXPECT_TRUE(
        e.ends_with("End your turn only by calling AskUserQuestion (to clarify) or "
                    "ExitPlanMode (to present the plan). Do not ask for approval in any "
                    "other way."));
  }
  // An empty path drops the sentence about the plan file and leaves no trailing space.
  EXPECT_EQ(RenderPlanExit(""),
            "## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools "
            "and take actions.");
  EXPECT_TRUE(RenderPlanExit("/plans/x.md")
                  .ends_with("actions. The plan file is at /plans/x.md if you need to refer back "
                             "to it."));
  EXPECT_NE(RenderPlanPeriodic("/plans/x.md").find("the plan file (/plans/x.md)"),
            std::string::npos);
}

TEST(Prompt, SummaryAndSideQuestion) {
  EXPECT_EQ(RenderSummaryTranscriptHint("/s/1.jsonl"),
            "If you need specific details from before compaction (like exact code snippets, error "
            "messages, or content you generated), read the full transcript at: /s/1.jsonl");
  std::string q = RenderSideQuestion("what is 2+2?");
  EXPECT_TRUE(q.ends_with("\n\nSide question: what is 2+2?"));
  EXPECT_NE(q.find("Do not call any tools."), std::string::npos);
}

// The two renders use different schemes, yet the second must equal the first plus the list. That
// holds as long as neither vendor has a variant, so both use the built-in template.
TEST(Prompt, AgentTool) {
  std::string none = RenderAgentToolFor("anthropic", "");
  EXPECT_EQ(none.find("Available agent types:"), std::string::npos);
  EXPECT_TRUE(none.ends_with("</example>"));
  std::string two = RenderAgentToolFor("openai", "- Explore: find\n- general-purpose: do");
  EXPECT_EQ(two, none + "\n\nAvailable agent types:\n- Explore: find\n- general-purpose: do");
}

// ---- per-vendor variants ----

TEST(Variants, BuiltInFolderIsEmptySoEverythingFallsBack) {
  // Adding a real variant file makes this fail on purpose; the fallback checks below would then
  // need to change for that scheme.
  EXPECT_TRUE(BuiltinVariants().texts.empty());
  EXPECT_TRUE(BuiltinVariants().templates.empty());
  // The empty scheme stands for a model id without a vendor part and must behave like an unknown
  // vendor.
  for (std::string_view scheme : {"anthropic", "openai", "google", ""}) {
    EXPECT_EQ(SystemPromptFor(scheme), Text(kSystemPrompt));
    // These two give nothing for different reasons: "Read" has a key but no variant, while
    // "CronCreate" has no key at all.
    EXPECT_EQ(ToolDescriptionFor("Read", scheme), std::nullopt);
    EXPECT_EQ(ToolDescriptionFor("CronCreate", scheme), std::nullopt);
  }
}

TEST(Variants, ToolKeys) {
  EXPECT_EQ(ToolKey("Read"), kToolRead);
  EXPECT_EQ(ToolKey("BackgroundTaskStop"), kToolTaskStop);
  EXPECT_EQ(ToolKey("BackgroundTaskOutput"), kToolTaskOutput);
  EXPECT_EQ(ToolKey("Summarize"), kToolSummarize);
  EXPECT_EQ(ToolKey("CronCreate"), std::nullopt);
  EXPECT_EQ(ToolKey("Agent"), std::nullopt);
  // The lookup is case-sensitive, so a tool name in lower case finds nothing.
  EXPECT_EQ(ToolKey("read"), std::nullopt);
}

TEST(Variants, LoadsOnlySchemeFoldersOfMarkdownFiles) {
  // The first three files are valid. Each of the others breaks one rule of the path: no scheme
  // folder, a folder too deep, an empty scheme, the wrong extension and the wrong root.
  const EmbeddedFile files[] = {
      {"variants/openai/tool_read.md", "\n  Read for OpenAI.\n\n"},
      {"variants/openai/system_prompt.md", "You are on OpenAI."},
      {"variants/openai/tool_agent.md", "Agents{{if .AgentTypes}}: {{.AgentTypes}}{{end}}\n"},
      {"variants/tool_bash.md", "directly in the folder"},
      {"variants/google/deep/tool_bash.md", "one folder too deep"},
      {"variants//tool_bash.md", "empty scheme"},
      {"variants/google/tool_grep.txt", "not markdown"},
      {"text/tool_glob.md", "not a variant"},
  };
  Variants v = LoadVariants(files);
  EXPECT_EQ(v.Text("tool_read", "openai"), "Read for OpenAI.");
  EXPECT_EQ(v.Text("system_prompt", "openai"), "You are on OpenAI.");
  EXPECT_EQ(v.Text("tool_read", "google"), std::nullopt);
  EXPECT_EQ(v.Text("tool_bash", "google"), std::nullopt);
  // The skipped files under "google" must not leave an empty entry behind, so a scheme is created
  // only when something is stored in it.
  EXPECT_EQ(v.texts.size(), 1u);  // only "openai"
  // Three and not two, because the agent template is kept as plain text too, beside its parsed
  // form.
  EXPECT_EQ(v.texts.at("openai").size(), 3u);

  // The templated name is parsed under "<scheme>/<name>" and rendered in place
  // of the built-in; other schemes fall back.
  const Template& fallback = BuiltinTemplate("tool_agent");
  const Template& t = v.TemplateOr("tool_agent", "openai", fallback);
  EXPECT_EQ(t.Name(), "openai/tool_agent");
  EXPECT_EQ(MustRender(t, Value::Of("D", {{"AgentTypes", "- x: y"}})), "Agents: - x: y");
  // Comparing addresses shows that the caller's own object comes back and not a copy of it.
  EXPECT_EQ(&v.TemplateOr("tool_agent", "google", fallback), &fallback);
  // The scheme is known and has a text called "tool_read", but that name is not templated, so the
  // template lookup must still fall back.
  EXPECT_EQ(&v.TemplateOr("tool_read", "openai", fallback), &fallback);
}

// ---- a broken template stops the program ----

class PromptDeathTest : public testing::Test {
 protected:
  // In this style the child process runs the test binary afresh instead of going on from a plain
  // fork. That matters because another test in this program starts threads, and a fork carries
  // over only the calling thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PromptDeathTest, ParseErrorAborts) {
  EXPECT_DEATH((void)MustParse("broken", "{{if .X}}never closed"),
               "^template: broken:1: unexpected EOF\n");
}

TEST_F(PromptDeathTest, RenderErrorAbortsWithTheTemplateName) {
  // This parse succeeds: a missing field shows only when the template meets its data, so the
  // failure below comes from rendering.
  Template t = MustParse("greeting", "Hello {{.Name}}");
  // The 8 is the position of ".Name" in the line counted from zero, after "Hello " (6) and the two
  // braces. The type name in the message is the one given to Value::Of(), which is its only effect
  // on the output here.
  EXPECT_DEATH((void)MustRender(t, Value::Of("prompt.data", {{"Other", "x"}})),
               "^prompt: render greeting: template: greeting:1:8: executing \"greeting\" at "
               "<\\.Name>: can't evaluate field Name in type prompt\\.data\n");
}

TEST_F(PromptDeathTest, BrokenVariantTemplateAborts) {
  const EmbeddedFile files[] = {{"variants/openai/tool_agent.md", "{{range .AgentTypes}}"}};
  // The bad template is caught while loading, before anything is rendered, and the scheme in the
  // name tells it apart from the built-in one.
  EXPECT_DEATH((void)LoadVariants(files), "^template: openai/tool_agent:1: unexpected EOF\n");
}

TEST_F(PromptDeathTest, UnknownNameAborts) {
  EXPECT_DEATH((void)Text("no_such_text"), "prompt: no built-in text no_such_text");
}

}  // namespace
}  // namespace zedod::prompt
