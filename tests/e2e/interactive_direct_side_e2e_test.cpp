// With the user's own key (--anthropic) the conversation goes only to the
// endpoint the user chose: the real zedod in a pseudo-terminal, signed in
// to the product as well and with the product backend's address pointed at
// a loopback stand-in, runs the auto-mode reviewer and /rename against the
// user's endpoint with a model it serves, and nothing reaches the stand-in.
// A reviewer that cannot decide puts the call to the user in the permission
// panel; a headless run denies it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "terminal_run.h"

namespace zedod::e2e {
namespace direct_side_e2e {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using nlohmann::json;
using testkit::PtyTerminal;

constexpr std::string_view kMarker = "marker-7731";
// The reviewer's first-stage instruction: only its requests carry it.
constexpr std::string_view kReviewerStage = "Err on the side of blocking";

std::string Bash(std::string_view command) {
  return R"({"command":")" + std::string(command) + R"(","description":"make a file"})";
}

// The user's endpoint: the reviewer allows every call except one touching
// "undecided", for which it is unavailable (503); the session-naming call
// gets a name; each prompt gets its script in order, then a plain text.
class UserEndpoint {
 public:
  UserEndpoint() {
    script_["run-allowed"] = {
        Response::Sse(ToolUsesStream("a", {ToolUse{"Bash", Bash("touch allowed.txt")}}), 64),
        Response::Sse(TextPiecesStream({"done-allowed"}), 0)};
    script_["run-undecided"] = {
        Response::Sse(ToolUsesStream("u", {ToolUse{"Bash", Bash("touch undecided.txt")}}), 64),
        Response::Sse(TextPiecesStream({"done-undecided"}), 0)};
  }
  fakegateway::FakeGateway::Handler Handler() {
    return [this](const RecordedRequest& r) {
      if (r.body.find(kReviewerStage) != std::string::npos) {
        if (r.body.find("touch undecided.txt") != std::string::npos) {
          return Response::Error(503, R"({"type":"error","error":{"type":"overloaded_error",)"
                                      R"("message":"overloaded"}})");
        }
        return Response::Sse(TextPiecesStream({"<block>no</block>"}), 0);
      }
      if (r.body.find("kebab-case") != std::string::npos) {
        return Response::Sse(TextPiecesStream({"direct-name"}), 0);
      }
      std::lock_guard lock(mu_);
      size_t best = 0;
      std::vector<Response>* chosen = nullptr;
      for (auto& [prompt, replies] : script_) {
        const size_t at = r.body.rfind(prompt);
        if (at != std::string::npos && (chosen == nullptr || at > best))
          best = at, chosen = &replies;
      }
      if (chosen == nullptr || chosen->empty()) return Response::Sse(TextPiecesStream({"ok"}), 0);
      Response next = std::move(chosen->front());
      chosen->erase(chosen->begin());
      return next;
    };
  }

 private:
  std::mutex mu_;  // guards script_
  std::map<std::string, std::vector<Response>> script_;
};

// What reached the backend stand-in carrying the conversation, or a model
// call of any kind.
std::string LeakedTo(const fakegateway::FakeGateway& backend) {
  std::string out;
  for (const RecordedRequest& r : backend.Requests()) {
    const bool model_call = r.path.ends_with("/messages") || r.path.ends_with("/completions") ||
                            r.path.ends_with("/responses") ||
                            r.path.find("GenerateContent") != std::string::npos;
    if (model_call || r.body.find(kMarker) != std::string::npos) out += r.path + "\n";
  }
  return out;
}

// The model each reviewer request asked the user's endpoint for.
std::vector<std::string> ReviewerModels(fakegateway::FakeGateway& endpoint) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : endpoint.Requests()) {
    if (r.body.find(kReviewerStage) == std::string::npos) continue;
    json body = json::parse(r.body, nullptr, false);
    out.push_back(body.is_object() ? body.value("model", "") : "?");
  }
  return out;
}

