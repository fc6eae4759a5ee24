// The online-service panels of the real zedod in a pseudo-terminal.
// /remote-control against a loopback bot service (ZEDOD_WECHAT_BASE_URL):
// the QR login (the code read back from the screen with zbarimg, "scaned",
// the connected view), the golden QR view at 80×24, an inbound message from
// the phone starting a turn; the code through resizes with no stale rows;
// saved credentials connecting at once,
// Disconnect deleting them, and an expired code retried from the error
// view. The workspace choice at start against the loopback account API:
// three workspaces, the last choice listed first on the next start, a
// failed load shown safe and retried, Esc and Ctrl+C
// ending before any prompt.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::PtyTerminal;

constexpr std::string_view kRcLoginURL = "https://liteapp.example/q?code=abc123";

// The bot service: a QR code, then the statuses of `statuses` one per poll
// (the last repeated), and, once `deliver` is set, one message from the
// phone's owner; every request recorded by the gateway.
struct RcBot {
  fakegateway::FakeGateway gw;
  std::mutex mu;  // guards statuses, polls
  std::vector<std::string> statuses;
  size_t polls = 0;
  std::atomic<bool> deliver{false};
  std::atomic<bool> delivered{false};

  explicit RcBot(std::vector<std::string> s) : statuses(std::move(s)) {
    gw.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
  }
  Response Answer(const RecordedRequest& r) {
    if (r.path.ends_with("/get_bot_qrcode")) {
      return Response::Json(R"({"qrcode":"qr-token-1","qrcode_img_content":")" +
                            std::string(kRcLoginURL) + R"("})");
    }
    if (r.path.ends_with("/get_qrcode_status")) {
      std::lock_guard lock(mu);
      const std::string& st = statuses[std::min(polls++, statuses.size() - 1)];
      if (st != "confirmed") return Response::Json(R"({"status":")" + st + R"("})");
      return Response::Json(R"({"status":"confirmed","bot_token":"bot-tok","baseurl":")" +
                            gw.BaseUrl() +
                            R"(/","ilink_bot_id":"b1","ilink_user_id":"owner@im.wechat"})");
    }
    if (r.path.ends_with("/getupdates")) {
      if (deliver && !delivered.exchange(true)) {
        return Response::Json(
            R"({"ret":0,"get_updates_buf":"c1","msgs":[{"message_type":1,"from_user_id":"owner@im.wechat","context_token":"ct","create_time_ms":1,"item_list":[{"type":1,"text_item":{"text":"hello from the phone"}}]}]})");
      }
      Response idle = Response::Json(R"({"ret":0,"get_updates_buf":"c0","msgs":[]})");
      idle.chunks.front().delay = std::chrono::milliseconds(200);  // a short long poll
      return idle;
    }
    return Response::Json(R"({"ret":0})");
  }
  size_t Count(std::string_view suffix) {
    size_t n = 0;
    for (const RecordedRequest& r : gw.Requests()) n += r.path.ends_with(suffix) ? 1 : 0;
    return n;
  }
};

// The model: every request answered with the recorded text stream.
void RcAnswerModel(Harness& h) {
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
}

std::unique_ptr<PtyTerminal> RcStart(Harness& h, RcBot& bot) {
  return StartInTerminal(h, {.env = {{"ZEDOD_WECHAT_BASE_URL", bot.gw.BaseUrl()}}});
}

bool RcOpen(PtyTerminal& t) {
  if (!ScreenShows(t, "> ")) return false;
  return e2e::TypeLine(t, "/remote-control") && ScreenShows(t, "Remote Control:");
}

