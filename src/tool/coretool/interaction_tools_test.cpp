// Plan mode, questions, skills and the hand-off summary. The approval and
// question handlers answer from another thread, as the user interface does.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/channel.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"
#include "message/trusted_event.h"
#include "prompt/prompt.h"
#include "tool/coretool/ask_user_question_tool.h"
#include "tool/coretool/handoff_tool.h"
#include "tool/coretool/plan_mode_tools.h"
#include "tool/coretool/skill_tool.h"
#include "tool/coretool/web_search_tool.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::TempDir;
// No test cancels this context; the one that needs a cancelled wait derives its own from it.
const base::Context kInteractCtx = base::Context::Background();

// Creates the parent folders first, so a nested path in a fresh temporary directory works. The
// stream is a temporary that closes at the end of its statement, so the file is complete on
// return.
void WriteTextFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing key gives an empty list, which lets a test check that no event was recorded. Metadata
// that does not decode fails the test and also gives an empty list, so the caller goes on without
// a crash.
std::vector<message::TrustedUserEvent> TrustedEventsOf(const Metadata& meta) {
  auto it = meta.find(std::string(kMetaTrustedUserEvents));
  if (it == meta.end()) return {};
  auto events = message::TrustedUserEventsFromJson(it->second);
  EXPECT_TRUE(events.has_value());
  return events.value_or(std::vector<message::TrustedUserEvent>{});
}

// ---- plan mode ----

class FakePlanController : public PlanModeController {
 public:
  std::string LastPlanFile() override { return plan_file; }
  bool PlanMode() override { return on; }
  void SetPermissionMode(std::string_view) override {}
  // Counts each call, even one that leaves the mode as it was, so a test can tell whether a tool
  // called it needlessly.
  void SetPlanMode(bool value) override {
    on = value;
    ++switches;
  }
  std::string plan_file;
  bool on = false;
  int switches = 0;
};

// Answers each approval request with what the test thread sends, as the
// dialog does from the interface's thread.
class ThreadedApproval : public PlanApprovalHandler {
 public:
  base::Result<PlanApprovalResult> RequestApproval(const base::Context& ctx,
                                                   std::string_view plan_file) override {
    // Announces the request before waiting, so the test thread knows the tool has got this far
    // before it answers or cancels.
    asked.TrySend(std::string(plan_file));
    auto answer = answers.Receive(ctx);
    // The context's own error comes first, so a cancelled wait can be recognised as one; "closed"
    // remains for a wait that ended while the context was still good.
    if (!answer) return base::Fail(ctx.Err().value_or(base::Error("closed")));
    return *answer;
  }
  base::Channel<std::string> asked{8};
  base::Channel<PlanApprovalResult> answers{8};
};

// Starts in plan mode with a plan file on disk. Members are built in the order they are declared,
// so `exit` must stay below `controller` and `approval`, whose pointers it takes. It shares those
// objects, so what a test changes later is what the tool sees.
struct PlanToolRig {
  PlanToolRig() {
    controller->on = true;
    controller->plan_file = dir / "plans/p.md";
    WriteTextFile(controller->plan_file, "1. do it");
  }
  // Runs ExitPlanMode on a worker thread, answering from this one.
  base::Result<ToolResult> Exit(PlanApprovalResult answer) {
    // Stands in until the worker assigns the real result.
    base::Result<ToolResult> out = base::Fail(base::Error("not run"));
    std::jthread worker([&] { out = exit.Execute(kInteractCtx, "{}"); });
    // Waits for the tool to ask. A call that is refused before the dialog, such as one outside
    // plan mode, would leave this waiting with nothing to receive, so such tests call Execute
    // directly.
    auto asked = approval->asked.Receive(kInteractCtx);
    EXPECT_EQ(asked.value_or(""), controller->plan_file);
    EXPECT_TRUE(approval->answers.Send(kInteractCtx, std::move(answer)));
    // The worker writes `out` through a reference, so it must have finished before `out` is read.
    worker.join();
    return out;
  }
  TempDir dir;
  std::shared_ptr<FakePlanController> controller = std::make_shared<FakePlanController>();
  std::shared_ptr<ThreadedApproval> approval = std::make_shared<ThreadedApproval>();
  ExitPlanModeTool exit{controller, approval, std::make_shared<cli::localenv::FS>(),
                        "/s/session.jsonl"};
};

