// File history in the agent with the real Write and Edit tools, the real
// session log and backup store in a temporary git project: snapshots before
// prompts, rewinds after a compaction, a context clear and a resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "checkpoint/tracker.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/session_store.h"
#include "compactor/compactor.h"

namespace zedod::agent {
namespace {

using testing::Harness;
using testing::kModel;
using testing::Prompt;
using testkit::ScriptedReply;
using ::testing::HasSubstr;

// Gives a fixed summary, so a compaction uses up none of the replies scripted for the model.
class CkSummarizer final : public Summarizer {
 public:
  base::Result<Summary> Summarize(const base::Context&, const SummaryRequest&) override {
    return Summary{"summary of the work", 5};
  }
};

// Does not touch the agent itself; it asks for the clear through two metadata entries of its
// result, one that marks the clear and one with the text of the new user message.
class CkClearTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {"Clear", "", {}, false}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    tool::ToolResult r;
    r.content.push_back(message::ToolResultBlock{"", "cleared", false});
    r.metadata[std::string(tool::kMetaClearContext)] = true;
    r.metadata[std::string(tool::kMetaNewUserMessage)] = "fresh start";
    return r;
  }
};

// Does no extraction, so its cursor moves just when someone restores a snapshot. That makes the
// clamp in AfterConversationRevert visible to a test.
class CkExtractor final : public MemoryExtractor {
 public:
  std::mutex mu;
  ExtractorSnapshot cursor;  // guarded by mu
  base::Status Run(const base::Context&, const message::MessageList&, bool) override {
    return base::Ok();
  }
  base::Status Drain(const base::Context&) override { return base::Ok(); }
  void ResetCursor() override {}
  ExtractorSnapshot Snapshot() const override {
    // `mu` is not mutable, hence the cast in a const method. It is well defined because the
    // fixture creates the object as non-const.
    std::lock_guard lock(const_cast<std::mutex&>(mu));
    return cursor;
  }
  void RestoreFromSnapshot(const ExtractorSnapshot& s) override {
    std::lock_guard lock(mu);
    cursor = s;
  }
};

// Reads the bytes unchanged. A missing file gives an empty string just as an empty file does, so a
// test that expects a removal has to check for existence.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Built with the JSON library so that quotes and newlines in file contents are escaped. Starting
// from an object makes an empty field list give `{}` and not `null`.
std::string Input(std::initializer_list<std::pair<std::string, std::string>> fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j.dump();
}

// Whether any text block of the messages holds `needle`.
bool Mentions(const std::vector<message::Message>& messages, std::string_view needle) {
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      // Tool inputs and tool results are not searched, so a prompt's name is not found by chance
      // in a call's arguments.
      if (const auto* t = std::get_if<message::TextBlock>(&b)) {
        if (t->text.find(needle) != std::string::npos) return true;
      }
    }
  }
  return false;
}

// Recognises a summary by its kind, not its text; messages without meta are passed over.
bool HasSummary(const std::vector<message::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const message::Message& m) {
    return m.meta && m.meta->kind == message::kKindSummary;
  });
}

// The file-change reminders of the last prompt (the message before the reply).
std::vector<std::string> FileChangeTexts(const Agent& agent) {
  std::vector<message::Message> messages = agent.Messages();
  std::vector<std::string> out;
  // Without this check the unsigned subtraction below would wrap on a shorter list. With 6
  // messages the prompt is read at index 4, which holds just for a turn answered by plain text:
  // after tool calls that place belongs to the tool results.
  if (messages.size() < 2) return out;
  for (const auto& b : messages[messages.size() - 2].content) {
    const auto* t = std::get_if<message::TextBlock>(&b);
    if (t != nullptr && t->reminder_source == "file_change") out.push_back(t->text);
  }
  return out;
}

