// The MCP servers panel and the sandbox panel of the real zedod in a
// pseudo-terminal. /mcp over a stdio server with three tools, a server that
// exits at once, a loopback HTTP server that answers 401 until its loopback
// authorisation server signs the browser in, and a disabled one: the status
// dots, a server's tools, Authenticate through a browser stand-in that
// follows the authorisation address to the callback (its tools then reach
// the model), Esc cancelling a login, Disable and Enable writing the user's
// settings; an SSE server with a stored token that still asks the browser,
// whose login Esc cancels before the next one connects over the event
// stream; two hundred servers. /sandbox: a mode chosen in the panel lands
// in the local settings file (other keys kept) and the next Bash call runs
// under it; an excluded command then runs outside the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "mcp_json_answer.h"
#include "stdio_mcp_server.h"
#include "terminal_run.h"
#include "testkit/loopback.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMsDown = "\x1b[B";
constexpr std::string_view kMsUp = "\x1b[A";

std::string MsScreen(const PtyTerminal& t) {
  std::string out;
  for (const std::string& line : t.term().ScreenLines()) out += line + "\n";
  return out;
}

// Waits for `cond` while the terminal keeps reading the program's output.
bool MsUntil(PtyTerminal& t, const std::function<bool()>& cond,
             std::chrono::milliseconds limit = 60s) {
  return t.WaitFor([&](const testkit::VirtualTerminal&) { return cond(); }, limit);
}

// Waits for `done`; a permission question met on the way is answered with
// its first choice.
bool MsUntilAnswering(PtyTerminal& t, const std::string& done) {
  bool asked = false;
  if (!MsUntil(t, [&] {
        const std::string s = MsScreen(t);
        // The answers take keys once highlighted.
        asked = s.find("› Allow") != std::string::npos;
        return asked || s.find(done) != std::string::npos;
      })) {
    return false;
  }
  if (asked) t.Write("\r");
  return t.WaitForText(done, 60s);
}

// The row of the panel's list that carries the highlight marker.
std::string MsMarkedRow(const PtyTerminal& t) {
  for (const std::string& l : t.term().ScreenLines()) {
    if (l.find("›") != std::string::npos) return l;
  }
  return "";
}

// Moves the list's highlight onto the row naming `name` (followed by two
// spaces and the dot), one key at a time, each after the screen followed.
bool MsSelect(PtyTerminal& t, const std::string& name) {
  const std::string want = " " + name + "  ●";
  std::vector<std::string> rows;
  for (const std::string& l : t.term().ScreenLines()) {
    if (l.find("  ● ") != std::string::npos) rows.push_back(l);
  }
  int at = -1, marked = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(want) != std::string::npos) at = static_cast<int>(i);
    if (rows[i].find("›") != std::string::npos) marked = static_cast<int>(i);
  }
  if (at < 0 || marked < 0) return false;
  for (; marked != at; marked += marked < at ? 1 : -1) {
    const std::string before = MsMarkedRow(t);
    t.Write(marked < at ? kMsDown : kMsUp);
    if (!t.WaitFor([&](const testkit::VirtualTerminal&) { return MsMarkedRow(t) != before; }, 30s)) {
      return false;
    }
  }
  return MsMarkedRow(t).find(want) != std::string::npos;
}

// Opens the detail view of `name`. The manager may reorder its servers
// while they reconnect, so a detail of another server is closed and the
// server looked for again.
bool MsOpen(PtyTerminal& t, const std::string& name) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!MsSelect(t, name)) continue;
    t.Write("\r");
    std::string header;
    if (!MsUntil(t, [&] {
          for (const std::string& l : t.term().ScreenLines()) {
            if (l.find(" MCP Server") != std::string::npos) {
              header = l;
              return true;
            }
          }
          return false;
        }, 30s)) {
      return false;
    }
    if (header.starts_with(name + " MCP Server")) return true;
    t.Write("\x1b");
    if (!t.WaitForText("Enter details  Esc close")) return false;
  }
  return false;
}

