/*
 * Runs Manager against real child processes rather than mocks: the installed everything server, a
 * small inline node script whose behaviour is picked through its environment, and a sleep that
 * never answers. The transports are wrapped in a counter, so a test can tell a kept connection
 * from one opened again. The fixture gives the manager a recording metric sink before each test,
 * and closes the sessions before deleting the scratch directory. Two table tests cover the
 * time-out and login-error rules without starting a process.
 */
#include "mcp/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/mcp_everything.h"
#include "testkit/recording_metric_sink.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable and not a new one in zedod::mcp.
extern char** environ;

namespace zedod::mcp {
namespace {
using base::Context;
using std::chrono::milliseconds;
namespace pmcp = platform::mcp;

// Puts the extra entries ahead of the inherited ones and removes no duplicates, so a name set in
// both appears twice. The loop ends at the null pointer that closes environ.
std::vector<std::string> ProcessEnv(std::vector<std::string> extra = {}) {
  std::vector<std::string> env = std::move(extra);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Counts how often a connection is opened through it.
class CountingTransport final : public pmcp::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<pmcp::Transport> inner) : inner_(std::move(inner)) {}
  std::string_view Kind() const override { return inner_->Kind(); }
  base::Result<std::unique_ptr<pmcp::Connection>> Connect(const Context& ctx,
                                                         pmcp::MessageSink sink) override {
    // Counted before the inner call, so an attempt that fails to open is counted as well.
    ++opened;
    return inner_->Connect(ctx, std::move(sink));
  }
  // Atomic because the manager connects its servers in parallel, away from the thread that reads
  // the count.
  std::atomic<int> opened{0};

 private:
  std::shared_ptr<pmcp::Transport> inner_;
};

// A small stdio server: MODE "auth" refuses initialisation as unauthorised,
// "nolist" fails tools/list, anything else lists one tool "echo". Every
// method asked is appended to the file LOG.
constexpr const char* kFakeServer = R"JS(
const fs = require('fs');
const mode = process.env.MODE || '';
const log = process.env.LOG || '/dev/null';
let buf = '';
process.stdin.on('data', (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl); buf = buf.slice(nl + 1);
    if (!line.trim()) continue;
    const m = JSON.parse(line);
    fs.appendFileSync(log, m.method + '\n');
    if (m.id === undefined) continue;
    const reply = (o) => process.stdout.write(JSON.stringify(Object.assign({jsonrpc: '2.0', id: m.id}, o)) + '\n');
    if (m.method === 'initialize') {
      if (mode === 'auth') reply({error: {code: -32001, message: 'Unauthorized'}});
      else reply({result: {protocolVersion: m.params.protocolVersion, capabilities: {tools: {}},
                           serverInfo: {name: 'fake', version: '1'}}});
    } else if (m.method === 'tools/list') {
      if (mode === 'nolist') reply({error: {code: -32603, message: 'no tools today'}});
      else reply({result: {tools: [{name: 'echo', description: 'says it', inputSchema: {type: 'object'}}]}});
    } else {
      reply({error: {code: -32601, message: 'unknown method'}});
    }
  }
});
)JS";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing install shows as
    // this message and not as a puzzling connection error.
    ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
    // The process id keeps parallel runs of the test binary apart, and the test name keeps one
    // test's log from reaching another.
    dir_ = std::filesystem::temp_directory_path() /
           ("zedod-mcp-manager-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    manager_.SetMetricSink(metrics_);
  }
  // Sessions end before the directory that may hold their log is removed. A close error here does
  // not fail the test.
  void TearDown() override {
    (void)manager_.Close();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<CountingTransport> Count(std::shared_ptr<pmcp::Transport> t) {
    return std::make_shared<CountingTransport>(std::move(t));
  }
  std::shared_ptr<CountingTransport> Everything() {
    return Count(pmcp::NewCommandTransport(
        {.program = "node", .args = {testkit::EverythingScript(), "stdio"}, .env = ProcessEnv()}));
  }
  // The script travels as an argument of node, so no file has to be written. Without a log path
  // the server appends to /dev/null, which keeps its logging step the same in both cases.
  std::shared_ptr<CountingTransport> Fake(const std::string& mode, const std::string& log = "") {
    return Count(pmcp::NewCommandTransport(
        {.program = "node",
         .args = {"-e", kFakeServer},
         .env = ProcessEnv({"MODE=" + mode, "LOG=" + (log.empty() ? "/dev/null" : log)})}));
  }
  // Reads its input and never answers.
  std::shared_ptr<CountingTransport> Stalled() {
    // 600 s is far beyond the time-outs of 1.5 s and 2.5 s the tests give it, so the failure comes
    // from the manager giving up and not from the child ending.
    return Count(pmcp::NewCommandTransport({.program = "sleep", .args = {"600"}, .env = ProcessEnv()}));
  }
  // Calls that keep the default fingerprint describe an unchanged server to a reload; an empty
  // fingerprint never counts as unchanged. A timeout of 0 selects the defaults, 10 s to connect
  // and 30 s to list.
  static ServerConfig Cfg(std::string name, std::shared_ptr<pmcp::Transport> t,
                          std::string fp = "fp1", int64_t timeout = 0) {
    return {.name = std::move(name), .transport = std::move(t), .timeout_ms = timeout,
            .fingerprint = std::move(fp)};
  }
  // Connection attempts begun so far; two equal readings around a reload show that it tried
  // nothing.
  size_t Starts() const { return metrics_->Named("zedod.mcp.connect.start").size(); }
  // Gives 0 both for an unknown name and for a server without tools, so only a non-zero result
  // proves that the server has a row.
  size_t ToolsOf(std::string_view server) const {
    for (const ServerInfo& s : manager_.ServerTools()) {
      if (s.name == server) return s.tools.size();
    }
    return 0;
  }

  std::filesystem::path dir_;
  std::shared_ptr<testkit::RecordingMetricSink> metrics_ =
      std::make_shared<testkit::RecordingMetricSink>();
  Manager manager_;
};