// The QR code on the screen as an image (light modules white, a wide white
// margin), decoded by zbarimg; empty when nothing decodes.
std::string RcDecodeScreenQR(const std::vector<std::string>& screen, const std::string& dir) {
  // The code's rows: from the first line holding "█" on, each a run of the
  // four half-block glyphs that starts and ends with the light quiet zone.
  std::vector<std::u32string> rows;
  size_t left = std::string::npos, width = 0;
  for (const std::string& line : screen) {
    std::u32string u;
    for (size_t i = 0; i < line.size();) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x80) {
        u.push_back(c);
        i += 1;
      } else {
        u.push_back(line.compare(i, 3, "█") == 0   ? U'█'
                    : line.compare(i, 3, "▀") == 0 ? U'▀'
                    : line.compare(i, 3, "▄") == 0 ? U'▄'
                                                   : U'?');
        i += (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
      }
    }
    if (left == std::string::npos) {
      const size_t a = u.find(U'█');
      const size_t b = u.rfind(U'█');
      if (a == std::u32string::npos || b - a < 20) continue;
      left = a;
      width = b - a + 1;
    }
    std::u32string row = u.size() > left ? u.substr(left, width) : std::u32string();
    row.resize(width, U' ');
    if (row.front() != U'█' && row.front() != U'▀') break;  // past the code
    rows.push_back(row);
  }
  if (rows.empty()) return {};
  const int scale = 4, margin = 8 * scale;
  const int w = static_cast<int>(width) * scale + 2 * margin;
  const int h = static_cast<int>(rows.size()) * 2 * scale + 2 * margin;
  std::string pixels(static_cast<size_t>(w) * h, '\xff');
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < width; ++x) {
      const char32_t g = rows[y][x];
      const bool top_dark = g == U' ' || g == U'▄';
      const bool bottom_dark = g == U' ' || g == U'▀';
      for (int half = 0; half < 2; ++half) {
        if (!(half == 0 ? top_dark : bottom_dark)) continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            const int py = margin + (static_cast<int>(y) * 2 + half) * scale + dy;
            const int px = margin + static_cast<int>(x) * scale + dx;
            pixels[static_cast<size_t>(py) * w + px] = 0;
          }
        }
      }
    }
  }
  const std::string path = dir + "/qr.pgm";
  std::ofstream(path, std::ios::binary) << "P5\n" << w << " " << h << "\n255\n" << pixels;
  FILE* p = ::popen(("zbarimg -q --raw '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The panel at the screen's foot: the rows below the last full-width rule.
std::string RcPanelRows(const PtyTerminal& t) {
  std::vector<std::string> lines = t.term().ScreenLines();
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("──────────", 0) == 0) start = i;
  }
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    std::string l = lines[i];
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  }
  return out;
}