// Gives each test its own directory tree with the project, the session log and the backups. Agents
// made from one fixture share the log and the backups on disk, which is how a resume is played.
// Declare the fixture before its agents, so that they are destroyed before the tree is removed and
// the harness clock goes away.
struct CkFixture {
  Harness h;
  std::string root;
  std::string project;
  std::shared_ptr<cli::localenv::FS> fs = std::make_shared<cli::localenv::FS>();
  std::shared_ptr<cli::localenv::SessionStore> sessions;
  std::shared_ptr<CkExtractor> extractor = std::make_shared<CkExtractor>();

  CkFixture() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "ckpt-XXXXXX").string();
    // `mkdtemp` replaces the X's in place and so needs a writable buffer. Links are resolved
    // because tests look up tracked files by the exact path string that P builds from this root.
    root = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
    project = root + "/proj";
    std::filesystem::create_directories(project);
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(std::system(("git init -q " + project).c_str()), 0);
    sessions = std::make_shared<cli::localenv::SessionStore>(root + "/sessions");
  }
  ~CkFixture() { std::filesystem::remove_all(root); }

  std::string P(std::string_view name) const { return project + "/" + std::string(name); }

  // A second agent with the same id, followed by RestoreSession, resumes the first one's session.
  // Without history no checkpoint store is set, so BuildFileHistory makes no tracker, though it
  // still makes the file content store.
  std::unique_ptr<Agent> NewAgent(std::string session_id, bool with_history = true,
                                  std::string plans_dir = "") {
    Config c = h.MakeConfig();
    c.plans_dir = std::move(plans_dir);
    c.session_id = std::move(session_id);
    c.environment = env::NewEnvironment(fs, nullptr);
    // Replaces the harness's in-memory store, so that another agent can load the session from disk
    // and compactions are logged.
    c.session_store = sessions;
    c.cwd = project;
    if (with_history) {
      c.checkpoint_store = std::make_shared<cli::localenv::CheckpointStore>(root + "/file-history");
    }
    // BuildFileHistory excludes both memory directories from the file content store, which keeps
    // edits there out of the file-change reminders.
    c.global_memory_dir = root + "/memory-global";
    c.project_memory_dir = root + "/memory-project";
    c.memory_extractor = extractor;
    c.tools = {std::make_shared<CkClearTool>()};
    // The small window lets the token usage of a scripted reply bring on a compaction: 39000 input
    // tokens against 40000 are enough to have one run before the next prompt.
    c.compactor = std::make_shared<compactor::SummarizingCompactor>(
        std::make_shared<CkSummarizer>(), nullptr,
        compactor::SummarizingConfig{.context_window = 40000,
                                     .semantic_buffer_tokens = 2000,
                                     .engineering_buffer_tokens = 5000,
                                     .system_and_tools_overhead = -1});
    return New(std::move(c));
  }

  // Queues one reply for each model call the turn will make: a reply with tool calls needs another
  // after it to answer the results. Returns void because ASSERT_TRUE requires it; a failed
  // assertion leaves this function but not the calling test.
  void Turn(Agent& a, std::string prompt, std::vector<ScriptedReply> replies) {
    for (auto& r : replies) h.llm->Script(std::string(kModel), std::move(r));
    auto st = a.Run(base::Context::Background(), Prompt(std::move(prompt)));
    ASSERT_TRUE(st) << st.error().What();
  }
  std::string Write(std::string_view name, std::string content) const {
    return Input({{"file_path", P(name)}, {"content", std::move(content)}});
  }
};

// The snapshot names the last text the user gave, trimmed, wherever it lies
// among the prompt's blocks, and after a compaction has put its own blocks
// in front of the prompt.
TEST(AgentCheckpoints, SnapshotNamesTheLastTextOfThePrompt) {
  CkFixture f;
  auto agent = f.NewAgent("0123456789abcdef0123456789abcdef");
  f.Turn(*agent, "p1", {ScriptedReply::Text({"big"}, {.input_tokens = 39000})});
  const std::string last(300, 'x');
  // The wanted text is neither the first text nor the last block, and has blanks on both ends. Its
  // 300 characters must come back uncut.
  std::vector<message::ContentBlock> prompt = {
      message::TextBlock{.text = "first"}, message::TextBlock{.text = " \n " + last + "\t\n"},
      message::ImageBlock{.media_type = "image/png", .data = "iVBORw0KGgo="}};
  f.h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), std::move(prompt)));
  std::vector<checkpoint::Snapshot> cps = agent->Checkpoints();
  // One snapshot for each prompt; the compaction between them adds none.
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].user_prompt, "p1");
  EXPECT_EQ(cps[1].user_prompt, last);
  EXPECT_TRUE(HasSummary(agent->Messages()));  // the compaction ran before the prompt
}

