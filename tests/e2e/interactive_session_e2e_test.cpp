// The session commands of the real zedod in a pseudo-terminal: /clear starts
// a new session with its own id, header and log (and a later --resume of it
// replays only it); /fork refuses an empty session and continues a talked
// one in a copy that keeps the title; /rename titles the session, from the
// arguments or from the model, with control characters kept out of the
// title bar and the log; /resume, /rewind and /btw answer what they can
// without their panels.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::PtyTerminal;

// Answers each prompt with "answer to <prompt>" for the prompts given, a
// session-naming call with `name`, and anything else with a plain text.
fakegateway::FakeGateway::Handler SessionAnswers(std::vector<std::string> prompts,
                                                 std::string name = "unused") {
  return [prompts = std::move(prompts), name = std::move(name)](const RecordedRequest& r) {
    if (r.body.find("kebab-case") != std::string::npos) {
      return Response::Sse(TextPiecesStream({name}), 0);
    }
    for (auto it = prompts.rbegin(); it != prompts.rend(); ++it) {
      if (r.body.find(*it) != std::string::npos) {
        return Response::Sse(TextPiecesStream({"answer to " + *it}), 0);
      }
    }
    return Response::Sse(TextPiecesStream({"ok"}), 0);
  };
}

std::string SessionIDHeaderOf(Harness& h, std::string_view needle) {
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.Header("X-Session-ID");
  }
  return {};
}

std::string LogOf(const Harness& h, const std::string& id) {
  return Slurp(h.SessionsDir() + "/" + id + ".jsonl");
}

bool WaitLogged(PtyTerminal& t, const Harness& h, const std::string& id, std::string_view text) {
  return t.WaitFor([&](const testkit::VirtualTerminal&) {
    return LogOf(h, id).find(text) != std::string::npos;
  });
}

TEST(InteractiveSessionE2E, ClearStartsANewSessionThatResumesAlone) {
  Harness h;
  h.gateway().SetHandler(SessionAnswers({"first-prompt", "second-prompt"}));
  std::string old_id;
  std::string new_id;
  std::string old_log;
  {
    auto t = StartInTerminal(h, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "first-prompt"));
    ASSERT_TRUE(t->WaitForText("answer to first-prompt")) << TerminalText(*t);
    old_id = SessionIDHeaderOf(h, "first-prompt");
    ASSERT_TRUE(WaitLogged(*t, h, old_id, "answer to first-prompt"));
    old_log = LogOf(h, old_id);
    ASSERT_TRUE(::zedod::e2e::WaitIdle(*t)) << TerminalText(*t);
    ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/clear"));
    ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
      return vt.title() == "Zedod";
    })) << t->term().title();
    // The screen is repainted without the old conversation.
    EXPECT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
      return vt.ScreenText().find("answer to first-prompt") == std::string::npos &&
             vt.ScreenText().find("/clear") != std::string::npos;
    })) << TerminalText(*t);
    ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "second-prompt"));
    ASSERT_TRUE(t->WaitForText("answer to second-prompt")) << TerminalText(*t);
    new_id = SessionIDHeaderOf(h, "second-prompt");
    ASSERT_TRUE(WaitLogged(*t, h, new_id, "answer to second-prompt"));
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
  }
  ASSERT_EQ(new_id.size(), 32u);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(LogOf(h, old_id), old_log);  // the old log is unchanged
  const std::string fresh = LogOf(h, new_id);
  EXPECT_EQ(fresh.find("first-prompt"), std::string::npos) << fresh;

  auto t = StartInTerminal(h, {.args = {"--resume", new_id}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("answer to second-prompt")) << TerminalText(*t);
  EXPECT_EQ(TerminalText(*t).find("first-prompt"), std::string::npos) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveSessionE2E, ForkRefusesAnEmptySessionAndBranchesATalkedOne) {
  Harness h;
  h.gateway().SetHandler(SessionAnswers({"fork-me", "in-branch"}));
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/fork"));
  ASSERT_TRUE(ScreenShows(*t, "Fork failed: no conversation to branch")) << TerminalText(*t);
  EXPECT_TRUE(h.SessionFiles().empty());

  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "fork-me"));
  ASSERT_TRUE(t->WaitForText("answer to fork-me")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "awaiting input")) << TerminalText(*t);  // the turn has ended
  const std::string old_id = SessionIDHeaderOf(h, "fork-me");
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/rename refactor-api-client"));
  ASSERT_TRUE(ScreenShows(*t, "Session renamed to:")) << TerminalText(*t);
  t->WaitFor([](const testkit::VirtualTerminal& vt) { return !vt.title().empty(); });
  EXPECT_EQ(t->term().title(), "refactor-api-client");
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/fork"));
  ASSERT_TRUE(ScreenShows(*t, "Branched conversation. You are now in the branch."))
      << TerminalText(*t);
  EXPECT_TRUE(ScreenShows(*t, "--resume " + old_id)) << TerminalText(*t);
  // The branch shows the conversation it copied.
  EXPECT_TRUE(ScreenShows(*t, "answer to fork-me")) << TerminalText(*t);
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "in-branch"));
  ASSERT_TRUE(t->WaitForText("answer to in-branch")) << TerminalText(*t);
  const std::string new_id = SessionIDHeaderOf(h, "in-branch");
  EXPECT_NE(new_id, old_id);
  ASSERT_TRUE(WaitLogged(*t, h, new_id, "answer to in-branch"));
  const std::string branch = LogOf(h, new_id);
  EXPECT_NE(branch.find("fork-me"), std::string::npos);
  EXPECT_NE(branch.find("\"title\":\"refactor-api-client\""), std::string::npos) << branch;
  EXPECT_EQ(LogOf(h, old_id).find("in-branch"), std::string::npos);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveSessionE2E, RenameFromTheModelKeepsControlsOutOfTitleAndLog) {
  Harness h;
  h.gateway().SetHandler(SessionAnswers({"name-this"}, "evil\x07\x1b]0;pwned\x07\nname"));
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "name-this"));
  ASSERT_TRUE(t->WaitForText("answer to name-this")) << TerminalText(*t);
  // The turn has ended (a line typed while it runs goes to the model).
  ASSERT_TRUE(ScreenShows(*t, "awaiting input")) << TerminalText(*t);
  const std::string id = SessionIDHeaderOf(h, "name-this");
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/rename"));
  ASSERT_TRUE(ScreenShows(*t, "Session renamed to:")) << TerminalText(*t);
  // The title may follow in a later write.
  t->WaitFor([](const testkit::VirtualTerminal& vt) { return !vt.title().empty(); });
  EXPECT_EQ(t->term().title(), "evil]0;pwned name");
  const std::string log = LogOf(h, id);
  EXPECT_NE(log.find("\"title\":\"evil]0;pwned name\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\\u001b"), std::string::npos) << log;
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveSessionE2E, ResumeRewindAndBtwWithoutTheirPanels) {
  Harness h;
  h.gateway().SetHandler(SessionAnswers({}));
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/resume"));
  ASSERT_TRUE(ScreenShows(*t, "No sessions found for the current directory.")) << TerminalText(*t);
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/rewind"));
  ASSERT_TRUE(ScreenShows(*t, "No checkpoints available yet.")) << TerminalText(*t);
  ASSERT_TRUE(::zedod::e2e::TypeLine(*t, "/btw"));
  ASSERT_TRUE(ScreenShows(*t, "Usage: /btw <your question>")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