TEST(InteractiveRemoteE2E, QRLoginConnectsAndAMessageFromThePhoneStartsATurn) {
  Harness h;
  RcAnswerModel(h);
  RcBot bot({"wait", "scaned", "confirmed"});
  auto t = RcStart(h, bot);
  ASSERT_TRUE(t);
  ASSERT_TRUE(RcOpen(*t)) << TerminalText(*t);
  t->Write("\r");  // WeChat is disconnected: the login starts
  ASSERT_TRUE(ScreenShows(*t, "Waiting for scan...")) << TerminalText(*t);
  // The QR code keeps every row on 24 rows; the code on the screen is the link.
  ExpectGolden("remote_qr_80x24.txt", RcPanelRows(*t));
  EXPECT_EQ(RcDecodeScreenQR(t->term().ScreenLines(), h.home()), kRcLoginURL);
  ASSERT_TRUE(ScreenShows(*t, "Scanned, confirm on your phone...")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "WeChat channel is active")) << TerminalText(*t);
  const std::string creds = Slurp(h.home() + "/.zedod/channels/weixin/credentials.json");
  EXPECT_NE(creds.find("bot-tok"), std::string::npos) << creds;
  // Back to the list (connected now), then closed.
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "WeChat  ● connected")) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("Remote Control:") == std::string::npos;
  })) << TerminalText(*t);
  // The owner writes from the phone: a turn starts with the text.
  bot.deliver = true;
  ASSERT_TRUE(t->WaitForText("[WeChat] hello from the phone")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  bool asked = false;
  for (const RecordedRequest& r : h.gateway().Requests()) {
    asked = asked || r.body.find("hello from the phone") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  for (const RecordedRequest& r : bot.gw.Requests()) {
    if (r.path.ends_with("/getupdates")) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer bot-tok");
    }
  }
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

// How many screen rows hold `text`.
size_t RcRowsWith(const PtyTerminal& t, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : t.term().ScreenLines()) {
    n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(InteractiveRemoteE2E, TheQRCodeSurvivesResizesWithNoStaleRows) {
  Harness h;
  RcAnswerModel(h);
  RcBot bot({"wait"});
  auto t = RcStart(h, bot);
  ASSERT_TRUE(t);
  ASSERT_TRUE(RcOpen(*t)) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Waiting for scan...")) << TerminalText(*t);
  // Narrower and shorter, then wider and taller than the start, each size
  // waited for until the panel is drawn at it (its rule one short of the
  // width: a rule of the old width, cut or not, is never that long).
  for (const auto& [rows, cols] : {std::pair{20, 60}, std::pair{30, 100}}) {
    t->Resize(rows, cols);
    std::string rule;
    for (int i = 0; i < cols - 1; ++i) rule += "─";
    ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal& vt) {
      for (std::string l : vt.ScreenLines()) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        if (l == rule) return vt.ScreenText().find("Waiting for scan...") != std::string::npos;
      }
      return false;
    })) << cols
        << "\n"
        << TerminalText(*t);
  }
  // The redraw at the last size reads back to the login link; until it
  // does the screen may still be settling, so it is read again.
  std::string decoded;
  ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal& vt) {
    decoded = RcDecodeScreenQR(vt.ScreenLines(), h.home());
    return decoded == kRcLoginURL;
  })) << decoded
      << "\n"
      << TerminalText(*t);
  // One panel: one status row, one link row, and the code's rows as one run
  // (a stale copy of an earlier size would leave rows of blocks elsewhere).
  EXPECT_EQ(RcRowsWith(*t, "Waiting for scan..."), 1u) << TerminalText(*t);
  EXPECT_EQ(RcRowsWith(*t, "liteapp.example"), 1u) << TerminalText(*t);
  const std::vector<std::string> lines = t->term().ScreenLines();
  std::vector<size_t> block_rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("█") != std::string::npos || lines[i].find("▀") != std::string::npos ||
        lines[i].find("▄") != std::string::npos) {
      block_rows.push_back(i);
    }
  }
  ASSERT_FALSE(block_rows.empty()) << TerminalText(*t);
  EXPECT_EQ(block_rows.back() - block_rows.front() + 1, block_rows.size()) << TerminalText(*t);
  EXPECT_LE(RcRowsWith(*t, "WeChat Login"), 1u) << TerminalText(*t);
  t->Write("\x1b");
  t->Write("\x1b");
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveRemoteE2E, SavedCredentialsDisconnectAndAnExpiredCodeRetried) {
  Harness h;
  RcAnswerModel(h);
  RcBot bot({"expired"});
  const std::string state = h.home() + "/.zedod/channels/weixin";
  std::filesystem::create_directories(state);
  std::ofstream(state + "/credentials.json")
      << R"({"token":"saved-tok","baseUrl":")" << bot.gw.BaseUrl() << R"(/"})";
  auto t = RcStart(h, bot);
  ASSERT_TRUE(t);
  ASSERT_TRUE(RcOpen(*t)) << TerminalText(*t);
  t->Write("\r");  // saved credentials: connected without a code
  ASSERT_TRUE(ScreenShows(*t, "WeChat channel is active")) << TerminalText(*t);
  EXPECT_EQ(bot.Count("/get_bot_qrcode"), 0u);
  t->Write("\r");  // Disconnect
  ASSERT_TRUE(ScreenShows(*t, "WeChat  ● disconnected")) << TerminalText(*t);
  EXPECT_FALSE(std::filesystem::exists(state + "/credentials.json"));
  // A new login: the code expires, Enter retries with a new code.
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "QR code expired")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Enter retry  Esc back")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal&) {
    return bot.Count("/get_bot_qrcode") == 2;
  })) << TerminalText(*t);
  t->Write("\x1b");
  t->Write("\x1b");
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

// The account API with the workspace list of `workspaces` (a 500 with a
// hostile body while `fail` is set) and the model's text stream.
fakegateway::FakeGateway::Handler WsAccount(std::string workspaces, std::atomic<int>* fail) {
  return [workspaces = std::move(workspaces), fail](const RecordedRequest& r) {
    if (r.path == "/code/api/v1/users/info") {
      return Response::Json(
          R"({"code":0,"data":{"user":{"user_id":1,"name":"Ada","email":"ada@example.com"}}})");
    }
    if (r.path == "/code/api/v1/workspaces") {
      if (fail != nullptr && fail->load() > 0) {
        fail->fetch_sub(1);
        return Response::Error(500, "boom \x1b[2J\x1b]0;pwned\a\nsecond line");
      }
      return Response::Json(R"({"code":0,"data":{"workspaces":)" + workspaces + "}}");
    }
    return Response::Sse(TextStream(), 0);
  };
}

