// The session's side services in the real zedod, in a pseudo-terminal
// against the fake gateway: a next-action suggestion lands in the empty
// input box; a file read in one turn and changed on disk before the next
// is reported to the model, and so is a change to a large file the model
// edited; WebSearch asks the backend's search on behalf
// of the chosen workspace; the memory extractor notes the user's
// preferences after the third turn.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::PtyTerminal;

// The recorded plain answer with its text replaced by `text`.
std::string ModelsAnswer(std::string_view text) {
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  return ReplaceAll(ReplaceAll(ReplaceAll(TextStream(), R"("text":"Hello")", "\"text\":" + quoted),
                               R"("text":" there")", R"("text":"")"),
                    R"("text":"!")", R"("text":"")");
}

bool IsModelCall(const RecordedRequest& r) {
  return r.body.find("\"messages\"") != std::string::npos;
}

// Model calls holding `needle`.
size_t ModelsCallsWith(Harness& h, std::string_view needle) {
  size_t n = 0;
  for (const auto& r : h.gateway().Requests()) {
    if (IsModelCall(r) && r.body.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Waits (up to 30 s) until `done` holds.
template <class Pred>
bool ModelsWaitUntil(Pred done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Waits until `turns` turns have ended: each successful turn ends with the
// next-action suggestion's side call.
bool ModelsWaitTurnsEnded(Harness& h, size_t turns) {
  return ModelsWaitUntil([&] { return ModelsCallsWith(h, kSuggestionAsk) >= turns; });
}

TEST(InteractiveModelsE2E, ASuggestionLandsInTheEmptyInputBox) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find(kSuggestionAsk) != std::string::npos) {
      return Response::Sse(ModelsAnswer("run the unit tests"), 0);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(e2e::TypeLine(*t, "hello"));
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "run the unit tests")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveModelsE2E, AFileChangedBetweenTurnsIsReportedToTheModel) {
  Harness h;
  const std::string path = h.project() + "/notes.txt";
  h.gateway().SetHandler([path](const RecordedRequest& r) {
    if (r.body.find(kSuggestionAsk) != std::string::npos) {
      return Response::Sse(ModelsAnswer("nothing more"), 0);
    }
    if (r.body.find("write-the-notes") != std::string::npos &&
        r.body.find("tool_result") == std::string::npos) {
      return Response::Sse(
          ToolUseStream("Write", R"({"file_path":")" + path + R"(","content":"first line\n"})"), 0);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(h, {.args = {"--dangerously-skip-permissions"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(e2e::TypeLine(*t, "write-the-notes"));
  ASSERT_TRUE(ModelsWaitTurnsEnded(h, 1)) << TerminalText(*t);
  ASSERT_EQ(Slurp(path), "first line\n");
  // The user's editor changes the file between the turns.
  std::ofstream(path, std::ios::binary | std::ios::app) << "second line from the editor\n";
  ASSERT_TRUE(e2e::TypeLine(*t, "next-turn"));
  ASSERT_TRUE(ModelsWaitTurnsEnded(h, 2)) << TerminalText(*t);
  bool reported = false;
  for (const auto& r : h.gateway().Requests()) {
    if (!IsModelCall(r) || r.body.find("next-turn") == std::string::npos) continue;
    reported = reported || (r.body.find("was modified by the user") != std::string::npos &&
                            r.body.find("second line from the editor") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  // The reminder is for the model alone.
  EXPECT_EQ(TerminalText(*t).find("was modified by the user"), std::string::npos);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// A large file the model edited is kept out of memory as the edit left it
// (in a file of its own, or deflated where TMPDIR cannot hold one): when
// the editor changes it, the next turn tells the model exactly that change.
TEST(InteractiveModelsE2E, AChangeToALargeEditedFileReachesTheModelAsItsDiff) {
  for (const bool spill : {true, false}) {
    Harness h;
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + "\n";
    h.WriteProjectFile("big.txt", text);
    const std::string path = h.project() + "/big.txt";
    h.gateway().SetHandler([path](const RecordedRequest& r) {
      if (r.body.find(kSuggestionAsk) != std::string::npos) {
        return Response::Sse(ModelsAnswer("nothing more"), 0);
      }
      if (r.body.find("edit-the-big-file") != std::string::npos &&
          r.body.find("tool_result") == std::string::npos) {
        return Response::Sse(ToolUseStream("Edit", R"({"file_path":")" + path +
                                                       R"(","old_string":"line 200000\n",)"
                                                       R"("new_string":"LINE 200000\n"})"),
                             0);
      }
      return Response::Sse(TextStream(), 0);
    });
    TerminalRunOptions options{.args = {"--dangerously-skip-permissions"}};
    if (!spill) options.env = {{"TMPDIR", h.project() + "/no-such-folder"}};
    auto t = StartInTerminal(h, options);
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    ASSERT_TRUE(e2e::TypeLine(*t, "edit-the-big-file"));
    ASSERT_TRUE(ModelsWaitTurnsEnded(h, 1)) << TerminalText(*t);
    std::string edited = Slurp(path);
    ASSERT_NE(edited.find("LINE 200000\n"), std::string::npos);
    edited.replace(edited.find("line 30000\n"), 11, "line 30000 from the editor\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
    ASSERT_TRUE(e2e::TypeLine(*t, "next-turn"));
    ASSERT_TRUE(ModelsWaitTurnsEnded(h, 2)) << TerminalText(*t);
    std::string body;
    for (const auto& r : h.gateway().Requests()) {
      if (IsModelCall(r) && r.body.find("next-turn") != std::string::npos) body = r.body;
    }
    EXPECT_NE(body.find("was modified by the user"), std::string::npos) << spill;
    EXPECT_NE(body.find(R"(\n-line 30000\n+line 30000 from the editor\n)"), std::string::npos)
        << spill;
    // Only the editor's change, in one hunk: the model's own edit is what
    // was kept, and every other byte of it too.
    EXPECT_EQ(body.find("-line 200000"), std::string::npos) << spill;
    EXPECT_EQ(body.find("+LINE 200000"), std::string::npos) << spill;
    const size_t changes = std::min(body.find("The relevant changes:"), body.size());
    const std::string reminder =
        body.substr(changes, body.find("system-reminder", changes) - changes);
    size_t hunks = 0;
    for (size_t at = reminder.find("@@ -"); at != std::string::npos;
         at = reminder.find("@@ -", at + 1)) {
      ++hunks;
    }
    EXPECT_EQ(hunks, 1u) << spill << ": " << reminder;
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
  }
}

TEST(InteractiveModelsE2E, WebSearchAsksTheBackendForTheChosenWorkspace) {
  Harness h;
  StoreLogin(h);
  h.gateway().SetHandler(AccountAPI([](const RecordedRequest& r) {
    if (r.path == "/code/api/v1/web-search") {
      return Response::Json(R"({"results":[{"title":"ZEDOD-RESULT-42"}]})");
    }
    if (r.body.find("search-the-web") != std::string::npos &&
        r.body.find("tool_result") == std::string::npos) {
      return Response::Sse(ToolUseStream("WebSearch", R"({"query":"zedod release"})"), 0);
    }
    if (r.path.starts_with("/code/api/v1/messages")) return Response::Sse(TextStream(), 0);
    return Response::Error(404, "no");
  }));
  auto t = StartInTerminal(h, {.anthropic = false});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Solo")) << TerminalText(*t);
  ASSERT_TRUE(e2e::TypeLine(*t, "search-the-web")) << TerminalText(*t);
  ASSERT_TRUE(ModelsWaitUntil([&] {
    for (const auto& r : h.gateway().Requests()) {
      if (IsModelCall(r) && r.body.find("ZEDOD-RESULT-42") != std::string::npos) return true;
    }
    return false;
  })) << TerminalText(*t);
  bool searched = false;
  for (const auto& r : h.gateway().Requests()) {
    if (r.path != "/code/api/v1/web-search") continue;
    searched = r.target.find("q=zedod") != std::string::npos && r.Header("X-Workspace-ID") == "7" &&
               r.Header("Authorization").starts_with("Bearer ");
  }
  EXPECT_TRUE(searched);
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveModelsE2E, TheThirdTurnNotesWhatToRemember) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find(kSuggestionAsk) != std::string::npos) {
      return Response::Sse(ModelsAnswer("nothing more"), 0);
    }
    if (r.body.find("memory-extraction sub-agent") != std::string::npos) {
      return Response::Sse(ModelsAnswer("- [preference] short answers"), 0);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  for (int turn = 1; turn <= 3; ++turn) {
    const std::string prompt = "turn-number-" + std::to_string(turn);
    ASSERT_TRUE(e2e::TypeLine(*t, prompt)) << TerminalText(*t);
    ASSERT_TRUE(ModelsWaitTurnsEnded(h, static_cast<size_t>(turn))) << TerminalText(*t);
    if (turn < 3) {
      EXPECT_EQ(ModelsCallsWith(h, "memory-extraction sub-agent"), 0u) << turn;
    }
  }
  std::string key = h.project();
  for (char& c : key) {
    if (c == '/') c = '-';
  }
  const fs::path logs = fs::path(h.home()) / ".zedod/projects" / key / "memory/logs";
  std::string log;
  ASSERT_TRUE(ModelsWaitUntil([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) log = Slurp(e.path().string());
    return log.find("- [preference] short answers") != std::string::npos;
  })) << log;
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