std::string MsRead(const std::string& path) { return Slurp(path); }

// A stdio MCP server with the tools alpha, beta and gamma.
std::string WriteStdioServer(const Harness& h) {
  return WriteStdioMcpServer(fs::path(h.home()).parent_path() / "three-tools.js", "three",
                             "['alpha', 'beta', 'gamma'].map((n) => ({name: n, description: "
                             "'the ' + n + ' tool', inputSchema: {type: 'object'}}))");
}

// The remote MCP server and its authorisation server on one loopback port:
// 401 without the token it issues; the metadata, registration, an authorize
// step that sends the browser back to the callback with a code, the token
// exchange, and MCP over JSON answers once the token is shown.
class MsRemoteServer {
 public:
  MsRemoteServer() {
    gw_.SetHandler([this](const fakegateway::RecordedRequest& r) { return Answer(r); });
  }
  std::string Url() const { return gw_.BaseUrl() + "/mcp"; }

 private:
  Response Answer(const fakegateway::RecordedRequest& r) {
    const std::string base = gw_.BaseUrl();
    if (r.path.starts_with("/.well-known/oauth-authorization-server")) {
      return Response::Json(R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base +
                            R"(/authorize","token_endpoint":")" + base +
                            R"(/token","registration_endpoint":")" + base +
                            R"(/register","code_challenge_methods_supported":["S256"]})");
    }
    if (r.path.starts_with("/.well-known/")) return Response::Error(404, "no");
    if (r.path == "/register") return Response::Json(R"({"client_id":"cid-e2e"})", 201);
    if (r.path == "/authorize") {
      const auto q = [&](const std::string& key) {
        return std::regex_replace(r.target, std::regex(".*[?&]" + key + "=([^&]*).*"), "$1",
                                  std::regex_constants::format_first_only);
      };
      std::string redirect = q("redirect_uri");
      redirect = std::regex_replace(redirect, std::regex("%3A"), ":");
      redirect = std::regex_replace(redirect, std::regex("%2F"), "/");
      return Response{.status = 302}.Header("Location",
                                            redirect + "?code=c0de&state=" + q("state"));
    }
    if (r.path == "/token") {
      return Response::Json(
          R"({"access_token":"mcp-token","token_type":"Bearer","expires_in":3600})");
    }
    if (r.path != "/mcp") return Response::Error(404, "no");
    if (r.Header("Authorization") != "Bearer mcp-token") {
      return Response::Error(401, R"({"error":"unauthorized"})")
          .Header("WWW-Authenticate", "Bearer");
    }
    return McpJsonAnswer(r, "remote");
  }

  fakegateway::FakeGateway gw_{fakegateway::GatewayOptions{}};
};

// An xdg-open first on the search path: it writes each address it is given
// as a line of the file "asked" beside it, then follows the address to the
// callback unless the file "hold" exists there (a user who never finishes
// the login).
std::string MsBrowserBin(const Harness& h) {
  const std::string bin = fs::path(h.home()).parent_path() / "browser-bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + bin + "/asked\"\n"
         "[ -e \"" + bin + "/hold\" ] && exit 0\n"
         "exec curl -s -L -o /dev/null --max-time 30 \"$1\"\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  return bin;
}

// zedod at 30x100 with the browser of MsBrowserBin first on the search path.
std::unique_ptr<PtyTerminal> MsStartWithBrowser(Harness& h, const std::string& bin) {
  const char* path = std::getenv("PATH");
  return StartInTerminal(
      h, {.rows = 30, .cols = 100, .env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}}});
}