// A turn run without a snapshot (a prompt the scheduler fired) leaves
// nothing to rewind to; the next typed prompt takes its own.
TEST(AgentCheckpoints, ARunWithoutSnapshotTakesNone) {
  CkFixture f;
  auto agent = f.NewAgent("0123456789abcdef0123456789abcdef");
  f.h.llm->Script(std::string(kModel), ScriptedReply::Text({"fired"}));
  // Calls Run directly because Turn passes no options.
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("scheduled"),
                         Agent::RunOptions{.without_checkpoint_snapshot = true}));
  EXPECT_TRUE(agent->Checkpoints().empty());
  f.Turn(*agent, "typed", {ScriptedReply::Text({"ok"})});
  const std::vector<checkpoint::Snapshot> cps = agent->Checkpoints();
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0].user_prompt, "typed");
}

// File states to follow: a.txt goes A0, A1 (p1), A2 (p2), A5 (p5), and n.txt goes from absent to
// N1 (p1), N3 (p3), then back to N1 by the first rewind and on to N6 (p6). A rewind to p3 must
// therefore give A2 and N1, and one to p6 must give A5 and N1.
TEST(AgentCheckpoints, RewindAfterCompactionClearAndResume) {
  CkFixture f;
  const std::string a = f.P("a.txt"), n = f.P("n.txt");
  std::ofstream(a) << "A0\n";
  const std::string s1 = "0123456789abcdef0123456789abcdef";
  auto agent = f.NewAgent(s1);

  f.Turn(*agent, "p1",
         {testing::ToolCalls({{"e1", "Edit",
                    Input({{"file_path", a}, {"old_string", "A0"}, {"new_string", "A1"}})},
                   {"w1", "Write", f.Write("n.txt", "N1")}}),
          ScriptedReply::Text({"done"})});
  f.Turn(*agent, "p2",
         {testing::ToolCalls({{"w2", "Write", f.Write("a.txt", "A2\n")}}),
          ScriptedReply::Text({"big"}, {.input_tokens = 18000})});
  auto compacted = agent->CompactNow(base::Context::Background(), 30000);
  // The first half says that the call succeeded, the second that it did compact something.
  ASSERT_TRUE(compacted && *compacted);
  f.Turn(*agent, "p3",
         {testing::ToolCalls({{"w3", "Write", f.Write("n.txt", "N3")}}), ScriptedReply::Text({"ok"})});
  EXPECT_EQ(Slurp(n), "N3");

  std::vector<checkpoint::Snapshot> cps = agent->Checkpoints();
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[2].user_prompt, "p3");
  // Taken before the agent had written any file, so it holds no backups, and later writes are not
  // added to it.
  EXPECT_EQ(cps[0].tracked_file_backups.size(), 0u);

  // Back to just before p3, the first prompt after the compaction.
  f.extractor->RestoreFromSnapshot({.last_msg_index = 100});
  const auto before = agent->Messages();
  // Asked before the rewind, because afterwards p3 is gone from the history and the lookup would
  // fail.
  auto head = agent->RevertHead(cps[2].message_id);
  ASSERT_TRUE(head);
  EXPECT_EQ(agent->Messages(), before) << "asking for the head changes nothing";
  ASSERT_TRUE(agent->Revert(cps[2]));
  EXPECT_EQ(agent->HeadUUID(), *head);
  EXPECT_EQ(Slurp(a), "A2\n");
  EXPECT_EQ(Slurp(n), "N1");
  EXPECT_FALSE(Mentions(agent->Messages(), "p3"));
  // The compaction lies before p3, so RebuildMessagesForRevert starts from its compacted messages
  // and the summary survives.
  EXPECT_TRUE(HasSummary(agent->Messages()));
  // The cursor was set to 100, beyond the end of the list, and is pulled back to the number of
  // messages kept. A cursor at or below that number would be left alone.
  EXPECT_EQ(f.extractor->Snapshot().last_msg_index,
            static_cast<int64_t>(agent->Messages().size()));
  // Checkpoints lists the snapshots whose prompt is still in the history. p3 was cut off; p1 and
  // p2 are still there although the compaction took them out of the working list.
  EXPECT_EQ(agent->Checkpoints().size(), 2u);

  // The next prompt continues after the compaction in the log too.
  f.Turn(*agent, "p4", {ScriptedReply::Text({"four"})});
  // The rewind does not shorten the log. p4 hangs under the head from before p3, so p3 is merely
  // off the chain that Load follows.
  auto logged = f.sessions->Load(base::Context::Background(), s1);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(HasSummary(*logged));
  EXPECT_TRUE(Mentions(*logged, "p4"));
  EXPECT_FALSE(Mentions(*logged, "p3"));

  // A context clear: the new session keeps its own backups.
  f.Turn(*agent, "p5",
         {testing::ToolCalls({{"c1", "Clear", "{}"}}),
          testing::ToolCalls({{"w5", "Write", f.Write("a.txt", "A5\n")}}), ScriptedReply::Text({"cleared"})});
  const std::string s2 = agent->SessionID();
  ASSERT_NE(s2, s1);
  f.Turn(*agent, "p6",
         {testing::ToolCalls({{"w6", "Write", f.Write("n.txt", "N6")}}), ScriptedReply::Text({"six"})});
  cps = agent->Checkpoints();
  // The snapshots of the old session have no message in the new history, and the turn that made
  // the clear left none here, so p6 is the earliest point to rewind to.
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0].user_prompt, "p6");
  // N1 was written in the first session. With that session's backups deleted, the rewind can
  // succeed just if the new session holds its own copy.
  std::filesystem::remove_all(f.root + "/file-history/" + s1);  // not needed any more
  ASSERT_TRUE(agent->Revert(cps[0]));
  EXPECT_EQ(Slurp(a), "A5\n");
  EXPECT_EQ(Slurp(n), "N1");
}

