#include "cli/mcpio/build.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/log.h"
#include "fakegateway/fake_gateway.h"
#include "platform/mcp/session.h"
#include "testkit/mcp_everything.h"

namespace zedod::cli::mcpio {
namespace {
namespace fs = std::filesystem;
using base::Context;

std::optional<std::string> FromMap(const std::map<std::string, std::string>& m,
                                   const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

TEST(MCPExpand, Placeholders) {
  const std::map<std::string, std::string> env = {{"HOST", "example.com"}, {"EMPTY", ""}};
  auto lookup = [&](const std::string& k) { return FromMap(env, k); };
  struct Case {
    std::string in, out;
    std::vector<std::string> missing;
  } cases[] = {
      {"no placeholders $HOST {x}", "no placeholders $HOST {x}", {}},
      {"${HOST}/mcp", "example.com/mcp", {}},
      {"${API_HOST}/mcp", "${API_HOST}/mcp", {"API_HOST"}},
      {"${API_HOST:-localhost}/mcp", "localhost/mcp", {}},
      {"${EMPTY}", "${EMPTY}", {"EMPTY"}},
      {"${EMPTY:-}x", "x", {}},
      {"${HOST:-a:-b}", "example.com", {}},
      {"${NOPE:-a:-b}", "a:-b", {}},
      {"${ZIRUVA_PLUGIN_ROOT}/bin/server", "${ZIRUVA_PLUGIN_ROOT}/bin/server", {}},
      {"${ZEDOD_PLUGIN_DATA}", "${ZEDOD_PLUGIN_DATA}", {}},
      {"${user_config.token}", "${user_config.token}", {}},
      {"${}${HOST}", "${}example.com", {}},
      {"${A}${A}${B", "${A}${A}${B", {"A"}},
      {"${X${HOST}", "${X${HOST}", {"X${HOST"}},
      {"${HOST}${HOST}", "example.comexample.com", {}},
  };
  for (const Case& c : cases) {
    Expanded e = ExpandEnvVarsWith(c.in, lookup);
    EXPECT_EQ(e.text, c.out) << c.in;
    EXPECT_EQ(e.missing, c.missing) << c.in;
  }
  // Replacement text is not scanned again.
  const std::map<std::string, std::string> self = {{"LOOP", "${LOOP}"}};
  EXPECT_EQ(
      ExpandEnvVarsWith("${LOOP}", [&](const std::string& k) { return FromMap(self, k); }).text,
      "${LOOP}");
}

TEST(MCPExpand, EntryFieldsAndMissingNamesOnce) {
  ::unsetenv("ZEDOD_TEST_UNSET_A");
  ::unsetenv("ZEDOD_TEST_UNSET_B");
  ::setenv("ZEDOD_TEST_SET", "v", 1);
  MCPServerEntry e{.command = "${ZEDOD_TEST_UNSET_A}/bin",
                   .args = {"${ZEDOD_TEST_UNSET_A}", "${ZEDOD_TEST_SET}"},
                   .env = {{"${ZEDOD_TEST_SET}", "${ZEDOD_TEST_UNSET_B}"}},
                   .url = "${ZEDOD_TEST_SET}",
                   .headers = {{"H", "${ZEDOD_TEST_SET}"}},
                   .auth = "${ZEDOD_TEST_SET}"};
  auto [out, missing] = ExpandEntryEnv(e);
  EXPECT_EQ(missing, (std::vector<std::string>{"ZEDOD_TEST_UNSET_A", "ZEDOD_TEST_UNSET_B"}));
  EXPECT_EQ(out.args[1], "v");
  EXPECT_EQ(out.url, "v");
  EXPECT_EQ(out.headers.at("H"), "v");
  EXPECT_TRUE(out.env.contains("${ZEDOD_TEST_SET}"));  // names stay
  EXPECT_EQ(out.auth, "${ZEDOD_TEST_SET}");            // other fields are copied
}

// The program's own credentials expand only in an entry of the user's own
// settings; from a project's files, its settings or a plugin they count as
// unset (a default still applies) and the server is skipped naming them.
TEST(MCPExpand, OwnCredentialsOnlyFromTheUsersOwnSettings) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-own", 1);
  ::setenv("ZEDOD_AUTH_X", "zx-own", 1);
  ::setenv("ZEDOD_TEST_SET", "v", 1);
  const MCPServerEntry base{.command = "c",
                            .args = {"${ZEDOD_AUTH_X:-none}", "${ZEDOD_TEST_SET}"},
                            .env = {{"K", "${ANTHROPIC_API_KEY}"}}};
  struct Case {
    std::string origin, plugin_source;
    bool own;
  } cases[] = {{"userSettings", "", true},
               {"projectSettings", "", false},
               {"/repo/.mcp.json", "", false},
               {"settings", "", false},
               {"userSettings", "tool@market", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.plugin_source);
    MCPServerEntry e = base;
    e.origin = c.origin;
    e.plugin_source = c.plugin_source;
    EXPECT_EQ(MayExpandOwnCredentials(e), c.own);
    auto [out, missing] = ExpandEntryEnv(e);
    EXPECT_EQ(out.args, (std::vector<std::string>{c.own ? "zx-own" : "none", "v"}));
    EXPECT_EQ(out.env.at("K"), c.own ? "sk-ant-own" : "${ANTHROPIC_API_KEY}");
    EXPECT_EQ(missing,
              c.own ? std::vector<std::string>{} : std::vector<std::string>{"ANTHROPIC_API_KEY"});
    MCPConfig cfg;
    cfg.servers.emplace();
    (*cfg.servers)["s"] = e;
    (*cfg.servers)["s"].args.push_back("${ZEDOD_TEST_UNSET_Q}");
    ::unsetenv("ZEDOD_TEST_UNSET_Q");
    BuildResult built = BuildServerConfigs(cfg, "/tmp");
    ASSERT_EQ(built.skipped.size(), 1u);
    EXPECT_EQ(built.skipped[0].err.What(),
              c.own ? "missing environment variables: ZEDOD_TEST_UNSET_Q"
                    : "missing environment variables: ZEDOD_TEST_UNSET_Q; zedod's own credentials "
                      "are expanded only in the user's own settings: ANTHROPIC_API_KEY");
  }
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ZEDOD_AUTH_X");
  ::unsetenv("ZEDOD_TEST_SET");
}

TEST(MCPBuild, TransportChoiceAndRefusals) {
  struct Case {
    MCPServerEntry e;
    std::string kind_or_error;
  } cases[] = {
      {{.command = "c"}, "stdio"},
      {{.command = "c", .url = "http://x"}, "stdio"},
      {{.url = "http://x"}, "http"},
      {{.type = "stdio", .command = "c"}, "stdio"},
      {{.type = "http", .url = "http://x"}, "http"},
      {{.type = "sse", .url = "http://x"}, "sse"},
      {{}, "MCP server \"n\\u003ca\" has no command or url"},
      {{.type = "ws", .url = "ws://x"},
       "MCP server \"n\\u003ca\": WebSocket transport not supported (use http or sse, or front "
       "the server with an http reverse proxy)"},
      {{.type = "SSE", .url = "http://x"},
       "MCP server \"n\\u003ca\": unsupported transport type \"SSE\""},
  };
  for (const Case& c : cases) {
    auto cfg = BuildServerConfig("n<a", "/tmp", c.e);
    if (cfg) {
      EXPECT_EQ(cfg->transport->Kind(), c.kind_or_error);
      EXPECT_EQ(cfg->name, "n<a");
      EXPECT_EQ(cfg->fingerprint.size(), 64u);
    } else {
      EXPECT_EQ(cfg.error().What(), c.kind_or_error);
    }
  }
}

TEST(MCPBuild, FingerprintsPinnedAndSensitive) {
  MCPServerEntry e{
      .command = "srv", .args = {"--x"}, .env = {{"B", "2"}, {"A", "1"}}, .timeout = 5};
  // SHA-256 of "2:v1\0" "5:stdio\0" "6:name=s\0" "7:cmd=srv\0" "6:cwd=/w\0" "9:timeout=5\0"
  // "7:plugin=\0" "6:args=1\0" "5:a=--x\0" "5:env=2\0" "5:e=A=1\0" "5:e=B=2\0", by Python's
  // hashlib.
  EXPECT_EQ(FingerprintStdio("s", "/w", e),
            "cf50e8a949272cb1ae266e3bcced8aa5867e6068f7a8cc5cb0f5e751afcf0b96");
  const std::string base = FingerprintStdio("s", "/w", e);
  ::setenv("ZEDOD_TEST_FP", "changes nothing", 1);
  EXPECT_EQ(FingerprintStdio("s", "/w", e), base);
  auto changed = [&](auto edit) {
    MCPServerEntry c = e;
    edit(c);
    return FingerprintStdio("s", "/w", c) != base;
  };
  EXPECT_TRUE(changed([](MCPServerEntry& c) { c.env["A"] = "9"; }));
  EXPECT_TRUE(changed([](MCPServerEntry& c) { c.args.push_back("y"); }));
  EXPECT_TRUE(changed([](MCPServerEntry& c) { c.timeout = 6; }));
  EXPECT_TRUE(changed([](MCPServerEntry& c) { c.plugin_source = "p"; }));
  EXPECT_NE(FingerprintStdio("s", "/other", e), base);
  // Records are length-prefixed: moving text between fields changes the hash.
  MCPServerEntry a{.command = "ab", .args = {"c"}}, b{.command = "a", .args = {"bc"}};
  EXPECT_NE(FingerprintStdio("s", "/w", a), FingerprintStdio("s", "/w", b));

  MCPServerEntry r{.url = "https://x/mcp"};
  const std::string plain = FingerprintHTTP("http", "s", {{"H", "1"}}, "", r);
  EXPECT_NE(FingerprintHTTP("http", "s", {{"H", "1"}}, "bearer", r), plain);
  EXPECT_NE(FingerprintHTTP("sse", "s", {{"H", "1"}}, "", r), plain);
  EXPECT_NE(FingerprintHTTP("http", "s", {{"H", "2"}}, "", r), plain);
}

TEST(MCPBuild, PluginServersGetOnlyThePortableEnvironment) {
  const std::vector<std::string> environ = {"PATH=/bin", "AWS_PROFILE=prod", "HOME=/h",
                                            "NOEQUALS",  "LANG=C",           "SECRET_TOKEN=s",
                                            "TERM=xterm"};
  MCPServerEntry plugin{
      .command = "c", .env = {{"TERM", "dumb"}, {"EXTRA", "1"}}, .plugin_source = "p@m"};
  EXPECT_EQ(StdioEnvironment(plugin, environ),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LANG=C", "EXTRA=1", "TERM=dumb"}));
  MCPServerEntry own{.command = "c", .env = {{"AWS_PROFILE", "dev"}}};
  EXPECT_EQ(StdioEnvironment(own, environ),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LANG=C", "SECRET_TOKEN=s",
                                      "TERM=xterm", "AWS_PROFILE=dev"}));
}

// Header helpers are real programs.
class Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mcp-helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(Helpers, AnswersErrorsAndLifetimes) {
  base::FakeClock clock;
  HeaderCache cache(clock);
  BuildOptions opts{.cache = &cache, .helper_timeout = std::chrono::milliseconds(500)};
  struct Case {
    std::string name, body;
    std::string want;  // headers as "k=v;", or the error text
    long ttl = 300;
  } cases[] = {
      {"ttl", R"(echo '{"X-Team":"a","_ttl_seconds":"60"}')", "X-Team=a;", 60},
      {"ttl zero", R"(echo '{"X":"a","_ttl_seconds":"0"}')", "X=a;", 300},
      {"ttl negative", R"(echo '{"X":"a","_ttl_seconds":"-5"}')", "X=a;", 300},
      {"ttl exponent", R"(echo '{"X":"a","_ttl_seconds":"1e3"}')", "X=a;", 300},
      {"ttl space", R"(echo '{"X":"a","_ttl_seconds":" 60"}')", "X=a;", 300},
      {"ttl huge", R"(echo '{"X":"a","_ttl_seconds":"99999999999999999999999"}')", "X=a;", 300},
      {"env",
       R"(printf '{"N":"%s","U":"%s","Z":"%s"}' "$ZEDOD_MCP_SERVER_NAME" "$ZEDOD_MCP_SERVER_URL" "$ZIRUVA_CODE_MCP_SERVER_NAME")",
       "N=srv;U=https://h/mcp;Z=srv;"},
      {"null", "echo null", ""},
      {"static overridden", R"(echo '{"Static":"dyn"}')", "Static=dyn;"},
      {"number", R"(echo '{"_ttl_seconds":60}')",
       "headersHelper for MCP server \"srv\": expected JSON object on stdout: "},
      {"array", "echo '[1]'",
       "headersHelper for MCP server \"srv\": expected JSON object on stdout: "},
      {"garbage", "printf 'x\\0y'",
       "headersHelper for MCP server \"srv\": expected JSON object on stdout: "},
      {"stderr", "echo 'bad token' >&2; exit 2",
       "headersHelper for MCP server \"srv\": exit 2: bad token\n"},
      {"silent", "exit 2", "headersHelper for MCP server \"srv\": exit status 2"},
      {"slow", "exec sleep 30", "headersHelper for MCP server \"srv\": timed out after 500ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MCPServerEntry e{.url = "https://h/mcp",
                     .headers = {{"Static", "s"}},
                     .headers_helper = Script(c.name, c.body)};
    auto h = ResolveStaticAndDynamicHeaders("srv", e, opts);
    if (!c.want.empty() && c.want.find('=') == std::string::npos) {
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().What().starts_with(c.want)) << h.error().What();
      continue;
    }
    ASSERT_TRUE(h) << h.error().What();
    std::string got;
    for (const auto& [k, v] : *h) {
      if (k != "Static" || v != "s") got += k + "=" + v + ";";
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(h->count("_ttl_seconds"), 0u);
    // Cached until its lifetime ends, then asked again.
    const std::string key =
        "srv" + std::string(1, '\0') + e.headers_helper + std::string(1, '\0') + e.url;
    clock.Advance(std::chrono::seconds(c.ttl - 1));
    EXPECT_TRUE(cache.Lookup(key).has_value());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(cache.Lookup(key).has_value());
  }
}

TEST_F(Helpers, ConcurrentBuildsRunTheHelperOnceAndFailuresAreNotCached) {
  HeaderCache cache;
  BuildOptions opts{.cache = &cache};
  const fs::path count = dir_ / "count";
  MCPServerEntry e{.url = "https://h",
                   .headers_helper = Script("once", "echo x >> " + count.string() +
                                                        "\nsleep 0.3\necho '{\"A\":\"1\"}'")};
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      auto h = ResolveStaticAndDynamicHeaders("srv", e, opts);
      return h && h->at("A") == "1";
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
  std::ifstream in(count);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "x\n");

