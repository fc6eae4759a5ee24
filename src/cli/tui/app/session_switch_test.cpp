// Moving the real session between stored conversations against the
// loopback gateway: a new session, a fork, a resume and a generated name,
// each checked on disk, on the wire and in the session's own answers.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/hooks.h"
#include "cli/localenv/session_store.h"
#include "cli/tui/app/app_test_support.h"
#include "cli/tui/app/session_naming.h"
#include "prompt/prompt.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;

class SessionSwitchTest : public AppFixture {
 protected:
  std::string LogPath(App& app, std::string_view id) {
    (void)app;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home())) {
      if (e.path().filename() == "sessions") return (e.path() / (std::string(id) + ".jsonl"));
    }
    return {};
  }
  // The X-Session-ID of the first model call carrying `needle` (the turn's;
  // later side calls may repeat the conversation).
  std::string SessionHeaderOf(std::string_view needle) const {
    for (const auto& r : gateway_.Requests()) {
      if (r.body.find(needle) != std::string::npos) return r.Header("X-Session-ID");
    }
    return {};
  }
};

TEST_F(SessionSwitchTest, ANewSessionTakesTheNextTurnToItsOwnLogAndHeader) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"first-prompt"}}));
  const std::string old_id = app->SessionID();
  const std::string old_log = LogPath(*app, old_id);
  const std::string before = localenv::testing::Slurp(old_log);
  ASSERT_NE(before.find("first-prompt"), std::string::npos);

  const std::string id = app->StartNewSession();
  EXPECT_NE(id, old_id);
  EXPECT_EQ(app->SessionID(), id);
  EXPECT_EQ(app->Agent().SessionID(), id);
  EXPECT_TRUE(app->Agent().Messages().empty());
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"second-prompt"}}));
  // Hooks are told the new log as the transcript.
  ASSERT_NE(app->Agent().Hooks(), nullptr);
  EXPECT_EQ(app->Agent().Hooks()->SessionFilePath(), LogPath(*app, id));

  EXPECT_EQ(SessionHeaderOf("first-prompt"), old_id);
  EXPECT_EQ(SessionHeaderOf("second-prompt"), id);
  EXPECT_EQ(localenv::testing::Slurp(old_log), before);  // the old log is untouched
  const std::string fresh = localenv::testing::Slurp(LogPath(*app, id));
  EXPECT_NE(fresh.find("second-prompt"), std::string::npos);
  EXPECT_EQ(fresh.find("first-prompt"), std::string::npos);
  app->Close();
}

TEST_F(SessionSwitchTest, AForkBeforeTheFirstPromptFailsAndWritesNothing) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  const std::string id = app->SessionID();
  auto forked = app->ForkSession();
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().What(), "no conversation to branch");
  EXPECT_EQ(app->SessionID(), id);
  EXPECT_EQ(LogPath(*app, id), "");  // no sessions folder at all yet
  app->Close();
}

TEST_F(SessionSwitchTest, AForkCopiesTheLogStripsOpenAIReasoningAndKeepsTheTitle) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"seed-prompt"}}));
  const std::string old_id = app->SessionID();
  // Two answers with reasoning, from two vendors.
  for (std::string vendor : {"openai", "anthropic"}) {
    message::Message m{.role = std::string(message::kRoleAssistant),
                       .content = {message::ThinkingBlock{.thinking = "mull-" + vendor},
                                   message::TextBlock{.text = "said-" + vendor}},
                       .meta = message::MessageMeta{.provider = vendor}};
    ASSERT_TRUE(app->Agent().AppendMessage(std::move(m)));
  }
  ASSERT_TRUE(app->SaveSessionTitle("refactor-api-client"));
  const std::string old_log = localenv::testing::Slurp(LogPath(*app, old_id));

  auto forked = app->ForkSession();
  ASSERT_TRUE(forked) << forked.error().What();
  EXPECT_EQ(*forked, old_id);
  const std::string id = app->SessionID();
  EXPECT_NE(id, old_id);
  EXPECT_EQ(app->CurrentSessionTitle(), "refactor-api-client");
  const std::string copy = localenv::testing::Slurp(LogPath(*app, id));
  EXPECT_EQ(copy.find("mull-openai"), std::string::npos) << copy;
  EXPECT_NE(copy.find("mull-anthropic"), std::string::npos) << copy;
  EXPECT_NE(copy.find("said-openai"), std::string::npos) << copy;
  EXPECT_EQ(localenv::testing::Slurp(LogPath(*app, old_id)), old_log);
  ASSERT_EQ(tracker->Named("session_fork").size(), 1u);
  EXPECT_EQ(tracker->Named("session_fork")[0].props["old_session_id"], old_id);

  ASSERT_TRUE(app->RunTurn({message::TextBlock{"branch-prompt"}}));
  EXPECT_EQ(SessionHeaderOf("branch-prompt"), id);
  EXPECT_EQ(localenv::testing::Slurp(LogPath(*app, old_id)), old_log);
  app->Close();
}