// The first input is not JSON and the call still succeeds, so entering does not depend on its
// input. The second call finds the mode on and answers without touching the controller, which
// leaves `switches` at 1.
TEST(PlanModeTools, EnterTwiceSwitchesOnce) {
  auto controller = std::make_shared<FakePlanController>();
  EnterPlanModeTool enter(controller);
  auto first = enter.Execute(kInteractCtx, "not even json");
  auto second = enter.Execute(kInteractCtx, "{}");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Output().starts_with(
      "Entered plan mode. You should now focus on exploring the codebase"));
  EXPECT_EQ(second->Output(), "Already in plan mode.");
  EXPECT_EQ(controller->switches, 1);
  EXPECT_FALSE(enter.Definition().supports_parallel);
}

TEST(PlanModeTools, ExitOutsidePlanModeOpensNoDialog) {
  PlanToolRig rig;
  rig.controller->on = false;
  // Runs on this thread, as no answer is needed: the refusal has to come before the handler is
  // asked, and the empty `asked` channel below confirms it.
  auto out = rig.exit.Execute(kInteractCtx, "{}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "not in plan mode");
  EXPECT_EQ(rig.approval->asked.Size(), 0u);
}

// Approval has three effects checked here: the plan's text goes into the output, plan mode is
// switched off, and the metadata carries one event naming the plan file.
TEST(PlanModeTools, ExecuteRecordsThePlanApproval) {
  PlanToolRig rig;
  auto out = rig.Exit({.choice = kPlanApproveExecute});
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->Output(), prompt::RenderPlanExitExecute(rig.controller->plan_file, "1. do it"));
  EXPECT_NE(out->Output().find("1. do it"), std::string::npos);
  EXPECT_FALSE(rig.controller->on);
  auto events = TrustedEventsOf(out->metadata);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "plan_approved");
  EXPECT_EQ(events[0].plan_path, rig.controller->plan_file);
}

TEST(PlanModeTools, ExecuteWithoutPlanFileUsesTheShortForm) {
  PlanToolRig rig;
  // The rig's file still exists, but the tool takes the path from the controller. With an empty
  // path the dialog is still shown, and approval then records no event.
  rig.controller->plan_file = "";
  auto out = rig.Exit({.choice = kPlanApproveExecute});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Output(), prompt::RenderPlanExitExecute("", ""));
  EXPECT_TRUE(out->metadata.empty());
}

TEST(PlanModeTools, ClearContextCarriesThePlanAsTheNextMessage) {
  PlanToolRig rig;
  auto out = rig.Exit({.choice = kPlanApproveClear});
  ASSERT_TRUE(out);
  // The session path is the one the rig gave the tool; the rendered message must be built from it
  // and the plan text.
  const std::string want = prompt::RenderPlanExitClear("1. do it", "/s/session.jsonl");
  EXPECT_EQ(out->Output(), want);
  EXPECT_EQ(out->metadata.at("clearContext"), true);
  // The same text is both the output and the next user message, and this choice records no trusted
  // event, unlike a plain approval.
  EXPECT_EQ(out->metadata.at("newUserMessage"), want);
  EXPECT_EQ(out->metadata.count("trustedUserEvents"), 0u);
  EXPECT_FALSE(rig.controller->on);
}

// Choosing to keep editing makes the call fail, yet the images and the event still travel, in a
// partial result attached to the error. The message quotes the notes with their spaces, while the
// event holds them trimmed: "  split step 2  " becomes "split step 2".
TEST(PlanModeTools, ContinueEditingFailsWithImagesAndTrustedNotes) {
  PlanToolRig rig;
  const message::ImageBlock image{"image/png", "iVBORw0KGgo="};
  auto out = rig.Exit(
      {.choice = kPlanKeepEditing, .user_notes = "  split step 2  ", .user_images = {image}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(),
            "The user doesn't want to proceed with this tool use. The tool use was rejected.\n"
            "To tell you how to proceed, the user said:\n  split step 2  ");
  const ToolResult* partial = PartialResult(out.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->content, std::vector<message::ContentBlock>{image});
  auto events = TrustedEventsOf(partial->metadata);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "user_text");
  EXPECT_EQ(events[0].text, "split step 2");
  // The user is still refining the plan, so the mode must not change.
  EXPECT_TRUE(rig.controller->on);
}

