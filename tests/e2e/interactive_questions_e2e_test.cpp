// The question and plan panels of the real zedod in tmux, against the
// loopback gateway, which records each request: a turn asks three questions
// (one choice, several checks, no options) and every row kind is driven;
// the tool result the model gets next carries the answers, notes and the
// clipboard picture (from a fake xclip on the PATH); a question skipped over
// answers empty; five wrapped lines of Other text through resizes; the
// panel's screens as goldens; the "leave plan mode?" question answered Yes
// and No; and a finished plan opened in $EDITOR, then sent back with notes
// and a 1 MB paste.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "harness.h"
#include "terminal_run.h"
#include "testkit/tmux.h"

namespace zedod::e2e::ask_e2e {
namespace {

using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kRight = "\x1b[C";
constexpr std::string_view kCtrlV = "\x16";
constexpr std::string_view kCtrlJ = "\n";

// A 1×1 PNG, as the fake clipboard tool prints it.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::unique_ptr<Tmux> AskStart(Harness& h, int rows, int cols, std::vector<std::string> env = {},
                               std::string_view allow = "[]") {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": )" << allow << "}}";
  const std::string bin = fs::path(h.home()).parent_path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/notify-send") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin + "/notify-send", fs::perms::owner_all);
  std::ofstream(bin + "/xclip") << "#!/bin/sh\necho '" << kPngBase64 << "' | base64 -d\n";
  fs::permissions(bin + "/xclip", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "-C",
      h.project(),
      "-u",
      "WAYLAND_DISPLAY",
      "HOME=" + h.home(),
      "SHELL=/bin/bash",
      "LANG=C.UTF-8",
      "DISPLAY=:e2e",
      "ANTHROPIC_API_KEY=sk-ant-e2e-test-key",
      "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl(),
      "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  for (auto& e : env) argv.push_back(std::move(e));
  argv.push_back(ZedodBinary());
  argv.push_back("--anthropic");
  auto t = Tmux::Start(argv, rows, cols);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().What());
  if (!t) return nullptr;
  EXPECT_TRUE((*t)->WaitForText("Zedod Code", 60s)) << (*t)->Capture().value_or("");
  return std::move(*t);
}

std::string AskAll(Tmux& t) { return t.Capture().value_or(""); }

std::string AskScreen(Tmux& t) {
  std::string out;
  std::istringstream in(t.CaptureScreen().value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.find("awaiting your answer") != std::string::npos ||
        line.find("awaiting plan approval") != std::string::npos) {
      continue;  // the running indicator animates
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

// The screen once it holds `text` and three reads in a row agree.
std::string AskSettled(Tmux& t, std::string_view text) {
  std::string last, now;
  int same = 0;
  const bool ok = PollUntil([&] {
    now = AskScreen(t);
    same = (now == last && now.find(text) != std::string::npos) ? same + 1 : 0;
    last = now;
    if (same < 2) std::this_thread::sleep_for(60ms);
    return same >= 2;
  });
  return ok ? now : std::string();
}

// The screen of a panel just opened, once it holds `text` and its answers
// take keys (the highlight shows).
std::string AskArmed(Tmux& t, std::string_view text) {
  const std::string shown = AskSettled(t, text);
  return shown.empty() ? shown : AskSettled(t, "›");
}

// Sends `bytes` and waits until the screen shows `then`.
bool Step(Tmux& t, std::string_view bytes, std::string_view then, int times = 1) {
  for (int i = 0; i < times; ++i) {
    if (!t.SendBytes(bytes).has_value()) return false;
  }
  return !AskSettled(t, then).empty();
}

// The panel's rows: from its top rule (a line of "─" alone) to the end.
std::string AskPanelRows(const std::string& screen) {
  size_t from = std::string::npos;
  size_t at = 0;
  while (at < screen.size()) {
    const size_t end = std::min(screen.find('\n', at), screen.size());
    std::string_view line(screen.data() + at, end - at);
    bool rule = !line.empty();
    for (size_t i = 0; rule && i < line.size(); i += 3) rule = line.substr(i, 3) == "─";
    if (rule) from = at;
    at = end + 1;
  }
  return from == std::string::npos ? screen : screen.substr(from);
}

// The request that carries the result of the tool call `id`.
std::string ResultRequest(Harness& h, std::string_view id) {
  const std::string needle = "\"tool_use_id\":\"" + std::string(id) + "\"";
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.body;
  }
  return {};
}

// `json` without its line breaks: a tool input arrives as one line.
std::string OneLine(std::string json) {
  std::erase(json, '\n');
  return json;
}

const char* kThreeQuestions = R"({"questions":[
  {"question":"Colour?","header":"Colour","multiSelect":false,
   "options":[{"label":"red","description":"warm"},{"label":"blue","description":"cool"}]},
  {"question":"Sizes?","header":"Sizes","multiSelect":true,
   "options":[{"label":"S","description":"small"},{"label":"M","description":"medium"},
              {"label":"L","description":"large"}]},
  {"question":"Name?","header":"Name","multiSelect":false,"options":[]}]})";