// One configured value feeds two rules: connecting is capped at 10 s, listing is not. So 5000
// gives 5 s for both, while 60000 gives 10 s to connect and 60 s to list.
TEST(MCPManagerRules, TimeOuts) {
  struct Case {
    int64_t timeout;
    int64_t connect_ms, list_ms;
  } cases[] = {
      {0, 10000, 30000},  {5000, 5000, 5000},   {60000, 10000, 60000},
      {-5, 10000, 30000},  // a negative value is no time-out: the defaults    {9999, 9999, 9999},   {10000, 10000, 10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectTimeout(c.timeout), milliseconds(c.connect_ms)) << c.timeout;
    EXPECT_EQ(ListTimeout(c.timeout), milliseconds(c.list_ms)) << c.timeout;
  }
}

// The mixed-case rows pin down matching without regard to case. 40123 contains 401 and 14031
// contains 403, so a plain substring search would fail those rows.
TEST(MCPManagerRules, AuthErrors) {
  struct Case {
    base::Error err;
    bool auth;
  } cases[] = {
      {base::Error("server said 401"), true},
      {base::Error("HTTP 403: denied"), true},
      {base::Error("UnAuthorized client"), true},
      {base::Error("FORBIDDEN"), true},
      {base::Error("connection refused"), false},
      // A loopback port that merely holds the digits is no answer status.
      {base::Error("POST http://127.0.0.1:40123/mcp: connection refused"), false},
      {base::Error("dial 127.0.0.1:14031: refused"), false},
      // The carried status decides over the text.
      {base::Error("POST http://127.0.0.1:40312/mcp: bad").WithStatus(500), false},
      {base::Error("POST http://h/mcp").WithStatus(401), true},
      {base::Error("POST http://h/mcp").WithStatus(403), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAuthError(c.err), c.auth) << c.err.What();
}

// The step that fails decides the outcome: an initialize refused as unauthorised gives
// "needs_auth", a program that cannot start or never answers gives "connect failed: ", and a
// refused tools/list gives "list tools failed: ".
TEST_F(ManagerTest, ConnectsAllAndRecordsEachOutcome) {
  const std::string log = (dir_ / "plain.log").string();
  auto everything = Everything();
  // The call succeeds although four of the six servers fail, since failures live in the records.
  // "gone" names a program nobody put in the scratch directory, and "stalled" has 1.5 s of its own
  // so that the test need not wait for the 10 s default.
  ASSERT_TRUE(manager_.Connect(Context::Background(),
                               {Cfg("every", everything), Cfg("plain", Fake("plain", log)),
                                Cfg("auth", Fake("auth")), Cfg("nolist", Fake("nolist")),
                                Cfg("gone", Count(pmcp::NewCommandTransport(
                                                {.program = (dir_ / "missing").string()}))),
                                Cfg("stalled", Stalled(), "fp", 1500)})
                  .has_value());
  const auto status = manager_.Status();
  EXPECT_EQ(status.at("every"), "connected");
  EXPECT_EQ(status.at("plain"), "connected");
  EXPECT_EQ(status.at("auth"), "needs_auth");
  EXPECT_EQ(status.at("nolist"), "failed");
  EXPECT_EQ(status.at("gone"), "failed");
  EXPECT_EQ(status.at("stalled"), "failed");
  EXPECT_EQ(manager_.ServerError("every"), "");
  EXPECT_EQ(manager_.ServerError("nobody"), "");
  EXPECT_TRUE(manager_.ServerError("gone").starts_with("connect failed: "));
  EXPECT_TRUE(manager_.ServerError("stalled").starts_with("connect failed: "));
  EXPECT_TRUE(manager_.ServerError("nolist").starts_with("list tools failed: "))
      << manager_.ServerError("nolist");

  // The order of the configs is kept; the everything server declares
  // prompts and resources, the small one neither and is never asked.
  const auto info = manager_.ServerTools();
  // Fatal, because the checks below index into the rows.
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(info[0].name, "every");
  EXPECT_FALSE(info[0].tools.empty());
  EXPECT_FALSE(info[0].prompts.empty());
  EXPECT_FALSE(info[0].resources.empty());
  EXPECT_EQ(info[1].tools, std::vector<std::string>{"echo"});
  EXPECT_TRUE(info[1].prompts.empty() && info[1].resources.empty());
  // The log holds one method name per line. Connect has returned by now, so whatever the manager
  // asks while connecting is already in it.
  std::ifstream in(log);
  std::stringstream asked;
  asked << in.rdbuf();
  EXPECT_EQ(asked.str().find("prompts/list"), std::string::npos) << asked.str();
  EXPECT_EQ(asked.str().find("resources/list"), std::string::npos) << asked.str();

  // Only connected servers offer tools; the failed listing left nothing.
  const auto tools = manager_.Tools();
  // The extra one is the "echo" of "plain"; the four servers that failed add nothing.
  EXPECT_EQ(tools.size(), info[0].tools.size() + 1);
  for (const auto& t : tools) EXPECT_EQ(t->Definition().name.find("mcp__nolist__"), std::string::npos);

  // Each attempt reports a start and then one outcome: 6 starts, 2 successes and the 4 errors
  // collected below. The errors go into a map because parallel attempts may finish in any order.
  EXPECT_EQ(metrics_->Named("zedod.mcp.connect.start").size(), 6u);
  EXPECT_EQ(metrics_->Named("zedod.mcp.connect.success").size(), 2u);
  std::map<std::string, std::string> error_types;
  for (const auto& r : metrics_->Named("zedod.mcp.connect.error")) {
    error_types[r.tags.at("server_name")] = r.tags.at("error_type");
  }
  EXPECT_EQ(error_types, (std::map<std::string, std::string>{{"auth", "auth"},
                                                             {"gone", "connect"},
                                                             {"nolist", "list_tools"},
                                                             {"stalled", "connect"}}));

  // Close ends every session but keeps the records; nothing offers tools.
  ASSERT_TRUE(manager_.Close().has_value());
  // The status stays "connected" after a requested close, but a record offers tools only while it
  // also has a session, so the tool list is empty.
  EXPECT_EQ(manager_.Status().at("every"), "connected");
  EXPECT_TRUE(manager_.Tools().empty());
  // Two, because only "every" and "plain" had a live session to close.
  EXPECT_EQ(metrics_->Named("zedod.mcp.disconnect").size(), 2u);
}

TEST_F(ManagerTest, StalledServersCostOnlyTheirOwnTimeOutAtOnce) {
  // Three servers that never answer, 2.5 s each: one after another they
  // would take 7.5 s, and the default time-out 10 s.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager_.Connect(Context::Background(), {Cfg("s1", Stalled(), "fp", 2500),
                                                       Cfg("s2", Stalled(), "fp", 2500),
                                                       Cfg("s3", Stalled(), "fp", 2500)})
                  .has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  // About 2.5 s is expected. The bound leaves room for slow process starts, yet stays below both
  // the 7.5 s of a serial run and the 10 s default.
  EXPECT_LT(took, std::chrono::seconds(7));
  for (const auto& [name, st] : manager_.Status()) EXPECT_EQ(st, "failed") << name;
}