TEST(AgentCheckpoints, ResumedSessionRewindsToItsFirstPrompt) {
  CkFixture f;
  const std::string a = f.P("a.txt"), n = f.P("n.txt");
  std::ofstream(a) << "A0\n";
  const std::string s1 = "0123456789abcdef0123456789abcdef";
  {
    auto agent = f.NewAgent(s1);
    f.Turn(*agent, "p1",
           {testing::ToolCalls({{"w1", "Write", f.Write("a.txt", "A1\n")},
                     {"w2", "Write", f.Write("n.txt", "N1")}}),
            ScriptedReply::Text({"one"})});
    f.Turn(*agent, "p2",
           {testing::ToolCalls({{"w3", "Write", f.Write("a.txt", "A2\n")}}), ScriptedReply::Text({"two"})});
  }
  // A file the user changes with sed after the agent wrote it.
  ASSERT_EQ(std::system(("sed -i s/A2/A2-user/ " + a).c_str()), 0);

  // The first agent is gone with its block, so this one knows the session just from the log and
  // the backups on disk.
  auto resumed = f.NewAgent(s1);
  ASSERT_TRUE(resumed->RestoreSession(s1));
  auto cps = resumed->Checkpoints();
  ASSERT_EQ(cps.size(), 2u);
  // The snapshot of p2 holds the file as it was before that turn: A1, neither p2's own A2 nor the
  // later change by sed.
  EXPECT_EQ(cps[1].tracked_file_backups.at(a).content_hash, checkpoint::ContentHash("A1\n"));
  ASSERT_TRUE(resumed->Revert(cps[0]));
  EXPECT_EQ(Slurp(a), "A0\n");
  // The file did not exist before p1, so the rewind removes it instead of emptying it.
  EXPECT_FALSE(std::filesystem::exists(n));
  // Nothing comes before p1, so the kept list is empty and so is the head; the next prompt starts
  // a new chain.
  EXPECT_TRUE(resumed->Messages().empty());

  f.Turn(*resumed, "again", {ScriptedReply::Text({"fresh"})});
  auto logged = f.sessions->Load(base::Context::Background(), s1);
  ASSERT_TRUE(logged);
  // The new prompt and its reply. The two earlier turns remain in the log but are not on the
  // chain.
  ASSERT_EQ(logged->size(), 2u);
  EXPECT_TRUE(Mentions(*logged, "again"));
  EXPECT_FALSE(Mentions(*logged, "p1"));
}