TEST(InteractiveQuestionsE2E, EveryRowKindReachesTheModel) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("q", {ToolUse{"AskUserQuestion", OneLine(kThreeQuestions)}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Thanks"}), 64));
  auto t = AskStart(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "ask me")) << AskAll(*t);
  const std::string first = AskArmed(*t, "1. red");
  ASSERT_FALSE(first.empty()) << AskAll(*t);
  ExpectGolden("ask_single_80x24.screen", AskPanelRows(first));

  // One choice, with a note and a clipboard picture typed in Other first.
  ASSERT_TRUE(Step(*t, "\t", "(1/3) ↑ back to options")) << AskAll(*t);
  ASSERT_TRUE(t->SendBytes("note one").has_value());
  ASSERT_TRUE(Step(*t, kCtrlV, "[Image #1")) << AskAll(*t);
  const std::string other = AskSettled(*t, "note one");
  ASSERT_FALSE(other.empty()) << AskAll(*t);
  ExpectGolden("ask_other_80x24.screen", AskPanelRows(other));
  ASSERT_TRUE(t->Resize(12, 30).has_value());
  const std::string narrow = AskSettled(*t, "note one");
  ASSERT_FALSE(narrow.empty()) << AskAll(*t);
  ExpectGolden("ask_other_30x12.screen", AskPanelRows(narrow));
  ASSERT_TRUE(t->Resize(24, 80).has_value());
  ASSERT_TRUE(Step(*t, "\t", "↑↓ move  Enter confirm  ←→ switch")) << AskAll(*t);
  ASSERT_TRUE(Step(*t, kUp, "› 2. blue")) << AskAll(*t);
  // A bracketed paste on an option row answers nothing.
  ASSERT_TRUE(t->SendBytes("\x1b[200~pasted\r\x1b[201~").has_value());
  ASSERT_TRUE(Step(*t, "\r", "go to Next to continue")) << AskAll(*t);

  // Checks L then S: the answer lists them in option order.
  ASSERT_TRUE(Step(*t, kDown, "› 2. [ ] M"));
  ASSERT_TRUE(Step(*t, kDown, "› 3. [ ] L"));
  ASSERT_TRUE(Step(*t, " ", "› 3. [✔] L"));
  ASSERT_TRUE(Step(*t, kUp, "› 1. [ ] S", 2));
  ASSERT_TRUE(Step(*t, "\r", "› 1. [✔] S"));
  ASSERT_TRUE(Step(*t, kDown, "› Next (2 selected)", 4));  // through Other to the action row
  ExpectGolden("ask_multi_80x24.screen", AskPanelRows(AskSettled(*t, "› Next (2 selected)")));
  ASSERT_TRUE(Step(*t, "\r", "■ Name"));

  // No options: typing opens the input; Ctrl+J breaks the line.
  ASSERT_TRUE(Step(*t, "Zed", "Zed"));
  ASSERT_TRUE(t->SendBytes(kCtrlJ).has_value());
  ASSERT_TRUE(Step(*t, "Two", "Two"));
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Thanks", 60s)) << AskAll(*t);

  const std::string body = ResultRequest(h, "q0");
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.find(R"(\"Colour?\"=\"blue\")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(\"Sizes?\"=\"S, L\")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(\"Name?\"=\"Zed\\nTwo\")"), std::string::npos) << body;
  EXPECT_NE(body.find("user notes: note one"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("media_type":"image/png")"), std::string::npos) << body;
  EXPECT_NE(body.find(std::string(kPngBase64.substr(0, 40))), std::string::npos);
}

TEST(InteractiveQuestionsE2E, AQuestionNeverConfirmedAnswersEmptyAndEscSkips) {
  Harness h;
  const char* two = R"({"questions":[
    {"question":"A?","header":"A","multiSelect":false,"options":[{"label":"x","description":""}]},
    {"question":"B?","header":"B","multiSelect":false,"options":[{"label":"y","description":""}]}]})";
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("a", {ToolUse{"AskUserQuestion", OneLine(two)}}), 64));
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("b", {ToolUse{"AskUserQuestion", OneLine(two)}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Done asking"}), 64));
  auto t = AskStart(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "ask twice")) << AskAll(*t);
  ASSERT_FALSE(AskArmed(*t, "(1/2)").empty()) << AskAll(*t);
  ASSERT_TRUE(Step(*t, kRight, "(2/2)"));
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  // The second call: Esc in Other closes the input, a second Esc skips.
  ASSERT_TRUE(PollUntil([&] { return !ResultRequest(h, "a0").empty(); })) << AskAll(*t);
  ASSERT_FALSE(AskArmed(*t, "(1/2)").empty()) << AskAll(*t);
  ASSERT_TRUE(Step(*t, "\t", "↑ back to options"));
  ASSERT_TRUE(Step(*t, "\x1b", "↑↓ move  Enter confirm"));
  ASSERT_TRUE(t->SendBytes("\x1b").has_value());
  ASSERT_TRUE(t->WaitForText("Done asking", 60s)) << AskAll(*t);
  const std::string first = ResultRequest(h, "a0");
  EXPECT_NE(first.find(R"(\"A?\"=\"\", \"B?\"=\"y\")"), std::string::npos) << first;
  const std::string second = ResultRequest(h, "b0");
  EXPECT_NE(second.find(R"("is_error":true)"), std::string::npos) << second;
}