TEST(InteractiveMcpPanelE2E, ListsAuthenticatesCancelsAndToggles) {
  Harness h;
  MsRemoteServer remote;
  const std::string bin = MsBrowserBin(h);
  fs::create_directories(h.home() + "/.zedod");
  const std::string user = h.home() + "/.zedod/settings.json";
  std::ofstream(user) << R"({"disabledMcpServers":["off"],"mcpServers":{)"
                      << R"("tools3":{"command":"node","args":[")" << WriteStdioServer(h)
                      << R"("]},"crash":{"command":"sh","args":["-c","exit 3"]},)"
                      << R"("remote":{"type":"http","url":")" << remote.Url()
                      << R"(","oauth":{"callbackPort":)" << testkit::FreeLoopbackPort() << "}},"
                      << R"("off":{"command":"node","args":["-e","0"]}}})";
  auto t = MsStartWithBrowser(h, bin);
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("Manage MCP servers", 30s)) << MsScreen(*t);
  for (const char* row : {"tools3  ● connected", "crash  ● failed", "remote  ● needs_auth",
                          "off  ● disabled"}) {
    ASSERT_TRUE(ScreenShows(*t, row)) << row << "\n" << MsScreen(*t);
  }

  // A server's tools.
  ASSERT_TRUE(MsOpen(*t, "tools3")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("Tools (3): alpha, beta, gamma")) << MsScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Enter details  Esc close")) << MsScreen(*t);

  // Esc while the browser is away: the list at once, the cancelled login's
  // error later as the result line.
  std::ofstream(bin + "/hold") << "";
  ASSERT_TRUE(MsOpen(*t, "remote")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("1. Authenticate")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Connecting... (check browser for authorization)")) << MsScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Enter details  Esc close")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("(OAuth failed")) << MsScreen(*t);

  // The login completes: connected, and its tool reaches the model.
  fs::remove(bin + "/hold");
  ASSERT_TRUE(MsOpen(*t, "remote")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("1. Authenticate")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("(remote connected)", 60s)) << MsScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "remote  ● connected")) << MsScreen(*t);

  // Disable a failed server, enable the disabled one: the user's list.
  ASSERT_TRUE(MsOpen(*t, "crash")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("2. Disable")) << MsScreen(*t);
  t->Write(kMsDown);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("(crash disabled)")) << MsScreen(*t);
  ASSERT_TRUE(MsOpen(*t, "off")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("1. Enable")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("(off enabled)")) << MsScreen(*t);
  const nlohmann::json settings = nlohmann::json::parse(MsRead(user));
  EXPECT_EQ(settings["disabledMcpServers"], nlohmann::json({"crash"})) << settings.dump();

  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_TRUE(TypeLine(*t, "hello"));
  ASSERT_TRUE(MsUntil(*t, [&] { return !h.gateway().Requests().empty(); })) << MsScreen(*t);
  const std::string body = h.gateway().Requests().back().body;
  EXPECT_NE(body.find("mcp__remote__lookup"), std::string::npos);
  EXPECT_NE(body.find("mcp__tools3__alpha"), std::string::npos);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// A remote MCP server over the SSE transport, run by node on `port` and