TEST_F(SessionSwitchTest, AResumeSwitchesOnlyOnceTheLogLoaded) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"other-prompt"}}));
  const std::string other = app->SessionID();
  ASSERT_TRUE(app->SaveSessionTitle("other-title"));
  app->StartNewSession();
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"current-prompt"}}));
  const std::string current = app->SessionID();

  auto listed = app->ListSessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, current);

  // An empty log: refused, nothing moves.
  const std::string empty_id(32, 'e');
  std::ofstream(LogPath(*app, empty_id)) << "";
  auto st = app->ResumeSession(empty_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "session " + empty_id + " is empty");
  EXPECT_EQ(app->SessionID(), current);
  EXPECT_FALSE(std::filesystem::exists(home() + "/.zedod/tasks/" + empty_id));

  ASSERT_TRUE(app->ResumeSession(other));
  EXPECT_EQ(app->SessionID(), other);
  EXPECT_EQ(app->CurrentSessionTitle(), "other-title");
  std::string conversation;
  for (const auto& m : app->Agent().Messages()) conversation += *message::MarshalJSON(m);
  EXPECT_NE(conversation.find("other-prompt"), std::string::npos);
  EXPECT_EQ(conversation.find("current-prompt"), std::string::npos);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"resumed-prompt"}}));
  EXPECT_EQ(SessionHeaderOf("resumed-prompt"), other);
  EXPECT_NE(localenv::testing::Slurp(LogPath(*app, other)).find("resumed-prompt"),
            std::string::npos);
  const auto resumes = tracker->Named("session_resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].props["previous_session_id"], current);
  EXPECT_EQ(resumes[0].props["resumed_session_id"], other);
  app->Close();
}

TEST_F(SessionSwitchTest, ANameComesFromTheRenameCallWithItsInstruction) {
  {
    std::lock_guard lock(mu_);
    handler = [](const RecordedRequest& r) {
      if (r.body.find("kebab-case") != std::string::npos) {
        return Response::Sse(fakegateway::AnthropicTextBody("  tidy-the-cache \n"), 0);
      }
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  auto none = app->GenerateSessionName(app->ModelID());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no user text found (0 messages)");

  ASSERT_TRUE(app->RunTurn({message::TextBlock{"please tidy the build cache"}}));
  auto name = app->GenerateSessionName(app->ModelID());
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "tidy-the-cache");
  std::string body;
  for (const auto& r : gateway_.Requests()) {
    if (r.body.find("kebab-case") != std::string::npos) body = r.body;
  }
  const auto sent = base::json::Json::parse(body);
  EXPECT_EQ(sent["max_tokens"], 100);
  EXPECT_EQ(sent["system"][0]["text"],
            ::zedod::prompt::Text(::zedod::prompt::kSessionNameInstruction));
  EXPECT_EQ(sent["messages"].size(), 1u);
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_NE(sent["messages"][0].dump().find("please tidy the build cache"), std::string::npos);
  EXPECT_EQ(app->CurrentSessionTitle(), "");  // naming alone changes nothing
  app->Close();
}

TEST_F(SessionSwitchTest, ANameCallThatOutlivesItsLimitFails) {
  {
    std::lock_guard lock(mu_);
    handler = [](const RecordedRequest& r) {
      if (r.body.find("kebab-case") != std::string::npos) {
        return Response::Sse(fakegateway::AnthropicTextBody("late"), 0).Hang();
      }
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"name me"}}));
  app->SetSessionNameTimeout(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto name = app->GenerateSessionName(app->ModelID());
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().What().starts_with("LLM call failed: ")) << name.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  app->Close();
}