TEST(InteractiveQuestionsE2E, LeavingPlanModeYesAndNo) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    Harness h;
    h.gateway().Enqueue(Response::Sse(ToolUsesStream("e", {ToolUse{"EnterPlanMode", "{}"}}), 64));
    h.gateway().Enqueue(Response::Sse(ToolUsesStream("p", {ToolUse{"ExitPlanMode", "{}"}}), 64));
    h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Plan handled"}), 64));
    auto t = AskStart(h, 24, 80);
    ASSERT_TRUE(t);
    ASSERT_TRUE(TypeLine(*t, "plan it")) << AskAll(*t);
    const std::string panel = AskArmed(*t, "Exit plan mode?");
    ASSERT_FALSE(panel.empty()) << AskAll(*t);
    if (yes) ExpectGolden("plan_exit_80x24.screen", AskPanelRows(panel));
    // "e" does nothing without a plan file.
    ASSERT_TRUE(t->SendBytes("e").has_value());
    if (!yes) {
      ASSERT_TRUE(Step(*t, kDown, "› No"));
    }
    ASSERT_TRUE(t->SendBytes("\r").has_value());
    ASSERT_TRUE(t->WaitForText("Plan handled", 60s)) << AskAll(*t);
    const std::string body = ResultRequest(h, "p0");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find(R"("is_error":true)") == std::string::npos, yes) << body;
  }
}