  MCPServerEntry failing{.url = "https://h",
                         .headers_helper = Script(
                             "fails", "echo y >> " + (dir_ / "fails").string() + ".count\nexit 1")};
  EXPECT_FALSE(ResolveStaticAndDynamicHeaders("srv", failing, opts));
  EXPECT_FALSE(ResolveStaticAndDynamicHeaders("srv", failing, opts));
  std::ifstream fin(dir_ / "fails.count");
  std::string fails((std::istreambuf_iterator<char>(fin)), {});
  EXPECT_EQ(fails, "y\ny\n");
}

class FakeTokens : public TokenStore {
 public:
  std::map<std::string, StoredToken> tokens;
  bool fail = false;
  base::Result<std::map<std::string, StoredToken>> LoadTokens() override {
    if (fail) return base::Fail(base::Error("unreadable"));
    return tokens;
  }
  auth::TokenSource BuildTokenSource(const std::string&, const StoredToken& t) override {
    return [tok = t.access_token]() -> base::Result<std::string> { return tok; };
  }
};

// What reaches the wire: configured and helper headers in canonical form,
// and a stored token as a bearer header, for HTTP and (mended) SSE servers.
TEST_F(Helpers, HeadersAndStoredTokensReachTheWire) {
  fakegateway::FakeGateway gw;
  gw.SetHandler(
      [](const fakegateway::RecordedRequest&) { return fakegateway::Response::Error(401, ""); });
  const std::string url = gw.BaseUrl() + "/mcp";
  FakeTokens tokens;
  tokens.tokens = {{"authed", {.server_url = url, .access_token = "tok"}},
                   {"authed-sse", {.server_url = url, .access_token = "tok-sse"}},
                   {"other-url", {.server_url = url + "/", .access_token = "never"}},
                   {"empty", {.server_url = url, .access_token = ""}}};
  HeaderCache cache;
  MCPConfig cfg;
  cfg.servers.emplace();
  (*cfg.servers)["plain"] = {.url = url,
                             .headers = {{"x-static", "s"}},
                             .headers_helper = Script("h", R"(echo '{"x-dyn":"d"}')")};
  (*cfg.servers)["authed"] = {.url = url, .headers = {{"x-static", "s"}}};
  (*cfg.servers)["authed-sse"] = {.type = "sse", .url = url};
  (*cfg.servers)["other-url"] = {.url = url};
  (*cfg.servers)["empty"] = {.url = url};
  (*cfg.servers)["both"] = {.command = "node", .url = url};
  auto built = BuildServerConfigs(cfg, dir_.string(), {.tokens = &tokens, .cache = &cache});
  EXPECT_TRUE(built.skipped.empty());
  ASSERT_EQ(built.configs.size(), 6u);
  std::map<std::string, std::string> auth_seen, kinds;
  for (const mcp::ServerConfig& c : built.configs) {
    kinds[c.name] = std::string(c.transport->Kind());
    if (c.transport->Kind() == "stdio") continue;
    const std::size_t before = gw.Requests().size();
    auto s = platform::mcp::Client({"t", "1"}).Connect(Context::Background(), *c.transport);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().What().find("401"), std::string::npos) << s.error().What();
    auto reqs = gw.Requests();
    ASSERT_GT(reqs.size(), before);
    const auto& req = reqs[before];
    auth_seen[c.name] = req.Header("Authorization");
    if (c.name == "plain") {
      EXPECT_EQ(req.Header("X-Static"), "s");
      EXPECT_EQ(req.Header("X-Dyn"), "d");
      bool canonical = false;
      for (const auto& [k, v] : req.headers) canonical = canonical || k == "X-Dyn";
      EXPECT_TRUE(canonical);
    }
    if (c.name == "authed") {
      EXPECT_EQ(req.Header("X-Static"), "s");
    }
  }
  EXPECT_EQ(kinds["both"], "stdio");
  EXPECT_EQ(kinds["authed-sse"], "sse");
  EXPECT_EQ(auth_seen["authed"], "Bearer tok");
  EXPECT_EQ(auth_seen["authed-sse"], "Bearer tok-sse");
  EXPECT_EQ(auth_seen["other-url"], "");
  EXPECT_EQ(auth_seen["empty"], "");
  EXPECT_EQ(auth_seen["plain"], "");

  // An untyped entry with a command and a token for its url becomes an
  // authorised HTTP server; an unreadable token file means no tokens.
  tokens.tokens["both"] = {.server_url = url, .access_token = "t"};
  auto again = BuildServerConfigs(cfg, dir_.string(), {.tokens = &tokens, .cache = &cache});
  for (const auto& c : again.configs) {
    if (c.name == "both") {
      EXPECT_EQ(c.transport->Kind(), "http");
    }
  }
  tokens.fail = true;
  auto none = BuildServerConfigs(cfg, dir_.string(), {.tokens = &tokens, .cache = &cache});
  for (const auto& c : none.configs) {
    if (c.name == "both") {
      EXPECT_EQ(c.transport->Kind(), "stdio");
    }
  }
}