TEST(PlanModeTools, ContinueEditingWithoutNotesAsksToKeepRefining) {
  PlanToolRig rig;
  // A note of one space counts as a note and is quoted as it is; only the empty note below gets
  // the default sentence.
  auto out = rig.Exit({.choice = kPlanKeepEditing, .user_notes = " "});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().What().ends_with("said:\n "));
  // A second round works on the same rig because the first left plan mode on.
  auto none = rig.Exit({.choice = kPlanKeepEditing});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().What().ends_with("said:\nPlease continue refining the plan."));
  const ToolResult* partial = PartialResult(none.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(partial->content.empty());
  EXPECT_TRUE(partial->metadata.empty());
}

TEST(PlanModeTools, DismissAndUnknownChoices) {
  PlanToolRig rig;
  auto dismissed = rig.Exit({.choice = kPlanReject});
  ASSERT_FALSE(dismissed);
  // Rejecting is matched by error kind, not by wording, so callers can tell a refusal from other
  // failures.
  EXPECT_TRUE(base::Is(dismissed.error(), kErrPermissionDenied));
  EXPECT_TRUE(rig.controller->on);
  // A number outside the known choices is reported by value instead of being taken for an
  // approval. It reaches the dialog because the rejection above kept plan mode on.
  auto odd = rig.Exit({.choice = 7});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().What(), "unexpected approval choice: 7");
}

TEST(PlanModeTools, MissingPlanFileReadsAsEmptyAndCancelEndsTheWait) {
  PlanToolRig rig;
  // The path is set but no such file exists; approval still succeeds, with empty plan text beside
  // the path.
  rig.controller->plan_file = rig.dir / "plans/missing.md";
  auto out = rig.Exit({.choice = kPlanApproveExecute});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Output(), prompt::RenderPlanExitExecute(rig.controller->plan_file, ""));

  // The approval above switched the mode off, and without it Execute would fail before asking.
  rig.controller->on = true;
  auto [ctx, cancel] = base::WithCancel(kInteractCtx);
  base::Result<ToolResult> waited = base::Fail(base::Error("not run"));
  std::jthread worker([&] { waited = rig.exit.Execute(ctx, "{}"); });
  // Wait for the request first, so the cancel arrives after the tool has asked and not before it
  // started.
  ASSERT_TRUE(rig.approval->asked.Receive(kInteractCtx));
  cancel();
  worker.join();
  ASSERT_FALSE(waited);
  // The fake returns the context's error, and the tool must pass it on so that it still compares
  // as a cancellation. An interrupted wait is no approval, so the mode stays on.
  EXPECT_TRUE(base::Is(waited.error(), base::kCanceled));
  EXPECT_TRUE(rig.controller->on);
}

// ---- questions ----

class ThreadedQuestions : public UserQuestionHandler {
 public:
  base::Result<AskUserResponse> Ask(const base::Context& ctx,
                                    const std::vector<AskUserQuestion>& questions) override {
    // Same exchange as in ThreadedApproval: announce the questions, then wait for an answer or the
    // end of the context.
    asked.TrySend(questions);
    auto answer = answers.Receive(ctx);
    if (!answer) return base::Fail(ctx.Err().value_or(base::Error("closed")));
    return *answer;
  }
  base::Channel<std::vector<AskUserQuestion>> asked{8};
  base::Channel<AskUserResponse> answers{8};
};

// The second question holds quotation marks, so tests can see how they are escaped in the output,
// and its text also serves as a key in the answers.
std::string TwoQuestions() {
  return R"({"questions":[
    {"question":"Which db?","header":"A header of twenty","multiSelect":false,
     "options":[{"label":"pg","description":"Postgres"}]},
    {"question":"Say \"why\"","header":"Why","multiSelect":true,
     "options":[{"label":"a","description":"x"},{"label":"b","description":"y"}]}]})";
}

