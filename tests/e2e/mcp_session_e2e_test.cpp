// End to end: the MCP servers of an interactive session of the real zedod in
// a pseudo-terminal. A login stored in ~/.zedod/mcp-auth.json is used at
// start: one near its expiry is refreshed at the loopback authorisation
// server first (the new token saved), one still valid is sent as it is, and
// only a server whose stored token no longer serves waits for a login. The
// reference MCP server's results reach the model whole: every text part and
// resource link, the image, and the server's error flag as the result's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp_json_answer.h"
#include "terminal_run.h"
#include "testkit/mcp_everything.h"

namespace zedod::e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::PtyTerminal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SessionScreen(const PtyTerminal& t) {
  std::string out;
  for (const std::string& line : t.term().ScreenLines()) out += line + "\n";
  return out;
}

// A remote MCP server with its own token endpoint on one loopback port.
// "/token" answers a refresh of "r-1" with "fresh-2" (and "r-2"); each MCP
// path takes one bearer token: /remote "fresh-2", /valid "good-3", /stale
// "never". Without it: 401.
class TokenServer {
 public:
  TokenServer() {
    gw_.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
  }
  std::string Url(std::string_view path) const { return gw_.BaseUrl() + std::string(path); }
  int refreshes() const { return refreshes_.load(); }

 private:
  Response Answer(const RecordedRequest& r) {
    if (r.path == "/token") {
      if (r.body.find("grant_type=refresh_token") == std::string::npos ||
          r.body.find("refresh_token=r-1") == std::string::npos) {
        return Response::Error(400, R"({"error":"invalid_grant"})");
      }
      ++refreshes_;
      return Response::Json(
          R"({"access_token":"fresh-2","refresh_token":"r-2","token_type":"Bearer","expires_in":3600})");
    }
    const std::string want = r.path == "/remote"  ? "fresh-2"
                             : r.path == "/valid" ? "good-3"
                             : r.path == "/stale" ? "never"
                                                  : "";
    if (want.empty()) return Response::Error(404, "no");
    if (r.Header("Authorization") != "Bearer " + want) {
      return Response::Error(401, R"({"error":"unauthorized"})")
          .Header("WWW-Authenticate", "Bearer");
    }
    return McpJsonAnswer(r, "tokens");
  }

  fakegateway::FakeGateway gw_{fakegateway::GatewayOptions{}};
  std::atomic<int> refreshes_{0};
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(McpSessionE2E, StoredLoginsAreUsedAndRefreshedBeforeTheyExpire) {
  Harness h;
  TokenServer server;
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << nlohmann::json{{"mcpServers",
                         {{"remote", {{"type", "http"}, {"url", server.Url("/remote")}}},
                          {"valid", {{"type", "http"}, {"url", server.Url("/valid")}}},
                          {"stale", {{"type", "http"}, {"url", server.Url("/stale")}}}}}}
             .dump();
  const std::string token_file = h.home() + "/.zedod/mcp-auth.json";
  // "remote" has a minute left: refreshed at its first use. "stale" ran out
  // and has nothing to refresh with.
  std::ofstream(token_file) << nlohmann::json{
      {"remote",
       {{"server_url", server.Url("/remote")},
        {"access_token", "old-1"},
        {"refresh_token", "r-1"},
        {"expires_at", UnixNow() + 60},
        {"client_id", "cid"},
        {"token_endpoint", server.Url("/token")}}},
      {"valid",
       {{"server_url", server.Url("/valid")},
        {"access_token", "good-3"},
        {"expires_at", UnixNow() + 7200}}},
      {"stale",
       {{"server_url", server.Url("/stale")},
        {"access_token", "dead"},
        {"expires_at",
         UnixNow() - 10}}}}.dump();
  fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);

  auto t = StartInTerminal(h, {.rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << SessionScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("Manage MCP servers", 30s)) << SessionScreen(*t);
  for (const char* row : {"remote  ● connected", "valid  ● connected", "stale  ● needs_auth"}) {
    EXPECT_TRUE(ScreenShows(*t, row)) << row << "\n" << SessionScreen(*t);
  }
  EXPECT_EQ(server.refreshes(), 1);
  // The refreshed login replaced the stored one; the others stay as they were.
  const nlohmann::json stored = nlohmann::json::parse(Slurp(token_file), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << Slurp(token_file);
  EXPECT_EQ(stored["remote"].value("access_token", ""), "fresh-2");
  EXPECT_EQ(stored["remote"].value("refresh_token", ""), "r-2");
  EXPECT_GT(stored["remote"].value("expires_at", int64_t{0}), UnixNow() + 3000);
  EXPECT_EQ(stored["valid"].value("access_token", ""), "good-3");
  EXPECT_EQ(stored["stale"].value("access_token", ""), "dead");
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << SessionScreen(*t);

  // The connected servers' tools reach the model.
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_TRUE(TypeLine(*t, "hello"));
  ASSERT_TRUE(t->WaitForText("Hello there!", 60s)) << SessionScreen(*t);
  bool offered = false;
  for (const auto& r : h.gateway().Requests()) {
    offered = offered || (r.body.find("mcp__remote__lookup") != std::string::npos &&
                          r.body.find("mcp__valid__lookup") != std::string::npos);
  }
  EXPECT_TRUE(offered);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

constexpr std::string_view kAsk = "call-the-everything-tools";

// The tool_result block of `id` in a request body, as JSON; null if none.
nlohmann::json ResultOf(const std::string& body, std::string_view id) {
  const nlohmann::json req = nlohmann::json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("messages")) return nullptr;
  for (const auto& m : req["messages"]) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (b.value("type", "") == "tool_result" && b.value("tool_use_id", "") == id) return b;
    }
  }
  return nullptr;
}