// stopped with the test: it is its own authorisation server (metadata,
// registration, an authorize step that sends the browser back to the
// callback with a code, the token exchange) and answers 401 without the
// token it issues; with it, GET /sse opens the stream, whose first
// "endpoint" event names where messages are POSTed, and each request is
// answered on the stream as a "message" event.
class MsSseServer {
 public:
  MsSseServer(const Harness& h, int port) : port_(port) {
    const std::string script = fs::path(h.home()).parent_path() / "sse-server.js";
    std::ofstream(script) << R"JS(
const http = require('http');
const port = Number(process.argv[2]);
const base = 'http://127.0.0.1:' + port;
const streams = new Map();
let next = 0;
const json = (res, code, obj) => {
  res.writeHead(code, {'Content-Type': 'application/json'});
  res.end(JSON.stringify(obj));
};
http.createServer((req, res) => {
  const url = new URL(req.url, base);
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const p = url.pathname;
    if (p.startsWith('/.well-known/oauth-authorization-server')) {
      return json(res, 200, {issuer: base, authorization_endpoint: base + '/authorize',
        token_endpoint: base + '/token', registration_endpoint: base + '/register',
        code_challenge_methods_supported: ['S256']});
    }
    if (p === '/register') return json(res, 201, {client_id: 'cid-sse'});
    if (p === '/authorize') {
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', 'c0de');
      back.searchParams.set('state', url.searchParams.get('state'));
      res.writeHead(302, {Location: back.toString()});
      return res.end();
    }
    if (p === '/token') {
      return json(res, 200, {access_token: 'sse-token', token_type: 'Bearer', expires_in: 3600});
    }
    if (p !== '/sse' && p !== '/messages') { res.writeHead(404); return res.end(); }
    if (req.headers.authorization !== 'Bearer sse-token') {
      res.writeHead(401, {'WWW-Authenticate': 'Bearer'});
      return res.end();
    }
    if (p === '/sse') {
      const id = String(++next);
      streams.set(id, res);
      res.on('close', () => streams.delete(id));
      res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache'});
      res.write('event: endpoint\ndata: /messages?session=' + id + '\n\n');
      return;
    }
    const stream = streams.get(url.searchParams.get('session'));
    if (!stream || req.method !== 'POST') { res.writeHead(404); return res.end(); }
    res.writeHead(202);
    res.end();
    let m; try { m = JSON.parse(body); } catch (e) { return; }
    if (m.id === undefined) return;
    let result = {};
    if (m.method === 'initialize') {
      result = {protocolVersion: (m.params && m.params.protocolVersion) || '2024-11-05',
                capabilities: {tools: {}}, serverInfo: {name: 'sse', version: '1'}};
    } else if (m.method === 'tools/list') {
      result = {tools: [{name: 'lookup', description: 'looks up', inputSchema: {type: 'object'}}]};
    }
    stream.write('event: message\ndata: ' + JSON.stringify({jsonrpc: '2.0', id: m.id, result}) +
                 '\n\n');
  });
}).listen(port, '127.0.0.1');
)JS";
    const std::string port_text = std::to_string(port);
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(port_text.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~MsSseServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  MsSseServer(const MsSseServer&) = delete;
  MsSseServer& operator=(const MsSseServer&) = delete;

  // Waits until the server accepts connections.
  bool Ready() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (testkit::AcceptsOnLoopback(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// An SSE server with a token already stored: Authenticate asks the browser
// all the same; Esc while the browser is away cancels that login, and the
// next login, through the browser to the end, connects over the stream.
TEST(InteractiveMcpPanelE2E, SseServerAsksTheBrowserAndEscCancels) {
  Harness h;
  const std::string bin = MsBrowserBin(h);
  const int port = testkit::FreeLoopbackPort();
  MsSseServer server(h, port);
  ASSERT_TRUE(server.Ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"mcpServers":{"sse":{"type":"sse","url":")" << base
      << R"(/sse","oauth":{"callbackPort":)" << testkit::FreeLoopbackPort() << "}}}}";
  const std::string tokens = h.home() + "/.zedod/mcp-auth.json";
  std::ofstream(tokens) << R"({"sse":{"server_url":")" << base
                        << R"(/sse","access_token":"stored-token"}})";
  std::ofstream(bin + "/hold") << "";
  auto t = MsStartWithBrowser(h, bin);
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("sse  ● needs_auth", 30s)) << MsScreen(*t);

  // The stored token does not spare the browser; Esc while it is away.
  ASSERT_TRUE(MsOpen(*t, "sse")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("1. Authenticate")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Connecting... (check browser for authorization)")) << MsScreen(*t);
  ASSERT_TRUE(MsUntil(*t, [&] {
    return MsRead(bin + "/asked").starts_with(base + "/authorize?");
  })) << MsRead(bin + "/asked");
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Enter details  Esc close")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("(OAuth failed")) << MsScreen(*t);
  EXPECT_TRUE(ScreenShows(*t, "context canceled")) << MsScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "sse  ● needs_auth")) << MsScreen(*t);

  // The next login runs to the end and connects over the event stream.
  fs::remove(bin + "/hold");
  ASSERT_TRUE(MsOpen(*t, "sse")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("1. Authenticate")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("(sse connected)", 60s)) << MsScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "sse  ● connected")) << MsScreen(*t);
  EXPECT_EQ(CountOf(MsRead(bin + "/asked"), base + "/authorize?"), 2u) << MsRead(bin + "/asked");
  EXPECT_NE(MsRead(tokens).find("sse-token"), std::string::npos) << MsRead(tokens);
  ASSERT_TRUE(MsOpen(*t, "sse")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("Tools (1): lookup")) << MsScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Enter details  Esc close")) << MsScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveMcpPanelE2E, TwoHundredServers) {
  Harness h;
  fs::create_directories(h.home() + "/.zedod");
  nlohmann::json servers = nlohmann::json::object();
  nlohmann::json disabled = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "srv%03d", i);
    servers[name] = {{"command", "node"}, {"args", {"-e", "0"}}};
    disabled.push_back(name);
  }
  std::ofstream(h.home() + "/.zedod/settings.json")
      << nlohmann::json{{"mcpServers", servers}, {"disabledMcpServers", disabled}}.dump();
  auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("› srv000  ● disabled", 30s)) << MsScreen(*t);
  for (int i = 0; i < 150; ++i) t->Write(kMsDown);
  ASSERT_TRUE(t->WaitForText("› srv150  ● disabled", 30s)) << MsScreen(*t);
  EXPECT_TRUE(ScreenShows(*t, "Enter details  Esc close")) << MsScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