// Runs the tool on a worker and answers from this thread. `input` must get past the tool's checks,
// or the Receive below has nothing to wait for and does not return.
base::Result<ToolResult> AskOnThread(AskUserQuestionTool& tool, ThreadedQuestions& handler,
                                     std::string input, AskUserResponse answer) {
  base::Result<ToolResult> out = base::Fail(base::Error("not run"));
  std::jthread worker([&] { out = tool.Execute(kInteractCtx, input); });
  auto asked = handler.asked.Receive(kInteractCtx);
  EXPECT_TRUE(asked.has_value());
  EXPECT_TRUE(handler.answers.Send(kInteractCtx, std::move(answer)));
  worker.join();
  return out;
}

TEST(AskUserQuestion, RefusesBeforeAsking) {
  auto handler = std::make_shared<ThreadedQuestions>();
  AskUserQuestionTool tool(handler);
  // Positions in the messages count from zero and name the repeat, not the first use: a, b, a
  // reports questions[2].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"questions":[]})", "at least one question is required"},
      {R"({})", "at least one question is required"},
      {R"({"questions":[{"question":"a"},{"question":"b"},{"question":"a"}]})",
       R"(questions[2].question "a" is duplicated)"},
      {R"({"questions":[{"question":"q","options":[{"label":"x"},{"label":"y"},{"label":"x"}]}]})",
       R"(questions[0].options[2].label "x" is duplicated)"},
      {R"({"questions":[{"question":"A"},{"question":"a "}]})", ""},
      {R"({"questions":"no"})", "invalid input: "},
      {R"({"questions":[{"question":7}]})", "invalid input: "},
      {"[1]", "invalid input: "},
  };
  for (const auto& [input, want] : cases) {
    // A case with an empty `want` is not run: if it reached the handler, nobody here would answer
    // it.
    if (want.empty()) continue;
    auto out = tool.Execute(kInteractCtx, input);
    ASSERT_FALSE(out) << input;
    EXPECT_TRUE(out.error().What().starts_with(want)) << input << " -> " << out.error().What();
  }
  // Covers the whole loop: none of the refused inputs got as far as the handler.
  EXPECT_EQ(handler->asked.Size(), 0u);
}

TEST(AskUserQuestion, FormatsAnswersNotesImagesAndTheTrustedEvent) {
  auto handler = std::make_shared<ThreadedQuestions>();
  AskUserQuestionTool tool(handler);
  const message::ImageBlock image{"image/png", "AAAA"};
  AskUserResponse answer;
  // Answers, notes and images are keyed by the question's text. The output keeps " pg " as typed,
  // while the event below holds "pg".
  answer.answers = {{"Which db?", " pg "}};
  // Notes are joined by ". " in the order of the questions, not of this list: "fast one", then the
  // blank note, which gives "fast one.   " before the closing ". You can now".
  answer.notes = {{"Say \"why\"", "  "}, {"Which db?", "fast one"}};
  answer.images = {{"Say \"why\"", {image}}};
  auto out = AskOnThread(tool, *handler, TwoQuestions(), answer);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->Output(),
            "User has answered your questions: \"Which db?\"=\" pg \", "
            "\"Say \\\"why\\\"\"=\"\" user notes: fast one.   . You can now continue with the "
            "user's answers in mind.");
  // The first block is the text and the second the image.
  ASSERT_EQ(out->content.size(), 2u);
  EXPECT_EQ(out->content[1], message::ContentBlock(image));
  auto events = TrustedEventsOf(out->metadata);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "ask_user_question_answer");
  // The second question has no answer and a blank note, so it leaves no entry in the event.
  ASSERT_EQ(events[0].question_answers.size(), 1u);
  EXPECT_EQ(events[0].question_answers[0],
            (message::TrustedUserQuestionAnswer{"Which db?", "pg", "fast one"}));
}

TEST(AskUserQuestion, NoAnswersNoMetadataAndSkips) {
  auto handler = std::make_shared<ThreadedQuestions>();
  AskUserQuestionTool tool(handler);
  // A response with nothing in it is still a success, but there is nothing to record as the user's
  // words.
  auto empty = AskOnThread(tool, *handler, TwoQuestions(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->metadata.empty());

  AskUserResponse skipped;
  skipped.skipped = true;
  // The skip outranks the answer sent with it: the call fails, and the summary lists both
  // questions as unanswered.
  skipped.answers = {{"Which db?", "pg"}};
  auto out = AskOnThread(tool, *handler, TwoQuestions(), skipped);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(),
            "The user doesn't want to proceed with this tool use. The tool use was rejected.\n"
            "The user has indicated they have provided enough answers.\n"
            "Stop asking clarifying questions and proceed with the information you have.\n\n"
            "Questions asked and answers provided:\n"
            "- \"Which db?\"\n  (No answer provided)\n"
            "- \"Say \\\"why\\\"\"\n  (No answer provided)\n");
}