// A session logged without file history, resumed with it: the files its
// Write and Edit calls changed are tracked from the next prompt on, and a
// file whose write failed is not (a rewind would otherwise remove it).
TEST(AgentCheckpoints, AResumedSessionTracksWhatItsSucceededWritesChanged) {
  CkFixture f;
  const std::string s1 = "00112233445566778899aabbccddeeff";
  std::ofstream(f.P("kept.txt")) << "K0\n";
  // A directory in the place of the target makes the write `w2` fail.
  std::filesystem::create_directories(f.P("dir"));
  {
    auto bare = f.NewAgent(s1, /*with_history=*/false);
    f.Turn(*bare, "p1",
           {testing::ToolCalls({{"w1", "Write", f.Write("made.txt", "M1")},
                                {"w2", "Write", f.Write("dir", "not a file")},
                                {"w3", "Write", f.Write("kept.txt", "K1\n")}}),
            ScriptedReply::Text({"one"})});
  }
  auto resumed = f.NewAgent(s1);
  ASSERT_TRUE(resumed->RestoreSession(s1));
  f.Turn(*resumed, "p2", {ScriptedReply::Text({"two"})});
  auto cps = resumed->Checkpoints();
  // p1 ran without a tracker, so p2 is the first prompt with a snapshot.
  ASSERT_EQ(cps.size(), 1u);
  // These paths come from the logged calls: ReloadCheckpoints collects the writes that did not
  // fail and has the tracker adopt them, and the snapshot of p2 then covers them.
  const auto& files = cps[0].tracked_file_backups;
  EXPECT_TRUE(files.contains(f.P("made.txt")));
  EXPECT_TRUE(files.contains(f.P("kept.txt")));
  EXPECT_FALSE(files.contains(f.P("dir"))) << "the failed write changed nothing";
  ASSERT_TRUE(resumed->Revert(cps[0]));
  EXPECT_TRUE(std::filesystem::is_directory(f.P("dir")));
  // Tracking began at p2, when the file already held M1, so the rewind keeps it. The state before
  // p1 was not recorded.
  EXPECT_EQ(Slurp(f.P("made.txt")), "M1");
}

TEST(AgentCheckpoints, RevertFailuresChangeNothing) {
  CkFixture f;
  auto agent = f.NewAgent("0123456789abcdef0123456789abcdef");
  f.Turn(*agent, "p1", {ScriptedReply::Text({"one"})});
  const auto before = agent->Messages();
  // The id is looked up in the history and then in the working list before anything is changed, so
  // a failed lookup leaves the conversation as it was.
  auto st = agent->RevertConversation("no-such-id");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "message no-such-id not found in conversation history");
  auto head = agent->RevertHead("no-such-id");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().What(), st.error().What());
  EXPECT_EQ(agent->Messages(), before);

  auto bare = f.NewAgent("fedcba9876543210fedcba9876543210", /*with_history=*/false);
  f.Turn(*bare, "p1", {ScriptedReply::Text({"one"})});
  EXPECT_TRUE(bare->Checkpoints().empty());
  // An empty snapshot will do, since the missing tracker is reported before the snapshot is looked
  // at.
  st = bare->RevertCode(checkpoint::Snapshot{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "checkpoint tracker not configured");
  // The conversation alone can still be rewound.
  ASSERT_TRUE(bare->RevertConversation(bare->Messages().front().uuid));
  EXPECT_TRUE(bare->Messages().empty());
}