std::unique_ptr<PtyTerminal> WsStart(Harness& h, int cols = 80) {
  StoreLogin(h);
  return StartInTerminal(h, {.cols = cols, .anthropic = false});
}

// Takes the highlighted workspace with Enter and asks the model once; false
// when the picker stays or the answer never shows.
bool WsTakeAndAsk(PtyTerminal& t) {
  t.Write("\r");
  return t.WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("Select workspace:") == std::string::npos;
  }) && TypeLine(t, "hello") &&
         t.WaitForText("Hello there!");
}

// The workspace id that each model request carried.
std::vector<std::string> WsIdsAsked(Harness& h) {
  std::vector<std::string> ids;
  for (const RecordedRequest& r : h.gateway().Requests()) {
    if (r.path.find("/messages") != std::string::npos) ids.push_back(r.Header("X-Workspace-ID"));
  }
  return ids;
}

const char* const kWsThree =
    R"([{"id":3,"name":"Alpha","role":"owner"},{"id":42,"name":"Beta","role":"member"},)"
    R"({"id":9,"name":"Gamma","role":"admin"}])";

TEST(InteractiveWorkspaceE2E, ThreeWorkspacesTheChoiceReachesTheModelRequest) {
  Harness h;
  h.gateway().SetHandler(WsAccount(kWsThree, nullptr));
  auto t = WsStart(h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Select workspace:")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Gamma (admin)")) << TerminalText(*t);
  t->Write("\x1b[B");  // ↓ to Beta
  ASSERT_TRUE(ScreenShows(*t, "› Beta (member)")) << TerminalText(*t);
  ASSERT_TRUE(WsTakeAndAsk(*t)) << TerminalText(*t);
  const std::vector<std::string> ids = WsIdsAsked(h);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "42"), ids.end());
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveWorkspaceE2E, TheLastChoiceComesFirstAndEnterTakesIt) {
  Harness h;
  h.gateway().SetHandler(WsAccount(kWsThree, nullptr));
  {
    // The first start: Gamma, the last row, is chosen and remembered.
    auto t = WsStart(h);
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "Gamma (admin)")) << TerminalText(*t);
    t->Write("\x1b[B\x1b[B");
    ASSERT_TRUE(ScreenShows(*t, "› Gamma (admin)")) << TerminalText(*t);
    t->Write("\r");
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
  }
  // The next start lists Gamma first, under the cursor; Enter takes it.
  auto t = WsStart(h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Beta (member)")) << TerminalText(*t);
  const std::string screen = t->term().ScreenText();
  const size_t gamma = screen.find("› Gamma (admin)");
  ASSERT_NE(gamma, std::string::npos) << screen;
  EXPECT_LT(gamma, screen.find("Alpha (owner)")) << screen;
  EXPECT_LT(screen.find("Alpha (owner)"), screen.find("Beta (member)")) << screen;
  ASSERT_TRUE(WsTakeAndAsk(*t)) << TerminalText(*t);
  const std::vector<std::string> ids = WsIdsAsked(h);
  EXPECT_FALSE(ids.empty());
  for (const std::string& id : ids) EXPECT_EQ(id, "9");
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveWorkspaceE2E, AFailedLoadIsShownSafeAndEnterRetries) {
  Harness h;
  std::atomic<int> fail{1};
  h.gateway().SetHandler(WsAccount(R"([{"id":7,"name":"Solo"}])", &fail));
  auto t = WsStart(h, 200);  // the error is one line: room for all of it
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Failed to load workspaces:")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Press Enter to retry.")) << TerminalText(*t);
  EXPECT_EQ(t->raw_log().find("\x1b]0;pwned"), std::string::npos);  // never executed
  EXPECT_NE(TerminalText(*t).find("^[[2J"), std::string::npos) << TerminalText(*t);
  t->Write("\r");  // the retry finds one workspace: taken at once
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    const std::string s = vt.ScreenText();
    return s.find("Failed to load") == std::string::npos &&
           s.find("Loading workspaces") == std::string::npos;
  })) << TerminalText(*t);
  ASSERT_TRUE(e2e::TypeLine(*t, "hello")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveWorkspaceE2E, EscAndCtrlCEndTheProgramBeforeAnyPrompt) {
  for (const char* key : {"\x1b", "\x03"}) {
    Harness h;
    h.gateway().SetHandler(WsAccount("[]", nullptr));  // "No workspaces found"
    auto t = WsStart(h);
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "No workspaces found. Press Enter to retry.")) << TerminalText(*t);
    t->Write(key);
    const auto status = t->WaitExit();
    ASSERT_TRUE(status.has_value()) << TerminalText(*t);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    bool asked_model = false;
    for (const RecordedRequest& r : h.gateway().Requests()) {
      asked_model = asked_model || r.path.find("/messages") != std::string::npos;
    }
    EXPECT_FALSE(asked_model);
  }
}