TEST(AskUserQuestion, RecordedAnswerReplacesTheDialog) {
  auto handler = std::make_shared<ThreadedQuestions>();
  AskUserQuestionTool tool(handler);
  EXPECT_EQ(tool.InputKind(), "question");
  AskUserResponse recorded;
  recorded.answers = {{"Which db?", "pg"}};
  const std::string wire = MarshalAskUserResponse(recorded);
  // Empty notes and images and an unset skip are left out of the JSON.
  EXPECT_EQ(wire, R"({"answers":{"Which db?":"pg"}})");
  // The recorded answer travels in the context, so Execute can run on this thread: the handler is
  // not asked and there is nothing to wait for.
  auto out = tool.Execute(WithUserInput(kInteractCtx, wire), TwoQuestions());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Output().starts_with(R"(User has answered your questions: "Which db?"="pg")"));

  auto skipped = tool.Execute(WithUserInput(kInteractCtx, R"({"skipped":true})"), TwoQuestions());
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().What().starts_with("The user doesn't want to proceed"));
  // Cut-off JSON, an answer that is not a string and a skip that is not a boolean. Each must fail,
  // not quietly fall back to asking the user.
  for (std::string bad : {"{", R"({"answers":{"a":1}})", R"({"skipped":"yes"})"}) {
    auto broken = tool.Execute(WithUserInput(kInteractCtx, bad), TwoQuestions());
    ASSERT_FALSE(broken) << bad;
    EXPECT_TRUE(broken.error().What().starts_with("invalid recorded answer: ")) << bad;
  }
  EXPECT_EQ(handler->asked.Size(), 0u);
  // Question texts are trimmed, blank ones dropped and the rest joined by " | ".
  EXPECT_EQ(tool.AutoClassifierInput(R"({"questions":[{"question":" a "},{"question":" "},
      {"question":"b"}]})")
                .value(),
            "a | b");
}

// ---- skills ----

struct SkillToolRig {
  // One inline skill, one with a forked context, and one whose name has a prefix and differs from
  // its folder name. The files are written after the loader is made, as members are built before
  // this body runs, so the tests rely on the loader reading the folder later.
  SkillToolRig() {
    WriteTextFile(dir / "skills/commit/SKILL.md",
                  "---\nname: commit\ndescription: Commit work\n---\nStage and commit.");
    WriteTextFile(dir / "skills/deploy/SKILL.md",
                  "---\nname: deploy\ndescription: Ship it\ncontext: fork\n---\nDeploy now.");
    WriteTextFile(dir / "skills/ns_commit/SKILL.md",
                  "---\nname: \"ns:commit\"\ndescription: Namespaced\n---\nThe namespaced one.");
  }
  TempDir dir;
  std::shared_ptr<skill::Loader> loader =
      skill::NewFileLoader(std::make_shared<cli::localenv::FS>(), dir / "skills");
};