// Each server's counting transport is passed again on every reload, so its count adds up: 1 means
// the connection was kept, 2 that it was opened again.
TEST_F(ManagerTest, ReloadKeepsUnchangedAndRedoesTheRest) {
  auto keep = Fake("plain");
  auto failed = Fake("nolist");
  auto changed = Fake("plain");
  auto empty_fp = Fake("plain");
  auto dropped = Fake("plain");
  manager_.Connect(Context::Background(),
                   {Cfg("keep", keep), Cfg("failed", failed), Cfg("changed", changed),
                    Cfg("empty", empty_fp, ""), Cfg("dropped", dropped)})
      .value();
  // Kept to compare after the reload: the same text, with no new start, shows that the failed
  // record was carried over and not tried again.
  const std::string failed_err = manager_.ServerError("failed");
  const size_t starts = Starts();

  // A reload of nothing changed opens no connection at all.
  manager_.ReplaceServers(Context::Background(),
                          {Cfg("keep", keep), Cfg("failed", failed), Cfg("changed", changed)});
  // "failed" stays at 1 as well: a reload does not retry a failed server whose fingerprint is
  // unchanged. "empty" and "dropped" are absent from this set, so their records go.
  EXPECT_EQ(keep->opened, 1);
  EXPECT_EQ(failed->opened, 1);
  EXPECT_EQ(changed->opened, 1);
  EXPECT_EQ(Starts(), starts);
  EXPECT_EQ(manager_.ServerError("failed"), failed_err);
  EXPECT_EQ(manager_.Status().count("dropped"), 0u);

  auto brand_new = Fake("plain");
  manager_.ReplaceServers(Context::Background(),
                          {Cfg("keep", keep), Cfg("failed", failed), Cfg("changed", changed, "fp2"),
                           Cfg("empty", empty_fp, ""), Cfg("new", brand_new)});
  EXPECT_EQ(keep->opened, 1);
  EXPECT_EQ(failed->opened, 1);
  // The fingerprint went from "fp1" to "fp2", which is enough to reconnect although name and
  // transport are the same.
  EXPECT_EQ(changed->opened, 2);
  // The previous reload removed this server, so it is connected anew here.
  EXPECT_EQ(empty_fp->opened, 2);
  EXPECT_EQ(brand_new->opened, 1);
  for (const auto& [name, st] : manager_.Status()) {
    EXPECT_EQ(st, name == "failed" ? "failed" : "connected") << name;
  }
  EXPECT_EQ(ToolsOf("changed"), 1u);
  // One "echo" each from "keep", "changed", "empty" and "new"; "failed" has none to offer.
  EXPECT_EQ(manager_.Tools().size(), 4u);

  // An empty reload closes everything; only disabled names remain.
  manager_.SetDisabled({"off"});
  manager_.ReplaceServers(Context::Background(), {});
  EXPECT_EQ(manager_.Status(), (std::map<std::string, std::string>{{"off", "disabled"}}));
  EXPECT_TRUE(manager_.Tools().empty());
  EXPECT_TRUE(manager_.Close().has_value());
  // Sessions ended by a reload report no disconnect, and the Close above found no records left.
  EXPECT_TRUE(metrics_->Named("zedod.mcp.disconnect").empty());
}