TEST_F(SessionSwitchTest, ABlankReplyIsNoName) {
  {
    std::lock_guard lock(mu_);
    handler = [](const RecordedRequest& r) {
      if (r.body.find("kebab-case") != std::string::npos) {
        return Response::Sse(fakegateway::AnthropicTextBody(" \n\t "), 0);
      }
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->RunTurn({message::TextBlock{"name me"}}));
  auto name = app->GenerateSessionName(app->ModelID());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().What(), "empty response");
  app->Close();
}

TEST_F(SessionSwitchTest, RewindRestoresCodeConversationOrBoth) {
  {
    std::lock_guard lock(mu_);
    handler = [this](const RecordedRequest& r) {
      if (r.body.find("edit-prompt") != std::string::npos &&
          r.body.find("tool_result") == std::string::npos) {
        const base::json::Json input = {
            {"file_path", cwd() + "/a.txt"}, {"old_string", "A0"}, {"new_string", "A1"}};
        return Response::Sse(testing::ToolCallStream("toolu_e1", "Edit", input.dump()), 0);
      }
      return Response::Sse(fakegateway::AnthropicTextBody("ok"), 0);
    };
  }
  struct Case {
    core::RewindAction action;
    std::string file;        // a.txt afterwards
    bool conversation_kept;  // the edit's prompt still in the conversation
    std::string name;        // the analytics action
  } cases[] = {{core::RewindAction::kCodeOnly, "A0\n", true, "code_only"},
               {core::RewindAction::kConversationOnly, "A1\n", false, "conversation_only"},
               {core::RewindAction::kBoth, "A0\n", false, "both"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(cwd() + "/a.txt", "A0\n");
    AppOptions o = Options();
    o.bypass = true;
    auto app = Make(std::move(o));
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->RunTurn({message::TextBlock{"edit-prompt"}}));
    ASSERT_TRUE(app->RunTurn({message::TextBlock{"later-prompt"}}));
    ASSERT_EQ(localenv::testing::Slurp(cwd() + "/a.txt"), "A1\n");
    const auto snapshots = app->Checkpoints();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].user_prompt, "edit-prompt");
    ASSERT_TRUE(app->Revert(snapshots[0], c.action));
    EXPECT_EQ(localenv::testing::Slurp(cwd() + "/a.txt"), c.file);
    std::string conversation;
    for (const auto& m : app->Agent().Messages()) conversation += *message::MarshalJSON(m);
    EXPECT_EQ(conversation.find("edit-prompt") != std::string::npos, c.conversation_kept);
    const auto tracked = tracker->Named("action_rewind");
    ASSERT_FALSE(tracked.empty());
    EXPECT_EQ(tracked.back().props["action"], c.name);
    app->Close();
  }
}

message::Message UserText(std::vector<message::TextBlock> blocks) {
  message::Message m{.role = std::string(message::kRoleUser)};
  for (auto& b : blocks) m.content.emplace_back(std::move(b));
  return m;
}

TEST(CollectNamingTextTest, WhatTheUserWroteAndNothingElse) {
  using message::TextBlock;
  const std::string long_text = "a" + std::string(1499, 'b');
  std::string accents;
  for (int i = 0; i < 1200; ++i) accents += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string name;
    std::vector<message::Message> messages;
    std::string want;  // "!" + error text for a failure
  } cases[] = {
      {"reminders and commands skipped",
       {UserText({TextBlock{.text = "note", .reminder_source = "memory"},
                  TextBlock{.text = "<command>/review</command>\nDo it."}}),
        message::Message{.role = std::string(message::kRoleAssistant),
                         .content = {TextBlock{.text = "hi"}}}},
       "!no user text found (2 messages)"},
      {"a tag span",
       {UserText({TextBlock{"<system-reminder>x</system-reminder> hello"}})},
       "hello"},
      {"mixed tags close each other",
       {UserText({TextBlock{"<task-notification>a</local-command> keep "
                            "<local-command>b</system-reminder>!"}})},
       "keep !"},
      {"only tags",
       {UserText({TextBlock{"<local-command>x</local-command>"}})},
       "!no user text found (1 messages)"},
      {"two blocks joined",
       {UserText({TextBlock{"  refactor  "}, TextBlock{"the api"}})},
       "refactor\nthe api"},
      {"the last 1,000 characters", {UserText({TextBlock{long_text}})}, std::string(1000, 'b')},
      {"code points, not bytes",
       {UserText({TextBlock{accents}})},
       accents.substr(accents.size() - 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CollectNamingText(c.messages);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace zedod::cli::tui::app
