// `zedod -p` end to end against what arrives from outside: settings paths
// that are links to devices or FIFOs, an endpoint that redirects elsewhere,
// an answer that is no stream, a base URL that does not parse, a folder of
// old error dumps, a stream kept alive by pings. Each case checks the exit
// status, the output, the session log read back here with a parser of our
// own, that no process of the run's group outlives it, and what reached the
// gateways.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Chunk;
using fakegateway::FakeGateway;
using fakegateway::RecordedRequest;
using fakegateway::Response;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Records the pid of the run's child (the leader of its process group).
void CapturePid(RunOptions& options, int& pid) {
  options.while_running = [&pid](int p) { pid = p; };
}

// Ids of live processes in process group `pgid`, from /proc.
std::vector<int> ProcessesInGroup(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The messages of a session log: every line must be one JSON object; the
// message rows (those with a "role") must form one chain, each naming the
// one before it as its parent. Returns the roles in order.
std::vector<std::string> MessageChain(const std::string& path) {
  std::vector<std::string> roles;
  std::istringstream in(Slurp(path));
  std::string line, previous;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto row = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(row.is_object()) << line.substr(0, 200);
    if (!row.is_object() || !row.contains("role")) continue;
    std::string uuid = row.value("uuid", "");
    std::string parent = row.value("parent_uuid", "");
    EXPECT_FALSE(uuid.empty()) << line.substr(0, 200);
    if (!roles.empty()) {
      EXPECT_EQ(parent, previous) << line.substr(0, 200);
    }
    previous = uuid;
    roles.push_back(row.value("role", ""));
  }
  return roles;
}

struct Timed {
  RunResult result;
  steady_clock::duration took;
  int pid = 0;
};

Timed RunTimed(Harness& h, RunOptions options) {
  Timed t;
  CapturePid(options, t.pid);
  auto t0 = steady_clock::now();
  t.result = h.Run(std::move(options));
  t.took = steady_clock::now() - t0;
  EXPECT_TRUE(ProcessesInGroup(t.pid).empty());
  return t;
}

std::string SseEvent(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A link to /dev/zero, a FIFO and a file past the bound at settings paths of
// the project (and the language file of the home) neither stall nor exhaust
// the start: each is named on standard error and the run goes on.
TEST(ReliabilityInputE2E, SettingsThatAreNoSmallRegularFilesAreSkipped) {
  Harness h;
  std::filesystem::create_directories(h.project() + "/.zedod");
  std::filesystem::create_directories(h.project() + "/.ziruva");
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::filesystem::create_symlink("/dev/zero", h.project() + "/.zedod/settings.json");
  ASSERT_EQ(::mkfifo((h.project() + "/.ziruva/settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((h.project() + "/.zedod/settings.local.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", h.home() + "/.zedod/language");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << std::string(17 << 20, ' ') << R"({"permissions":{"allow":["Bash"]}})";
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));

  Timed run = RunTimed(h, {.args = {"-p", "hello"}});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_LT(run.took, std::chrono::seconds(60));
  EXPECT_EQ(run.result.out, "Hello there!\n");
  const std::string& err = run.result.err;
  for (const std::string& want :
       {"Warning: settings: " + h.project() + "/.zedod/settings.json: cannot read: ",
        std::string("not a regular file (character device)"),
        "Warning: settings: " + h.project() + "/.ziruva/settings.json: cannot read: ",
        std::string("not a regular file (fifo)"),
        "Warning: settings: " + h.home() + "/.zedod/settings.json: cannot read: ",
        std::string("file too large"), std::string("Warning: language: ")}) {
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  }
  auto files = h.SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(MessageChain(files[0]), (std::vector<std::string>{"user", "assistant"}));
}

// An endpoint that answers 307 towards another origin gets no second
// request, and the other origin gets nothing: no key, no session, no
// conversation. The run fails at once, naming the target.
TEST(ReliabilityInputE2E, RedirectToAnotherOriginIsRefused) {
  Harness h;
  FakeGateway elsewhere;
  const std::string target = elsewhere.BaseUrl() + "/v1/messages";
  h.gateway().SetHandler([&](const RecordedRequest&) {
    Response r = Response::Error(307, "");
    r.Header("Location", target);
    return r;
  });
  Timed run = RunTimed(h, {.args = {"-p", "the secret plan"}});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find("redirect to another origin refused: " + target),
            std::string::npos)
      << run.result.err;
  EXPECT_EQ(h.gateway().Requests().size(), 1u);  // neither the client nor the agent retried
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_LT(run.took, std::chrono::seconds(30));
  auto files = h.SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(MessageChain(files[0]), std::vector<std::string>{"user"});
}

// Within the origin a redirect is followed with the key, and two runs on two
// sessions of the project both complete.
TEST(ReliabilityInputE2E, SameOriginRedirectWorksForTwoSessions) {
  Harness h;
  h.gateway().SetHandler([&](const RecordedRequest& r) {
    if (r.path == "/v1/messages") {
      Response moved = Response::Error(307, "");
      moved.Header("Location", "/moved/v1/messages");
      return moved;
    }
    return Response::Sse(TextStream(), 0);
  });
  for (int i = 0; i < 2; ++i) {
    Timed run = RunTimed(h, {.args = {"-p", "question " + std::to_string(i)}});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "Hello there!\n");
  }
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].path, "/moved/v1/messages");
  EXPECT_EQ(requests[1].Header("X-Api-Key"), "sk-ant-e2e-test-key");
  EXPECT_NE(requests[1].body.find("question 0"), std::string::npos);
  auto files = h.SessionFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(MessageChain(f), (std::vector<std::string>{"user", "assistant"}));
  }
}

