// The prompts in a real terminal (tmux), over the test host's agent and the
// fake gateway: a Bash call allowed for the project saves its rule to the
// local settings and the same call later is not asked again; a rule that
// cannot be saved is shown and the call denied; a plan to approve is printed
// above its panel, and a question is answered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakegateway/fake_gateway.h"
#include "testkit/tmux.h"

namespace {

using namespace std::chrono_literals;
using zedod::fakegateway::FakeGateway;
using zedod::fakegateway::Response;
using zedod::testkit::Tmux;
namespace fs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kEnter = "\r";

std::string JsonText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The recorded tool-use reply with its call replaced by `name` with
// `input_json`, under the call id `id`.
std::string ToolCall(std::string_view id, std::string_view name, std::string_view input_json) {
  const std::string recorded =
      zedod::fakegateway::WireBody("anthropic-messages/tool_use_response.txt");
  const size_t block = recorded.find(
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1");
  const size_t tail = recorded.find("event: message_delta");
  return recorded.substr(0, block) +
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
         "\"content_block\":{\"type\":\"tool_use\",\"id\":\"" +
         std::string(id) + "\",\"name\":\"" + std::string(name) +
         "\",\"input\":{}}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
         "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
         JsonText(input_json) +
         "\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n" +
         recorded.substr(tail);
}

std::string Slurp(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

bool PollUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A project folder, a home and a notifier that writes "title|body" lines.
struct PromptProject {
  fs::path dir;
  fs::path project;
  fs::path notes;
  FakeGateway gateway;

  PromptProject() {
    std::string tmpl = (fs::temp_directory_path() / "tui-prompts-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    project = dir / "project";
    fs::create_directories(project);
    fs::create_directories(dir / "home");
    notes = dir / "notes";
    const fs::path notifier = dir / "notify.sh";
    std::ofstream(notifier) << "#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> '" << notes.string()
                            << "'\n";
    fs::permissions(notifier, fs::perms::owner_all);
  }
  ~PromptProject() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<Tmux> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"env",
                                     "TUI_HOST_GATEWAY=" + gateway.BaseUrl(),
                                     "TUI_HOST_PROMPT=go",
                                     "TUI_HOST_CWD=" + project.string(),
                                     "TUI_HOST_HOME=" + (dir / "home").string(),
                                     "TUI_HOST_NOTIFY=" + (dir / "notify.sh").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(TUI_HOST);
    auto t = Tmux::Start(argv, 30, 100);
    if (!t) {
      ADD_FAILURE() << t.error().What();
      return nullptr;
    }
    return std::move(*t);
  }
};

TEST(TuiPromptsTmuxTest, ACallAllowedForTheProjectIsSavedAndNotAskedAgain) {
  PromptProject p;
  // An absolute path: the host's shell starts in the test's own folder.
  const std::string command = "touch " + (p.project / "made.txt").string();
  const std::string call = "{\"command\":\"" + command + "\"}";
  p.gateway.Enqueue(Response::Sse(ToolCall("toolu_a", "Bash", call), 64));
  p.gateway.Enqueue(Response::Sse(ToolCall("toolu_b", "Bash", call), 64));
  p.gateway.Enqueue(
      Response::Sse(zedod::fakegateway::WireBody("anthropic-messages/basic_response.txt"), 64));
  auto t = p.Start();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Allow for this project", 60s)) << t->Capture().value_or("");
  const std::string screen = t->Capture().value_or("");
  EXPECT_NE(screen.find("Bash: Execute shell command"), std::string::npos) << screen;
  EXPECT_NE(screen.find(command), std::string::npos) << screen;
  ASSERT_TRUE(t->SendBytes(kDown).has_value());
  ASSERT_TRUE(t->SendBytes(kEnter).has_value());

  // The second, identical call runs without a prompt: the turn goes on to
  // its third model call.
  ASSERT_TRUE(p.gateway.WaitForRequests(3, 60s)) << t->Capture().value_or("");
  EXPECT_TRUE(fs::exists(p.project / "made.txt"));
  const std::string settings = Slurp(p.project / ".zedod" / "settings.local.json");
  EXPECT_NE(settings.find("\"Bash(" + command + ")\""), std::string::npos) << settings;
  ASSERT_TRUE(PollUntil([&] { return !Slurp(p.notes).empty(); }));
  EXPECT_EQ(Slurp(p.notes), "Permission Required|Bash: Execute shell command\n");
}

TEST(TuiPromptsTmuxTest, ARuleThatCannotBeSavedIsShownAndTheCallDenied) {
  PromptProject p;
  // A folder where the settings file should be: it can be neither read nor
  // replaced (the tests may run as root, for whom modes do not stop writes).
  fs::create_directories(p.project / ".zedod" / "settings.local.json");
  const std::string call = "{\"command\":\"touch " + (p.project / "made.txt").string() + "\"}";
  p.gateway.Enqueue(Response::Sse(ToolCall("toolu_a", "Bash", call), 64));
  const fs::path events = p.dir / "events";
  auto t = p.Start({"TUI_HOST_EVENTS=" + events.string()});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Allow for this project", 60s)) << t->Capture().value_or("");
  ASSERT_TRUE(t->SendBytes(kDown).has_value());
  ASSERT_TRUE(t->SendBytes(kEnter).has_value());
  ASSERT_TRUE(t->WaitForText("Failed to save project permission rule: ", 60s))
      << t->Capture().value_or("");
  // The call ends refused (a refusal by the user ends the turn).
  ASSERT_TRUE(PollUntil([&] {
    return Slurp(events).find("TOOL_CALL_RESULT") != std::string::npos;
  })) << Slurp(events);
  EXPECT_FALSE(fs::exists(p.project / "made.txt"));
  EXPECT_TRUE(fs::is_directory(p.project / ".zedod" / "settings.local.json"));
}

TEST(TuiPromptsTmuxTest, APlanIsPrintedAboveItsPanelAndAQuestionIsAnswered) {
  PromptProject p;
  const fs::path plan = p.dir / "home" / "plan.md";
  std::ofstream(plan) << "# Steps\n\n1. Paint the fence\n";
  p.gateway.Enqueue(Response::Sse(ToolCall("toolu_p", "ExitPlanMode", "{}"), 64));
  p.gateway.Enqueue(
      Response::Sse(ToolCall("toolu_q", "AskUserQuestion",
                             R"({"questions":[{"question":"Which colour?","header":"Colour",)"
                             R"("options":[{"label":"red","description":"warm"},)"
                             R"({"label":"blue","description":"cool"}],"multiSelect":false}]})"),
                    64));
  p.gateway.Enqueue(
      Response::Sse(zedod::fakegateway::WireBody("anthropic-messages/basic_response.txt"), 64));
  auto t = p.Start({"TUI_HOST_PLAN_FILE=" + plan.string()});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Clear context & execute", 60s)) << t->Capture().value_or("");
  const std::string screen = t->Capture().value_or("");
  const size_t printed = screen.find("Paint the fence");
  const size_t panel = screen.find("1. Execute");
  ASSERT_NE(printed, std::string::npos) << screen;
  ASSERT_NE(panel, std::string::npos) << screen;
  EXPECT_LT(printed, panel) << screen;
  EXPECT_NE(screen.find("Plan: " + plan.string()), std::string::npos) << screen;
  ASSERT_TRUE(t->SendBytes(kEnter).has_value());  // Execute

  ASSERT_TRUE(t->WaitForText("Which colour?", 60s)) << t->Capture().value_or("");
  ASSERT_TRUE(t->SendBytes(kDown).has_value());
  ASSERT_TRUE(t->SendBytes(kEnter).has_value());
  ASSERT_TRUE(p.gateway.WaitForRequests(3, 60s)) << t->Capture().value_or("");
  const std::string answer = p.gateway.Requests()[2].body;
  EXPECT_NE(answer.find("blue"), std::string::npos) << answer;
  ASSERT_TRUE(PollUntil([&] {
    const std::string n = Slurp(p.notes);
    return n.find("Plan Review|Waiting for plan approval\n") != std::string::npos &&
           n.find("Input Needed|Which colour?\n") != std::string::npos;
  })) << Slurp(p.notes);
}

}  // namespace