// Disabled names are kept apart from the records. For a name in both, Status lets the record win,
// while ServerTools gives each its own row: the record "a", then "a" and "off" as disabled, three
// in all.
TEST_F(ManagerTest, DisabledNamesAndReconnect) {
  auto a = Fake("plain");
  manager_.Connect(Context::Background(), {Cfg("a", a)}).value();
  manager_.SetDisabled({"a", "off"});
  EXPECT_EQ(manager_.Status(),
            (std::map<std::string, std::string>{{"a", "connected"}, {"off", "disabled"}}));
  const auto info = manager_.ServerTools();
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1].name, "a");
  EXPECT_EQ(info[1].status, "disabled");
  // The new list replaces the old one, so an empty list clears it.
  manager_.SetDisabled({});
  EXPECT_EQ(manager_.Status().size(), 1u);

  // Unlike a reload, this opens the connection again although the fingerprint is unchanged. The
  // single tool afterwards shows that the record was replaced and not doubled.
  manager_.Reconnect(Context::Background(), Cfg("a", a));
  EXPECT_EQ(a->opened, 2);
  EXPECT_EQ(manager_.Tools().size(), 1u);
  // A name without a record is added at the end, even when its connection is refused.
  manager_.Reconnect(Context::Background(), Cfg("b", Fake("auth")));
  const auto after = manager_.ServerTools();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].name, "b");
  EXPECT_EQ(after[1].status, "needs_auth");
}