// A base URL that does not parse fails at once: no retries, nothing sent.
TEST(ReliabilityInputE2E, UnparsableBaseURLIsNotRetried) {
  Harness h;
  Timed run = RunTimed(h, {.args = {"-p", "hi"}, .env = {{"ANTHROPIC_BASE_URL", "http://[::1"}}});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find("invalid URL"), std::string::npos) << run.result.err;
  EXPECT_EQ(run.result.err.find("retry"), std::string::npos) << run.result.err;
  EXPECT_LT(run.took, std::chrono::seconds(30));
  EXPECT_TRUE(h.gateway().Requests().empty());
}

// An answer that is no event stream is reported by what arrived (after the
// agent's retries, which get the same page), not as a truncated stream.
TEST(ReliabilityInputE2E, AnswerThatIsNoStreamSaysWhatArrived) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest&) {
    Response page = Response::Json("<html>\x1b[2J maintenance</html>");
    page.headers.clear();
    page.Header("Content-Type", "text/html");
    return page;
  });
  Timed run = RunTimed(h, {.args = {"-p", "hi"}});
  EXPECT_EQ(run.result.status, 1);
  // Status, type and the first bytes, the escape shown and not sent.
  EXPECT_NE(run.result.err.find(R"(not an event stream: 200 OK, Content-Type "text/html", )"
                                R"(body "<html>\x1b[2J maintenance</html>")"),
            std::string::npos)
      << run.result.err;
  EXPECT_EQ(run.result.err.find("stream truncated"), std::string::npos);
  EXPECT_EQ(run.result.err.find('\x1b'), std::string::npos);
}

// Old dumps are pruned when a failure writes a new one.
TEST(ReliabilityInputE2E, ErrorDumpsAreBounded) {
  Harness h;
  std::string dumps = h.home() + "/.zedod/error-dumps";
  std::filesystem::create_directories(dumps);
  for (int i = 0; i < 30; ++i) {
    std::string path = dumps + "/request-20200101-0000" + (i < 10 ? "0" : "") +
                       std::to_string(i) + ".json";
    std::ofstream(path) << "{}";
    timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  h.gateway().Enqueue(Response::Error(400, R"({"error":{"message":"bad request"}})"));
  Timed run = RunTimed(h, {.args = {"-p", "hi"}});
  EXPECT_EQ(run.result.status, 1);
  std::size_t count = 0;
  bool fresh = false;
  for (const auto& e : std::filesystem::directory_iterator(dumps)) {
    ++count;
    if (Slurp(e.path()).find("// Status: 400") != std::string::npos) fresh = true;
  }
  EXPECT_EQ(count, 20u);
  EXPECT_TRUE(fresh);
}

// Pings between events keep a slow stream going.
TEST(ReliabilityInputE2E, PingsBetweenEventsAreHarmless) {
  Harness h;
  std::string body = TextStream();
  std::size_t cut = body.find("event: content_block_delta");
  ASSERT_NE(cut, std::string::npos);
  std::vector<Chunk> chunks = {{body.substr(0, cut)}};
  for (int i = 0; i < 10; ++i) {
    chunks.push_back({SseEvent("ping", R"({"type": "ping"})"), milliseconds(100)});
  }
  chunks.push_back({body.substr(cut)});
  h.gateway().Enqueue(Response::Sse(chunks));
  Timed run = RunTimed(h, {.args = {"-p", "hi"}});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "Hello there!\n");
}

}  // namespace
}  // namespace zedod::e2e