bool MsBwrapWorks() { return std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0; }

// A mode chosen in the panel is written with the file's other keys and the
// next Bash call runs under it; an excluded command then runs outside.
TEST(InteractiveSandboxPanelE2E, ChosenModeConfinesTheNextBashCall) {
  if (!MsBwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  Harness h;
  const std::string local = h.project() + "/.zedod/settings.local.json";
  fs::create_directories(h.project() + "/.zedod");
  std::ofstream(local) << R"({"model":"keep","zzFuture":{"x":[1]},"sandbox":{"allowPty":true}})";
  const std::string outside = fs::path(h.project()).parent_path() / "outside.txt";
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default"}})";
  auto t = StartInTerminal(h, {.rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  // allowPty loosens the sandbox: the folder's trust is asked first.
  ASSERT_TRUE(t->WaitForText("Trust this folder? [y/N]")) << MsScreen(*t);
  t->Write("y\r");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/sandbox"));
  ASSERT_TRUE(t->WaitForText("› Mode          No Sandbox")) << MsScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "Dependencies  all checks passed")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("› Sandbox Bash tool, with auto-allow")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Sandbox mode updated.")) << MsScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "Mode          Sandbox Bash tool, with auto-allow")) << MsScreen(*t);
  EXPECT_EQ(MsRead(local),
            "{\n  \"model\": \"keep\",\n  \"sandbox\": {\n    \"allowPty\": true,\n"
            "    \"autoAllowBashIfSandboxed\": true,\n    \"enabled\": true\n  },\n"
            "  \"zzFuture\": {\n    \"x\": [\n      1\n    ]\n  }\n}\n");
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Sandbox panel dismissed")) << MsScreen(*t);

  // Confined: the write outside the project fails (where the sandbox cannot
  // isolate the network here, the call is asked about first: allowed).
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("sb1", {{"Bash", "{\"command\": \"echo out > " + outside + "\"}"}}), 0));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"First done"}), 0));
  ASSERT_TRUE(TypeLine(*t, "write it"));
  ASSERT_TRUE(MsUntilAnswering(*t, "First done")) << MsScreen(*t);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_NE(h.gateway().Requests().back().body.find("Read-only file system"), std::string::npos);

  // Excluded in the panel's editor: the same kind of write runs outside
  // the sandbox.
  ASSERT_TRUE(WaitIdle(*t)) << MsScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/sandbox"));
  ASSERT_TRUE(t->WaitForText("› Mode")) << MsScreen(*t);
  t->Write(kMsDown);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Excluded commands (0)")) << MsScreen(*t);
  t->Write(kMsDown);
  t->Write(kMsDown);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("No excluded commands configured.")) << MsScreen(*t);
  t->Write("touch");
  ASSERT_TRUE(t->WaitForText("> touch")) << MsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Added \"touch\" to excluded commands.")) << MsScreen(*t);
  ASSERT_TRUE(t->WaitForText("    touch")) << MsScreen(*t);
  for (int i = 0; i < 4; ++i) t->Write("\x1b");  // input, list, Overrides, menu
  ASSERT_TRUE(MsUntil(*t, [&] {
    std::string all;
    for (const std::string& line : t->term().AllLines()) all += line + "\n";
    return CountOf(all, "Sandbox panel dismissed") >= 2;
  })) << MsScreen(*t);
  EXPECT_NE(MsRead(local).find("\"excludedCommands\": [\n      \"touch\"\n    ]"),
            std::string::npos)
      << MsRead(local);
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("sb2", {{"Bash", "{\"command\": \"touch " + outside + "\"}"}}), 0));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Second done"}), 0));
  ASSERT_TRUE(TypeLine(*t, "touch it"));
  ASSERT_TRUE(MsUntilAnswering(*t, "Second done")) << MsScreen(*t);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// The panel as the screen shows it: from the frame's rule (the last row