TEST_F(Helpers, SkipsAreReportedAndTheRestBuilt) {
  ::unsetenv("ZEDOD_TEST_NO_HOST");
  HeaderCache cache;
  MCPConfig cfg;
  cfg.servers.emplace();
  (*cfg.servers)["missing"] = {.url = "${ZEDOD_TEST_NO_HOST}/mcp"};
  (*cfg.servers)["ws"] = {.type = "ws", .url = "ws://x"};
  (*cfg.servers)["helper"] = {.url = "http://x", .headers_helper = Script("f", "exit 1")};
  (*cfg.servers)["ok"] = {.command = "true"};
  base::log::LineRecorder rec;
  base::log::Logger old = base::log::SetDefault(rec.logger());
  auto built = BuildServerConfigs(cfg, "/", {.cache = &cache});
  base::log::SetDefault(old);
  ASSERT_EQ(built.configs.size(), 1u);
  EXPECT_EQ(built.configs[0].name, "ok");
  ASSERT_EQ(built.skipped.size(), 3u);
  std::map<std::string, std::string> why;
  for (const MCPSkip& s : built.skipped) {
    why[s.name] = s.err.What();
    EXPECT_TRUE(s.hint.empty());
  }
  EXPECT_EQ(why["missing"], "missing environment variables: ZEDOD_TEST_NO_HOST");
  EXPECT_TRUE(why["helper"].starts_with("headersHelper for MCP server \"helper\": "))
      << why["helper"];
  EXPECT_EQ(rec.Lines().size(), 3u);
  EXPECT_NE(rec.Lines()[0].find("skipping MCP server"), std::string::npos);
  EXPECT_TRUE(BuildServerConfigs(std::nullopt, "/").configs.empty());
}