// The texts of a tool_result's content, in order, and the kinds of its items.
std::string TextsOf(const nlohmann::json& result) {
  std::string out;
  for (const auto& item : result["content"]) {
    out += item.value("type", "") + ":";
    if (item.value("type", "") == "text") out += item.value("text", "");
    out += "\n";
  }
  return out;
}

TEST(McpSessionE2E, EverythingTheServerSaidReachesTheModel) {
  ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
  Harness h;
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << nlohmann::json{{"mcpServers",
                         {{"ev",
                           {{"command", "node"},
                            {"args", {testkit::EverythingScript(), "stdio"}}}}}}}
             .dump();
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find(kAsk) != std::string::npos && r.body.find("tool_result") == std::string::npos) {
      return Response::Sse(
          ToolUsesStream("ev-", {{"mcp__ev__get-resource-links", R"({"count":2})"},
                                 {"mcp__ev__get-sum", R"({"a":"not a number","b":1})"},
                                 {"mcp__ev__get-tiny-image", "{}"}}),
          0);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t =
      StartInTerminal(h, {.args = {"--dangerously-skip-permissions"}, .rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << SessionScreen(*t);
  ASSERT_TRUE(TypeLine(*t, kAsk));
  std::string body;
  ASSERT_TRUE(t->WaitFor(
      [&](const testkit::VirtualTerminal&) {
        for (const auto& r : h.gateway().Requests()) {
          if (r.body.find(kAsk) != std::string::npos && !ResultOf(r.body, "ev-2").is_null()) {
            body = r.body;
            return true;
          }
        }
        return false;
      },
      90s))
      << SessionScreen(*t);

  // Every text part and each resource link, in order; no error.
  const nlohmann::json links = ResultOf(body, "ev-0");
  EXPECT_EQ(links.value("is_error", true), false) << links.dump();
  const std::string link_texts = TextsOf(links);
  const std::size_t intro = link_texts.find("Here are 2 resource links");
  const std::size_t first = link_texts.find("\"name\":\"Blob Resource 1\"");
  const std::size_t second = link_texts.find("\"name\":\"Text Resource 2\"");
  EXPECT_NE(intro, std::string::npos) << link_texts;
  EXPECT_NE(first, std::string::npos) << link_texts;
  EXPECT_NE(second, std::string::npos) << link_texts;
  EXPECT_LT(intro, first);
  EXPECT_LT(first, second);
  EXPECT_NE(link_texts.find("resource_link"), std::string::npos) << link_texts;

  // The server's own error flag, not a success.
  const nlohmann::json sum = ResultOf(body, "ev-1");
  EXPECT_EQ(sum.value("is_error", false), true) << sum.dump();
  EXPECT_NE(TextsOf(sum).find("<tool_use_error>"), std::string::npos) << sum.dump();

  // Both texts around the image, then the image itself.
  const nlohmann::json image = ResultOf(body, "ev-2");
  EXPECT_EQ(image.value("is_error", true), false);
  // (The turn's closing reminders may follow the last result's text.)
  const std::string image_items = TextsOf(image);
  EXPECT_TRUE(image_items.starts_with(
      "text:Here's the image you requested:\nThe image above is the MCP logo."))
      << image.dump();
  EXPECT_TRUE(image_items.ends_with("\nimage:\n")) << image.dump();
  EXPECT_EQ(image["content"].size(), 2u) << image.dump();
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// Four remote servers behind one loopback port, told apart by path: each
// lists one tool "get_data" and answers a call with "answer from <path>".
fakegateway::Response LabelledMcpAnswer(const RecordedRequest& r) {
  if (r.method != "POST") return Response::Error(405, "no");
  const nlohmann::json m = nlohmann::json::parse(r.body, nullptr, false);
  if (!m.is_object() || !m.contains("id")) return Response{.status = 202};
  const std::string method = m.value("method", "");
  nlohmann::json result = nlohmann::json::object();
  if (method == "initialize") {
    result = {{"protocolVersion", m["params"].value("protocolVersion", "2025-03-26")},
              {"capabilities", {{"tools", nlohmann::json::object()}}},
              {"serverInfo", {{"name", r.path}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = {{"tools", {{{"name", "get_data"}, {"inputSchema", {{"type", "object"}}}}}}};
  } else if (method == "tools/call") {
    result = {{"content", {{{"type", "text"}, {"text", "answer from " + r.path}}}}};
  }
  return Response::Json(
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump());
}

// Names the model APIs refuse or that two servers would share: a server
// name that makes a 70-character tool name, and three that normalise alike.
// The model sees names of at most 64 characters of [A-Za-z0-9_-], all
// different, and a call by each reaches the server it stands for.
TEST(McpSessionE2E, LongAndAlikeServerNamesGetNamesThatFitAndReachTheirServer) {
  Harness h;
  fakegateway::FakeGateway servers{fakegateway::GatewayOptions{}};
  servers.SetHandler(LabelledMcpAnswer);
  const std::string long_name = "a-very-long-server-name-for-the-analytics-warehouse-east";
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << nlohmann::json{{"mcpServers",
                         {{long_name, {{"type", "http"}, {"url", servers.BaseUrl() + "/long"}}},
                          {"my server", {{"type", "http"}, {"url", servers.BaseUrl() + "/space"}}},
                          {"my_server", {{"type", "http"}, {"url", servers.BaseUrl() + "/under"}}},
                          {"my.server", {{"type", "http"}, {"url", servers.BaseUrl() + "/dot"}}}}}}
             .dump();
  constexpr std::string_view kCallAll = "call-every-get-data";
  std::mutex mu;
  std::vector<std::string> offered;  // the mcp tools of the first request
  h.gateway().SetHandler([&](const RecordedRequest& r) {
    if (r.body.find(kCallAll) == std::string::npos ||
        r.body.find("tool_result") != std::string::npos) {
      return Response::Sse(TextStream(), 0);
    }
    const nlohmann::json req = nlohmann::json::parse(r.body, nullptr, false);
    std::vector<ToolUse> calls;
    std::lock_guard lock(mu);
    for (const auto& t : req.value("tools", nlohmann::json::array())) {
      const std::string name = t.value("name", "");
      if (!name.starts_with("mcp__")) continue;
      offered.push_back(name);
      calls.push_back({name, "{}"});
    }
    return Response::Sse(ToolUsesStream("nm-", calls), 0);
  });
  auto t =
      StartInTerminal(h, {.args = {"--dangerously-skip-permissions"}, .rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << SessionScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("Manage MCP servers", 30s)) << SessionScreen(*t);
  ASSERT_TRUE(t->WaitFor(
      [](const testkit::VirtualTerminal& v) {
        int connected = 0;
        for (const std::string& line : v.ScreenLines()) {
          connected += line.find("● connected") != std::string::npos ? 1 : 0;
        }
        return connected == 4;
      },
      30s))
      << SessionScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << SessionScreen(*t);
  ASSERT_TRUE(TypeLine(*t, std::string(kCallAll)));
  std::string body;
  ASSERT_TRUE(t->WaitFor(
      [&](const testkit::VirtualTerminal&) {
        for (const auto& r : h.gateway().Requests()) {
          if (r.body.find(kCallAll) != std::string::npos && !ResultOf(r.body, "nm-3").is_null()) {
            body = r.body;
            return true;
          }
        }
        return false;
      },
      90s))
      << SessionScreen(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);

  std::lock_guard lock(mu);
  ASSERT_EQ(offered.size(), 4u);
  std::set<std::string> distinct(offered.begin(), offered.end());
  EXPECT_EQ(distinct.size(), 4u);
  std::map<std::string, std::string> answered;  // name the model called -> server path
  for (size_t i = 0; i < offered.size(); ++i) {
    const std::string& name = offered[i];
    EXPECT_LE(name.size(), 64u) << name;
    EXPECT_EQ(name.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos)
        << name;
    const std::string texts = TextsOf(ResultOf(body, "nm-" + std::to_string(i)));
    const size_t from = texts.find("answer from /");
    ASSERT_NE(from, std::string::npos) << name << ": " << texts;
    answered[name] = texts.substr(from + 12, texts.find('\n', from) - from - 12);
  }
  std::set<std::string> paths;
  for (const auto& [name, path] : answered) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"/long", "/space", "/under", "/dot"}));
  // The one name that needed no change is the one kept; the long one keeps
  // as much of its front as fits.
  EXPECT_EQ(answered["mcp__my_server__get_data"], "/under");
  for (const auto& [name, path] : answered) {
    if (name.starts_with("mcp__a-very-long-server")) EXPECT_EQ(path, "/long") << name;
  }
}

}  // namespace
}  // namespace zedod::e2e
