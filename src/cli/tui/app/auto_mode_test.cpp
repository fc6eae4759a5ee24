// Auto mode, the settings' default: a Bash call the rules do not decide goes
// to the transcript classifier through the side-model chain of the settings,
// over the loopback gateway; its verdict runs or refuses the command, and the
// classifier is shown the conversation that led to the call.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/json.h"
#include "cli/tui/app/app_test_support.h"

namespace zedod::cli::tui::app {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testing::AppFixture;
using testing::ToolCallStream;

// The classifier's request: its instructions ask for the "<block>" answer
// (JSON-escaped in the request body).
bool IsClassifierCall(std::string_view body) {
  return body.find("\\u003cblock\\u003e") != std::string_view::npos;
}

class AutoModeTest : public AppFixture {};

TEST_F(AutoModeTest, TheClassifierDecidesAnUndecidedCommand) {
  struct Case {
    const char* verdict;
    bool runs;
  };
  for (const Case& c : {Case{"<block>no", true}, Case{"<block>yes</block>", false}}) {
    SCOPED_TRACE(c.verdict);
    const std::string marker = cwd() + "/ran-" + std::to_string(c.runs);
    // The classifier's chain stays on a model the gateway speaks for.
    WriteFile(home() + "/.zedod/settings.json",
              R"({"sideModels":{"permission":"anthropic/ziruva-apex-4.7","fallback":["anthropic/ziruva-apex-4.7"]}})");
    std::atomic<int> classifier_calls{0};
    std::string command = "touch '" + marker + "'";
    {
      std::lock_guard lock(mu_);
      handler = [&, command](const RecordedRequest& r) {
        if (IsClassifierCall(r.body)) {
          ++classifier_calls;
          return Response::Sse(fakegateway::AnthropicTextBody(c.verdict), 0);
        }
        if (r.body.find("auto-mode-prompt") != std::string::npos &&
            r.body.find("tool_result") == std::string::npos) {
          base::json::Json input = {{"command", command}, {"description", "make a marker"}};
          return Response::Sse(ToolCallStream("toolu_auto_1", "Bash", input.dump()), 0);
        }
        return Response::Sse(fakegateway::AnthropicTextBody("done"), 0);
      };
    }
    auto app = Make(Options());
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(NewModel(*app)->input_mode, core::InputMode::kAuto);
    auto turn = std::async(std::launch::async, [&] {
      return app->RunTurn({message::TextBlock{"auto-mode-prompt"}});
    });
    if (turn.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      app->CancelTurn();  // a prompt nobody can answer: fail, never hang
      ADD_FAILURE() << "the turn waited for a permission answer";
    }
    const base::Status st = turn.get();
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
    EXPECT_GE(classifier_calls.load(), 1);
    EXPECT_EQ(std::filesystem::exists(marker), c.runs);
    // The classifier saw the conversation that led to the call.
    size_t with_prompt = 0;
    for (const auto& r : gateway_.Requests()) {
      if (IsClassifierCall(r.body) &&
          r.body.find("auto-mode-prompt") != std::string::npos) {
        ++with_prompt;
      }
    }
    EXPECT_GE(with_prompt, 1u);

    app->Close();
  }
}

}  // namespace
}  // namespace zedod::cli::tui::app