// of "─") to the end, trailing blanks dropped.
std::string MsPanelRegion(const PtyTerminal& t) {
  const std::vector<std::string> lines = t.term().ScreenLines();
  size_t from = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("─")) from = i;
  }
  std::string out;
  size_t last = lines.size();
  while (last > from && lines[last - 1].find_first_not_of(' ') == std::string::npos) --last;
  for (size_t i = from; i < last; ++i) {
    std::string l = lines[i];
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  }
  return out;
}

// Waits until the panel region satisfies `ok` and has not changed for a
// while (a frame can reach the terminal in pieces).
bool MsRegionSettles(PtyTerminal& t, const std::function<bool(const std::string&)>& ok) {
  std::string last;
  auto since = std::chrono::steady_clock::now();
  return t.WaitFor([&](const testkit::VirtualTerminal&) {
    const std::string now = MsPanelRegion(t);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
      return false;
    }
    return ok(now) && std::chrono::steady_clock::now() - since >= 200ms;
  }, 30s);
}

// The panel's header row: the row under the frame's rule.
std::string MsHeaderRow(const std::string& region) {
  const size_t nl = region.find('\n');
  if (nl == std::string::npos || nl + 1 >= region.size()) return "";
  return region.substr(nl + 1, region.find('\n', nl + 1) - nl - 1);
}

bool MsPanelSettles(PtyTerminal& t, const std::string& header) {
  return MsRegionSettles(t, [&](const std::string& r) { return MsHeaderRow(r) == header; });
}