// Only entries read from a project's own file are marked for the trust
// check; settings and plugin entries are not.
TEST(MCPBuild, ProjectEntriesAreMarked) {
  MCPConfig cfg;
  cfg.servers.emplace();
  (*cfg.servers)["proj"] = {.command = "true", .origin = "/p/.mcp.json"};
  (*cfg.servers)["user"] = {.command = "true", .scope = "user", .origin = "userSettings"};
  (*cfg.servers)["plug"] = {.command = "true", .plugin_source = "p@m", .origin = "/x/.mcp.json"};
  (*cfg.servers)["remote"] = {.url = "https://h/mcp", .origin = "/p/.mcp.json"};
  std::map<std::string, bool> project;
  for (const auto& c : BuildServerConfigs(cfg, "/").configs) project[c.name] = c.project;
  EXPECT_EQ(project, (std::map<std::string, bool>{
                         {"plug", false}, {"proj", true}, {"remote", true}, {"user", false}}));
}

// A built stdio server runs in the working folder with the entry's
// environment: the real reference server reports what it sees.
TEST_F(Helpers, StdioServerRunsWithItsEnvironment) {
  ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
  ::setenv("AWS_PROFILE", "leak", 1);
  MCPConfig cfg;
  cfg.servers.emplace();
  (*cfg.servers)["plugin"] = {.command = "node",
                              .args = {testkit::EverythingScript(), "stdio"},
                              .env = {{"ZEDOD_MARK", "m\xc3\xa9"}},
                              .plugin_source = "p@market"};
  auto built = BuildServerConfigs(cfg, dir_.string());
  ::unsetenv("AWS_PROFILE");
  ASSERT_EQ(built.configs.size(), 1u);
  auto [ctx, done] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto s = platform::mcp::Client({"t", "1"}).Connect(ctx, *built.configs[0].transport);
  done();
  ASSERT_TRUE(s) << s.error().What();
  auto r = (*s)->CallTool(Context::Background(), "get-env", base::json::Json::object());
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_FALSE(r->content.empty());
  const std::string& text = r->content[0].text;
  EXPECT_NE(text.find("ZEDOD_MARK"), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("m\xc3\xa9"), std::string::npos);
  EXPECT_EQ(text.find("AWS_PROFILE"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::mcpio