TEST(AgentCheckpoints, RewindRestoresThePlanState) {
  CkFixture f;
  auto agent = f.NewAgent("0123456789abcdef0123456789abcdef", true, f.root + "/plans");
  f.Turn(*agent, "p1", {ScriptedReply::Text({"one"})});
  agent->SetPlanMode(true);
  f.Turn(*agent, "p2", {ScriptedReply::Text({"two"})});
  auto cps = agent->Checkpoints();
  ASSERT_EQ(cps.size(), 2u);
  ASSERT_TRUE(cps[0].plan_mode && cps[1].plan_mode);
  EXPECT_FALSE(cps[0].plan_mode->active);
  EXPECT_EQ(cps[0].plan_mode->plans_dir, f.root + "/plans");
  EXPECT_TRUE(cps[1].plan_mode->active);
  // Counted first because switching plan mode on may have emitted events already; the rewind has
  // to add exactly one.
  const size_t changes = f.h.Of<event::PlanModeChangedEvent>().size();
  // Rewinding the conversation alone is enough: RevertConversation finds the snapshot with this
  // message id and restores its plan state, while files are left to RevertCode.
  ASSERT_TRUE(agent->RevertConversation(cps[0].message_id));
  EXPECT_FALSE(agent->PlanMode());
  auto events = f.h.Of<event::PlanModeChangedEvent>();
  ASSERT_EQ(events.size(), changes + 1);
  EXPECT_FALSE(events.back().enabled);
}

// Three files are written by the agent and then changed behind its back: one edited, one deleted,
// and one edited inside the project memory directory. The first two must be reported, the third
// must not.
TEST(AgentCheckpoints, OutsideChangesReachTheNextPromptOnce) {
  CkFixture f;
  auto agent = f.NewAgent("0123456789abcdef0123456789abcdef");
  const std::string a = f.P("a.txt"), gone = f.P("gone.txt");
  const std::string memory = f.root + "/memory-project/MEMORY.md";
  f.Turn(*agent, "p1",
         {testing::ToolCalls({{"w1", "Write", f.Write("a.txt", "one\ntwo\nthree\n")},
                   {"w2", "Write", f.Write("gone.txt", "x")},
                   {"w3", "Write", Input({{"file_path", memory}, {"content", "m"}})}}),
          ScriptedReply::Text({"ok"})});
  ASSERT_EQ(std::system(("sed -i s/two/TWO/ " + a).c_str()), 0);
  std::filesystem::remove(gone);
  std::ofstream(memory) << "memory edited";
  f.Turn(*agent, "p2", {ScriptedReply::Text({"ok"})});
  std::vector<std::string> reminders = FileChangeTexts(*agent);
  // a.txt is reported as a diff and the deleted file by its path, in that order.
  ASSERT_EQ(reminders.size(), 2u);
  EXPECT_THAT(reminders[0], HasSubstr("--- before\n+++ after\n"));
  EXPECT_THAT(reminders[0], HasSubstr("-two\n+TWO"));
  EXPECT_THAT(reminders[1], HasSubstr(gone));
  for (const auto& r : reminders) EXPECT_THAT(r, ::testing::Not(HasSubstr(memory)));
  // Nothing new: nothing said.
  f.Turn(*agent, "p3", {ScriptedReply::Text({"ok"})});
  // The changes were reported with p2 and the files have not changed since, so p3 carries no
  // reminder.
  EXPECT_TRUE(FileChangeTexts(*agent).empty());
}

}  // namespace
}  // namespace zedod::agent
