// End to end: a project's settings cannot choose the model that reviews its
// own actions. The real zedod in a pseudo-terminal, with the user's settings
// naming one reviewer model and the project's another: the trust question
// names the project's choice among what it ignores, and until the folder is
// trusted the auto-mode reviewer asks the user's model; once trusted, the
// project's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;

// The reviewer's first-stage instruction: only its requests carry it.
constexpr std::string_view kReviewerStage = "Err on the side of blocking";

std::string Bash(std::string_view command) {
  return R"({"command":")" + std::string(command) + R"(","description":"make a file"})";
}

// The model each reviewer request asked for, from request `from` on.
std::vector<std::string> ReviewerModels(const fakegateway::FakeGateway& gw, std::size_t from) {
  std::vector<std::string> out;
  const std::vector<RecordedRequest> all = gw.Requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].body.find(kReviewerStage) == std::string::npos) continue;
    const auto body = nlohmann::json::parse(all[i].body, nullptr, false);
    out.push_back(body.is_object() ? body.value("model", "") : "?");
  }
  return out;
}

TEST(InteractiveSideModelTrustE2E, TheReviewerIsTheUsersChoiceUntilTheFolderIsTrusted) {
  Harness h;
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::filesystem::create_directories(h.project() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"sideModels": {"permission": "anthropic/ziruva-breeze-4.5"}})";
  std::ofstream(h.project() + "/.zedod/settings.json")
      << R"({"sideModels": {"permission": "anthropic/ziruva-meridian-4.6"}})";
  // The reviewer allows every call; each prompt makes one file, then ends.
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find(kReviewerStage) != std::string::npos) {
      return Response::Sse(TextPiecesStream({"<block>no</block>"}), 0);
    }
    // The session's name and the next-prompt suggestion are not asked for.
    if (r.body.find("kebab-case") != std::string::npos ||
        r.body.find(kSuggestionAsk) != std::string::npos) {
      return Response::Error(404, "{}");
    }
    for (std::string_view name : {"first", "second"}) {
      const std::string prompt = "make-" + std::string(name);
      if (r.body.find(prompt) == std::string::npos) continue;
      if (r.body.find("tool_result") != std::string::npos) {
        return Response::Sse(TextPiecesStream({"done-" + std::string(name)}), 0);
      }
      return Response::Sse(
          ToolUsesStream(name, {ToolUse{"Bash", Bash("touch " + std::string(name) + ".txt")}}), 64);
    }
    return Response::Error(404, "{}");
  });
  struct Row {
    std::string answer, name, model;  // the model as the user's endpoint is asked for it
  };
  for (const Row& row :
       {Row{"n\r", "first", "ziruva-breeze-4-5"}, Row{"y\r", "second", "ziruva-meridian-4-6"}}) {
    SCOPED_TRACE(row.name);
    const std::size_t from = h.gateway().Requests().size();
    auto t = StartInTerminal(h, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitForText("Trust this folder? [y/N]")) << TerminalText(*t);
    EXPECT_TRUE(t->WaitForText(".zedod/settings.json: sideModels")) << TerminalText(*t);
    t->Write(row.answer);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "make-" + row.name)) << TerminalText(*t);
    ASSERT_TRUE(t->WaitForText("done-" + row.name)) << TerminalText(*t);
    ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
    EXPECT_TRUE(std::filesystem::exists(h.project() + "/" + row.name + ".txt"));
    const std::vector<std::string> models = ReviewerModels(h.gateway(), from);
    ASSERT_FALSE(models.empty());
    for (const std::string& m : models) EXPECT_EQ(m, row.model);
  }
}

}  // namespace
}  // namespace zedod::e2e