TEST(SkillTool, InlineQualifiedAndUnknown) {
  SkillToolRig rig;
  SkillTool tool(rig.loader);
  auto inline_call = tool.Execute(kInteractCtx, R"({"skill":"commit","args":"--amend"})");
  ASSERT_TRUE(inline_call) << inline_call.error().What();
  ASSERT_EQ(inline_call->content.size(), 2u);
  EXPECT_EQ(inline_call->Output(), "Launching skill: commit");
  EXPECT_EQ(inline_call->content[1],
            message::ContentBlock(message::TextBlock{"Stage and commit.", "skill_content"}));
  // Leaving out the arguments gives an equal result, so they do not alter what an inline skill
  // returns.
  EXPECT_EQ(tool.Execute(kInteractCtx, R"({"skill":"commit"})").value(), *inline_call);

  // No skill has this full name, so the part after the colon is looked up, and the message names
  // "deploy". With no runner given, a forked skill gets an explanation as its output.
  EXPECT_EQ(tool.Execute(kInteractCtx, R"({"skill":"plugin:deploy"})")->Output(),
            "Skill \"deploy\" is configured with context: fork but this agent has no sub-agent "
            "runner.");
  // The full name must win over the part after the colon; otherwise this would find the plain
  // commit skill, whose text differs from the one checked below.
  EXPECT_EQ(tool.Execute(kInteractCtx, R"({"skill":"ns:commit"})")->content.size(), 2u);
  EXPECT_EQ(std::get<message::TextBlock>(
                tool.Execute(kInteractCtx, R"({"skill":"ns:commit"})")->content[1])
                .text,
            "The namespaced one.");

  // An unknown name is a successful call whose text lists the choices, so the model can correct
  // itself. The quotation mark in the name is escaped in the message.
  auto unknown = tool.Execute(kInteractCtx, R"({"skill":"x\"y"})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->Output().starts_with(R"(Skill "x\"y" not found. Available skills: )"));

  // This folder does not exist, and the loader then offers no skills instead of failing the call.
  SkillTool empty(skill::NewFileLoader(std::make_shared<cli::localenv::FS>(), rig.dir / "none"));
  EXPECT_EQ(empty.Execute(kInteractCtx, R"({"skill":"a"})")->Output(),
            "Skill \"a\" not found. Available skills: (none)");
  // An empty name or one of the wrong type is an error, unlike a name that is merely unknown.
  EXPECT_EQ(empty.Execute(kInteractCtx, R"({"skill":""})").error().What(), "skill is required");
  EXPECT_TRUE(
      empty.Execute(kInteractCtx, R"({"skill":1})").error().What().starts_with("invalid input: "));
  EXPECT_EQ(tool.AutoClassifierInput(R"({"skill":"commit"})").value(), "commit");
}

TEST(SkillTool, ForkedSkillsRunThroughTheRunner) {
  SkillToolRig rig;
  std::string seen_args;
  SkillTool ok(rig.loader,
               [&](const base::Context&, const skill::Skill& s,
                   std::string_view args) -> base::Result<std::string> {
                 // Keeps both inputs of the runner. The content is the skill's body without its
                 // front matter, hence "prod|Deploy now." below.
                 seen_args = std::string(args) + "|" + s.content;
                 return std::string("shipped");
               });
  EXPECT_EQ(ok.Execute(kInteractCtx, R"({"skill":"deploy","args":"prod"})")->Output(),
            "Skill \"deploy\" completed (forked execution).\n\nResult:\nshipped");
  EXPECT_EQ(seen_args, "prod|Deploy now.");
  SkillTool failing(
      rig.loader,
      [](const base::Context&, const skill::Skill&, std::string_view) -> base::Result<std::string> {
        return base::Fail(base::Error("no general-purpose agent"));
      });
  auto out = failing.Execute(kInteractCtx, R"({"skill":"deploy"})");
  // The runner's error becomes part of the output and the call itself succeeds.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Output(), "Forked skill \"deploy\" failed: no general-purpose agent");
}

// ---- hand-off ----

TEST(HandoffTool, AcceptsASummaryAndRefusesAnEmptyOne) {
  std::vector<std::string> got;
  // `got` collects what the tool hands on, so the check at the end can show that refused input
  // never reached the callback.
  HandoffTool tool([&](std::string_view s) { got.emplace_back(s); });
  auto out = tool.Execute(kInteractCtx, R"({"content":"1. Intent\n2. Next"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Output(), "Summary complete. Context refreshed.\n\n1. Intent\n2. Next");
  // Empty, missing and null content are refused alike. The call succeeds, and the refusal is a
  // tool result block marked as an error.
  for (std::string bad : {R"({"content":""})", "{}", "null"}) {
    auto refused = tool.Execute(kInteractCtx, bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->content[0], message::ContentBlock(message::ToolResultBlock{
                                       "", "Error: content is required", true}));
  }
  auto broken = tool.Execute(kInteractCtx, R"({"content":5})");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->Output().starts_with("Invalid input: "));
  // One entry after five calls: the accepted summary alone was passed on.
  EXPECT_EQ(got, std::vector<std::string>{"1. Intent\n2. Next"});

  // The summary can be long, so the permission request must drop `content` while the other
  // parameters stay.
  const std::string big = R"({"content":")" + std::string(100000, 'x') + R"(","why":"now"})";
  auto request = tool.PermissionRequest(big);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->params.count("content"), 0u);
  EXPECT_EQ(request->params.at("why"), "now");
  EXPECT_EQ(request->description, "Use Summarize");
  EXPECT_TRUE(request->passthrough);
  // An array is not an object with parameters, so no request can be made from it.
  EXPECT_FALSE(tool.PermissionRequest("[1]"));
  auto schema = base::json::Parse(tool.Definition().input_schema.text);
  ASSERT_TRUE(schema);
  // These two keys must be absent from the published input schema.
  EXPECT_EQ(schema->count("$schema"), 0u);
  EXPECT_EQ(schema->count("additionalProperties"), 0u);
}