TEST(InteractiveDirectSideE2E, SideRequestsStayAtTheUsersEndpoint) {
  Harness h;
  StoreLogin(h);  // signed in to the product too: its backend could be reached
  fakegateway::FakeGateway backend;
  UserEndpoint endpoint;
  h.gateway().SetHandler(endpoint.Handler());
  auto t = StartInTerminal(h, {.env = {{"ZEDOD_API_BASE_URL", backend.BaseUrl() + "/"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);

  // The reviewer (auto mode is the default) allows the call.
  ASSERT_TRUE(TypeLine(*t, "run-allowed " + std::string(kMarker))) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("done-allowed")) << TerminalText(*t);
  EXPECT_TRUE(std::filesystem::exists(h.project() + "/allowed.txt"));
  ASSERT_TRUE(t->WaitForText("awaiting input")) << TerminalText(*t);  // the turn has ended

  ASSERT_TRUE(TypeLine(*t, "/rename")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Session renamed to:")) << TerminalText(*t);
  EXPECT_EQ(t->term().title(), "direct-name");

  // A reviewer that cannot decide: the panel asks, and the call runs once
  // allowed.
  ASSERT_TRUE(TypeLine(*t, "run-undecided " + std::string(kMarker))) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("Auto mode classifier unavailable - asking for approval"))
      << TerminalText(*t);
  // The answers take keys once highlighted.
  ASSERT_TRUE(t->WaitForText("› Allow")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("done-undecided")) << TerminalText(*t);
  EXPECT_TRUE(std::filesystem::exists(h.project() + "/undecided.txt"));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);

  const std::vector<std::string> models = ReviewerModels(h.gateway());
  ASSERT_FALSE(models.empty());
  for (const std::string& m : models) EXPECT_EQ(m.rfind("ziruva-", 0), 0u) << m;
  EXPECT_EQ(LeakedTo(backend), "");
  // No copy of a failed request holds the conversation in an open folder.
  const std::string dumps = h.home() + "/.zedod/error-dumps";
  if (std::filesystem::exists(dumps)) {
    EXPECT_EQ(std::filesystem::status(dumps).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    for (const auto& e : std::filesystem::directory_iterator(dumps)) {
      EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << e.path();
    }
  }
}

// A stored main model of another vendor: the user's endpoint does not serve
// it, so the session starts on the endpoint's default with a one-line
// notice, and the reviewer runs there with a model the endpoint serves.
TEST(InteractiveDirectSideE2E, AStoredModelOfAnotherVendorGivesWayToOneTheEndpointServes) {
  Harness h;
  StoreLogin(h);
  std::ofstream(h.home() + "/.zedod/model") << "openai/gpt-5.5\n";
  fakegateway::FakeGateway backend;
  UserEndpoint endpoint;
  h.gateway().SetHandler(endpoint.Handler());
  auto t = StartInTerminal(h, {.env = {{"ZEDOD_API_BASE_URL", backend.BaseUrl() + "/"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "is not served by your Anthropic endpoint")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  EXPECT_EQ(TerminalText(*t).find("Auto-mode reviewer off"), std::string::npos)
      << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "run-allowed " + std::string(kMarker))) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("done-allowed")) << TerminalText(*t);
  EXPECT_TRUE(std::filesystem::exists(h.project() + "/allowed.txt"));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
  const std::vector<std::string> models = ReviewerModels(h.gateway());
  ASSERT_FALSE(models.empty());
  for (const std::string& m : models) EXPECT_EQ(m.rfind("ziruva-", 0), 0u) << m;
  EXPECT_EQ(LeakedTo(backend), "");
  // The choice stored in the model file is the user's and stays.
  EXPECT_EQ(Slurp(h.home() + "/.zedod/model"), "openai/gpt-5.5\n");
}

TEST(InteractiveDirectSideE2E, HeadlessDeniesWhatItCannotAsk) {
  Harness h;
  StoreLogin(h);
  fakegateway::FakeGateway backend;
  UserEndpoint endpoint;
  h.gateway().SetHandler(endpoint.Handler());
  const RunResult r = h.Run({.args = {"-p", "run-undecided " + std::string(kMarker)},
                             .env = {{"ZEDOD_API_BASE_URL", backend.BaseUrl() + "/"}}});
  EXPECT_FALSE(std::filesystem::exists(h.project() + "/undecided.txt")) << r.out << r.err;
  // The follow-up request carries the denial as the call's error result.
  bool denied = false;
  for (const RecordedRequest& req : h.gateway().Requests()) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    for (const json& m : body["messages"]) {
      if (!m.contains("content") || !m["content"].is_array()) continue;
      for (const json& b : m["content"]) {
        if (b.is_object() && b.value("type", "") == "tool_result" && b.value("is_error", false)) {
          denied = true;
        }
      }
    }
  }
  EXPECT_TRUE(denied) << r.out << r.err;
  EXPECT_EQ(LeakedTo(backend), "");
}

}  // namespace direct_side_e2e
}  // namespace zedod::e2e