// The account API, the team-task service (every request recorded by the
// gateway) and the model.
fakegateway::FakeGateway::Handler TeamAccount() {
  return [](const RecordedRequest& r) {
    if (r.path.starts_with("/code/api/v1/experiment/presence/teamtasks")) {
      if (r.method != "GET") return Response::Json(R"({"code":0,"data":null})");
      return Response::Json(
          R"({"code":0,"data":[)"
          R"({"id":"t1","user_name":"Ada","user_email":"ada@example.com","branch":"feat/login",)"
          R"("description":"fix the login","status":"in_progress","last_heartbeat":"2026-01-01T00:00:00Z"},)"
          R"({"id":"t2","user_name":"王小明","user_email":"w@example.com","branch":"main",)"
          R"("description":"修复登录 \u001b[2J","status":"in_progress","last_heartbeat":"2026-01-01T00:00:00Z"}]})");
    }
    return WsAccount(R"([{"id":7,"name":"Solo"}])", nullptr)(r);
  };
}

// A session in a repository with an origin remote, signed in, with the team
// service and the model behind the gateway.
std::unique_ptr<PtyTerminal> TeamStart(Harness& h) {
  const std::string git = "git -C '" + h.project() + "' ";
  const int rc = std::system(
      (git + "init -q && " + git + "remote add origin git@example.com:team/app.git").c_str());
  EXPECT_EQ(rc, 0);
  h.gateway().SetHandler(TeamAccount());
  return WsStart(h);
}

TEST(InteractiveTeamE2E, TheRepositorysTasksAndMarkAsDone) {
  Harness h;
  auto t = TeamStart(h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(e2e::TypeLine(*t, "/team-tasks"));
  ASSERT_TRUE(ScreenShows(*t, "Team (2 tasks)")) << TerminalText(*t);
  const std::string screen = TerminalText(*t);
  EXPECT_NE(screen.find("you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("王小明"), std::string::npos) << screen;
  EXPECT_NE(screen.find("^[[2J"), std::string::npos) << screen;  // shown, never acted on
  // The user's own task (the first row): its menu, then "Mark as done".
  t->Write("\x1b[B");
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Task: fix the login")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal&) {
    size_t patches = 0, lists = 0;
    for (const RecordedRequest& r : h.gateway().Requests()) {
      if (!r.path.starts_with("/code/api/v1/experiment/presence/teamtasks")) continue;
      if (r.method == "PATCH" && r.path.ends_with("/t1") &&
          r.body == R"({"workspace_id":7,"status":"completed"})") {
        ++patches;
      }
      if (r.method == "GET" && patches > 0) ++lists;  // the fetch after the patch
    }
    return patches == 1 && lists >= 1;
  })) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("Team (") == std::string::npos;
  })) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

// A typed prompt reaches the presence reader: the side model is asked about
// it beside the turn.
TEST(InteractiveTeamE2E, ATypedPromptIsReadForPresence) {
  Harness h;
  auto t = TeamStart(h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(e2e::TypeLine(*t, "fix the login form"));
  ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal&) {
    for (const RecordedRequest& r : h.gateway().Requests()) {
      if (r.body.find("Recent user inputs") != std::string::npos &&
          r.body.find("fix the login form") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Hello there!")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

}  // namespace
}  // namespace zedod::e2e