// ---- web search ----

class ListSearcher : public env::WebSearcher {
 public:
  base::Result<std::vector<env::SearchResult>> Search(const base::Context&, std::string_view query,
                                                      const env::SearchOptions& options) override {
    // Records the query and options before the failure check, so they are kept even when the
    // search is made to fail.
    seen_query = std::string(query);
    seen = options;
    if (fail) return base::Fail(base::Error("not logged in"));
    return results;
  }
  std::vector<env::SearchResult> results;
  std::string seen_query;
  env::SearchOptions seen;
  bool fail = false;
};

TEST(WebSearchTool, ListsResultsAndPassesDomains) {
  auto searcher = std::make_shared<ListSearcher>();
  // The second result has neither address nor snippet: its link stays empty, as "[Empty]()", and
  // it gets no snippet line.
  searcher->results = {{"Go", "https://go.dev", "The Go site"}, {"Empty", "", ""}};
  WebSearchTool tool(searcher);
  auto out = tool.Execute(kInteractCtx,
                          R"({"query":"g","allowed_domains":["go.dev"],"blocked_domains":["x"]})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Output(),
            "Search results for: g\n\n1. [Go](https://go.dev)\n   The Go site\n\n2. [Empty]()\n\n");
  EXPECT_EQ(searcher->seen.allowed_domains, std::vector<std::string>{"go.dev"});
  EXPECT_EQ(searcher->seen.blocked_domains, std::vector<std::string>{"x"});
  // The tool shares this searcher, so changes made here take effect on its next call. No results
  // is a successful answer, not an error.
  searcher->results.clear();
  EXPECT_EQ(tool.Execute(kInteractCtx, R"({"query":"q"})")->Output(),
            "Search results for: q\n\nNo results found.\n");
  // From here on the fake fails, yet the empty query below still reports its own error, so the
  // input is checked before the search.
  searcher->fail = true;
  EXPECT_EQ(tool.Execute(kInteractCtx, R"({"query":"q"})").error().What(),
            "search failed: not logged in");
  EXPECT_EQ(tool.Execute(kInteractCtx, R"({"query":""})").error().What(), "query is required");
  // The domains must be a list; a bare string is refused as invalid input.
  EXPECT_TRUE(tool.Execute(kInteractCtx, R"({"query":"q","allowed_domains":"a"})")
                  .error()
                  .What()
                  .starts_with("invalid input: "));
}

TEST(WebSearchTool, WithoutSearcherExplainsTheSetup) {
  // A null searcher is allowed: the call succeeds and returns a note about the setup, with the
  // query and the joined domains repeated in it.
  WebSearchTool tool(nullptr);
  auto out = tool.Execute(kInteractCtx, R"({"query":"q","allowed_domains":["a.com","b.org"]})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Output(),
            "Web search for: q\n\nAllowed domains: a.com, b.org\n\n\nNote: Web search requires "
            "integration with a search API (e.g., Google Custom Search, Bing, DuckDuckGo). Please "
            "configure the search API in your implementation.");
  EXPECT_EQ(tool.AutoClassifierInput(R"({"query":"q"})").value(), "q");
  EXPECT_TRUE(tool.Definition().supports_parallel);
}

}  // namespace
}  // namespace zedod::tool::coretool