TEST(InteractiveQuestionsE2E, ResizeWithFiveWrappedLinesInOther) {
  Harness h;
  const char* one =
      R"({"questions":[{"question":"Why?","header":"Why","multiSelect":false,"options":[]}]})";
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("w", {ToolUse{"AskUserQuestion", one}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Understood"}), 64));
  auto t = AskStart(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "why")) << AskAll(*t);
  ASSERT_FALSE(AskArmed(*t, "Why?").empty()) << AskAll(*t);
  std::string want;
  for (int i = 0; i < 5; ++i) {
    const std::string line =
        "line" + std::to_string(i) + " " + std::string(70, static_cast<char>('a' + i));
    ASSERT_TRUE(Step(*t, line, std::string(20, static_cast<char>('a' + i)))) << AskAll(*t);
    want += line;
    if (i < 4) {
      ASSERT_TRUE(t->SendBytes(kCtrlJ).has_value());
      want += "\\\\n";
    }
  }
  for (const auto& [rows, cols] : {std::pair{12, 30}, {40, 120}, {24, 80}}) {
    ASSERT_TRUE(t->Resize(rows, cols).has_value());
    ASSERT_FALSE(AskSettled(*t, "Enter submit").empty()) << AskAll(*t);
  }
  const std::string back = AskSettled(*t, "Enter submit");
  EXPECT_EQ(CountOf(back, "Why?"), 1u) << back;
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Understood", 60s)) << AskAll(*t);
  const std::string body = ResultRequest(h, "w0");
  EXPECT_NE(body.find(want), std::string::npos) << body;
}

// A finished plan with its file: "e" runs $EDITOR on it with the terminal
// handed over, the panel still open after; then "Continue editing" with
// typed notes and a 1 MB bracketed paste, which the model gets expanded.
TEST(InteractiveQuestionsE2E, PlanFileEditorAndNotes) {
  Harness h;
  const std::string plan = h.home() + "/.zedod/plans/fence.md";
  const std::string record = h.home() + "/editor.txt";
  const std::string editor = h.home() + "/editor.sh";
  std::ofstream(editor) << "#!/bin/sh\n"
                           "if [ -t 0 ] && [ -t 1 ]; then tty=owned; else tty=none; fi\n"
                           "printf '%s|%s\\n' \"$*\" \"$tty\" >> " +
                               record + "\n";
  fs::permissions(editor, fs::perms::owner_all);
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("e", {ToolUse{"EnterPlanMode", "{}"}}), 64));
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("w",
                     {ToolUse{"Write", R"({"file_path":")" + plan +
                                           R"(","content":"# Steps\n\n1. Paint the fence\n"})"}}),
      64));
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("p", {ToolUse{"ExitPlanMode", "{}"}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Refining the plan"}), 64));
  auto t = AskStart(h, 24, 80, {"EDITOR=" + editor + " --wait", "VISUAL="},
                    R"(["EnterPlanMode", "Write"])");
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "plan the fence")) << AskAll(*t);
  const std::string panel = AskArmed(*t, "Clear context & execute");
  ASSERT_FALSE(panel.empty()) << AskAll(*t);
  ASSERT_TRUE(t->SendBytes("e").has_value());
  ASSERT_TRUE(PollUntil([&] { return Slurp(record).find('|') != std::string::npos; }))
      << AskAll(*t);
  EXPECT_EQ(Slurp(record), "--wait " + plan + "|owned\n");
  ASSERT_FALSE(AskSettled(*t, "e: edit in $EDITOR").empty()) << AskAll(*t);

  ASSERT_TRUE(Step(*t, kDown, "Enter save  Esc back to options", 2)) << AskAll(*t);
  ASSERT_TRUE(Step(*t, "keep it short ", "keep it short")) << AskAll(*t);
  // A bracketed paste through tmux's own buffer.
  std::string paste;
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += "paste line " + std::to_string(i) + "\n";
  paste += "END-OF-PASTE";
  ASSERT_TRUE(t->Paste(paste).has_value());
  ASSERT_FALSE(AskSettled(*t, "[Pasted text #1").empty()) << AskAll(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Refining the plan", 60s)) << AskAll(*t);
  const std::string body = ResultRequest(h, "p0");
  EXPECT_NE(body.find("keep it short paste line 0"), std::string::npos) << body.substr(0, 3000);
  // A result this large reaches the model as a preview and a saved file
  // holding the whole text.
  EXPECT_NE(body.find("persisted-output"), std::string::npos);
  // The session still runs and its temporary files come and go meanwhile:
  // one that is gone by the time it is looked at is passed over.
  bool saved = false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(h.home(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    const auto size = it->file_size(gone);
    if (!gone && size > (1u << 20) &&
        Slurp(it->path().string()).find("END-OF-PASTE") != std::string::npos) {
      saved = true;
    }
  }
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace zedod::e2e::ask_e2e