TEST_F(ManagerTest, ToolNamesThatCollideAreBothOfferedAndTheRenamedOneReported) {
  // "a b" and "a_b" normalise to the same tool names: the one that needed
  // no normalising keeps it, the other is offered under a name of its own.
  manager_.Connect(Context::Background(), {Cfg("a b", Fake("plain")), Cfg("a_b", Fake("plain"))})
      .value();
  const auto tools = manager_.Tools();
  ASSERT_EQ(tools.size(), 2u);
  // Adapters follow the order of the records, so the first belongs to "a b". Being first does not
  // win it the plain name. The test fixes only the prefix of the new name and then expects
  // ServerTools to report that same name.
  const std::string renamed = tools[0]->Definition().name;
  EXPECT_TRUE(renamed.starts_with("mcp__a_b__echo_")) << renamed;
  EXPECT_EQ(tools[1]->Definition().name, "mcp__a_b__echo");
  for (const ServerInfo& s : manager_.ServerTools()) {
    if (s.name == "a b") {
      ASSERT_EQ(s.renamed.size(), 1u);
      EXPECT_EQ(s.renamed[0].tool, "echo");
      EXPECT_EQ(s.renamed[0].name, renamed);
    } else {
      EXPECT_TRUE(s.renamed.empty()) << s.name;
    }
  }
}

// Goes through three states: no check installed, a check that says no, and one that says yes. A
// count of 0 proves that the transport was not even touched before trust was given.
TEST_F(ManagerTest, ProjectServersNeedTrust) {
  auto t = Fake("plain");
  ServerConfig cfg = Cfg("proj", t);
  cfg.project = true;
  manager_.Connect(Context::Background(), {cfg}).value();
  EXPECT_EQ(manager_.Status().at("proj"), "disabled");
  EXPECT_NE(manager_.ServerError("proj").find("not trusted"), std::string::npos);
  EXPECT_EQ(t->opened, 0);
  EXPECT_TRUE(manager_.Tools().empty());

  std::atomic<bool> trusted = false;
  // The check reads the flag when it is called, so changing the flag takes effect at the next
  // reload without installing the check again.
  manager_.SetProjectTrust([&] { return trusted.load(); });
  manager_.ReplaceServers(Context::Background(), {cfg});
  EXPECT_EQ(t->opened, 0);
  trusted = true;
  // The configuration is the same as before, but only connected or failed records are kept on a
  // reload, so the disabled one is tried again.
  manager_.ReplaceServers(Context::Background(), {cfg});
  EXPECT_EQ(t->opened, 1);
  EXPECT_EQ(manager_.Status().at("proj"), "connected");
}

}  // namespace
}  // namespace zedod::mcp