// Every section at 80x24 and 30x12, English and Chinese, against goldens
// (no settings at all, bwrap on the search path).
TEST(InteractiveSandboxPanelE2E, SectionsAtTwoSizesInTwoLanguages) {
  const struct {
    const char* lang;
    std::vector<std::string> headers;  // menu, Mode, Overrides, Config, Dependencies
  } langs[] = {
      {"en", {"Sandbox:", "Mode:", "Overrides:", "Config:", "Dependencies:"}},
      {"zh", {}},
  };
  const char* names[] = {"menu", "mode", "overrides", "config", "deps"};
  for (const auto& l : langs) {
    for (auto [rows, cols] : {std::pair{24, 80}, std::pair{12, 30}}) {
      Harness h;
      if (std::string(l.lang) == "zh") {
        fs::create_directories(h.home() + "/.zedod");
        std::ofstream(h.home() + "/.zedod/language") << "zh\n";
      }
      auto t = StartInTerminal(h, {.rows = rows, .cols = cols});
      ASSERT_TRUE(t);
      ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
      ASSERT_TRUE(TypeLine(*t, "/sandbox"));
      std::string menu_header;
      for (int section = 0; section < 5; ++section) {
        if (section > 0) {
          for (int i = 1; i < section; ++i) t->Write(kMsDown);
          t->Write("\r");
        }
        // The header row, in either language: a section's differs from the
        // menu's.
        std::string header;
        ASSERT_TRUE(MsRegionSettles(*t, [&](const std::string& r) {
          header = MsHeaderRow(r);
          if (!header.ends_with(":")) return false;
          if (!l.headers.empty() && header != "  " + l.headers[static_cast<size_t>(section)]) {
            return false;
          }
          return section == 0 ? true : header != menu_header;
        })) << MsScreen(*t);
        if (!l.headers.empty()) {
          EXPECT_EQ(header, "  " + l.headers[static_cast<size_t>(section)]);
        }
        if (section == 0) menu_header = header;
        ExpectGolden(std::string("sandbox_") + names[section] + "_" + l.lang + "_" +
                         std::to_string(cols) + "x" + std::to_string(rows) + ".screen",
                     MsPanelRegion(*t));
        t->Write("\x1b");  // back to the menu (from the menu: closed)
        if (section > 0) {
          ASSERT_TRUE(MsPanelSettles(*t, menu_header)) << MsScreen(*t);
          for (int i = 0; i < 3; ++i) t->Write(kMsUp);  // back on row 0
        } else {
          ASSERT_TRUE(MsRegionSettles(*t, [&](const std::string& r) {
            return MsHeaderRow(r) != menu_header;
          })) << MsScreen(*t);
          ASSERT_TRUE(TypeLine(*t, "/sandbox"));
        }
      }
      t->Write("\x1b");
      ASSERT_TRUE(MsRegionSettles(*t, [&](const std::string& r) {
        return MsHeaderRow(r) != menu_header;
      })) << MsScreen(*t);
      // Narrower, the exit hint does not fit in the status bar, and the
      // quitting helper reads the English one.
      if (cols == 80 && l.headers.size() > 0) {
        EXPECT_EQ(QuitWithCtrlC(*t), 0);
      }
    }
  }
}

// A resize to the other size and back in each section: the section is
// drawn again at each size and its keys still act.
TEST(InteractiveSandboxPanelE2E, ResizeInEachSection) {
  Harness h;
  auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/sandbox"));
  const std::string menu = "Enter open  Esc close";
  const struct {
    int downs;
    std::string shows;
  } sections[] = {{0, "Sandbox Bash tool, with auto-allow"},
                  {1, "overrides have no effect"},
                  {2, "Excluded Commands"},
                  {3, "linux/amd64"}};
  ASSERT_TRUE(t->WaitForText(menu)) << MsScreen(*t);
  for (const auto& sec : sections) {
    for (int i = 0; i < sec.downs; ++i) t->Write(kMsDown);
    t->Write("\r");
    ASSERT_TRUE(t->WaitForText(sec.shows)) << sec.shows << "\n" << MsScreen(*t);
    for (auto [rows, cols] : {std::pair{12, 30}, std::pair{24, 80}}) {
      t->Resize(rows, cols);
      ASSERT_TRUE(MsRegionSettles(*t, [&](const std::string& r) {
        return r.find("Esc") != std::string::npos && r.find(menu) == std::string::npos;
      })) << rows << "x" << cols << "\n" << MsScreen(*t);
    }
    t->Write("\x1b");
    ASSERT_TRUE(MsRegionSettles(*t, [&](const std::string& r) {
      return r.find(menu) != std::string::npos;
    })) << MsScreen(*t);
    for (int i = 0; i < 3; ++i) t->Write(kMsUp);
  }
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Sandbox panel dismissed")) << MsScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << MsScreen(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
