// The session and the run under stress, end to end with the real binary:
// records too large for the log, concurrent runs on one project, replies
// whose tool calls share or lack an id, and termination signals during a
// tool run. Every session log is read back by an independent parser
// (python3), never by our own reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "testkit/proc.h"

namespace zedod::e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// Reads a session log the way its format is documented: one JSON object a
// line; typed rows ("type") and checkpoints set aside; the active chain
// followed from the last message through "parent_uuid". Prints a summary.
constexpr const char* kLogParser = R"py(
import json, sys
data = open(sys.argv[1], 'rb').read()
rows = data.split(b'\n')
if rows and rows[-1] == b'':
    rows.pop()
msgs, unreadable, typed, max_line = [], 0, 0, 0
for raw in rows:
    max_line = max(max_line, len(raw) + 1)
    try:
        rec = json.loads(raw)
    except Exception:
        unreadable += 1
        continue
    if not isinstance(rec, dict):
        unreadable += 1
    elif isinstance(rec.get('type'), str) and rec['type']:
        typed += 1
    elif rec.get('checkpoint') is True:
        pass
    elif 'role' in rec and isinstance(rec.get('content'), list):
        msgs.append(rec)
    else:
        unreadable += 1
by_uuid = {m['uuid']: m for m in msgs}
chain, seen = [], set()
cur = msgs[-1] if msgs else None
while cur is not None and cur['uuid'] not in seen:
    seen.add(cur['uuid'])
    chain.append(cur)
    cur = by_uuid.get(cur.get('parent_uuid') or '')
chain.reverse()
def summary(m):
    text = ''.join(b.get('text', '') for b in m['content']
                   if b.get('type') == 'text' and not b.get('reminder_source')
                   and not b.get('text', '').startswith('<system-reminder>'))
    return {'role': m['role'], 'text': text[:200], 'text_len': len(text),
            'tool_use': [b.get('id') for b in m['content'] if b.get('type') == 'tool_use'],
            'tool_result': [b.get('tool_use_id') for b in m['content']
                            if b.get('type') == 'tool_result']}
print(json.dumps({'rows': len(rows), 'max_line': max_line, 'unreadable': unreadable,
                  'typed': typed, 'messages': len(msgs),
                  'uuids_unique': len(by_uuid) == len(msgs),
                  'chain': [summary(m) for m in chain]}))
)py";

json ReadLog(const std::string& path) {
  RunResult r = RunPython(kLogParser, {path});
  EXPECT_EQ(r.status, 0) << "the parser failed on " << path;
  if (r.status != 0) return json::object();
  return json::parse(r.out);
}

// The roles and texts of the active chain, "role:text" each.
std::vector<std::string> ChainTexts(const json& log) {
  std::vector<std::string> out;
  for (const auto& m : log.value("chain", json::array())) {
    out.push_back(m["role"].get<std::string>() + ":" + m["text"].get<std::string>());
  }
  return out;
}

// Every message of the log is on one chain: nothing was split into branches.
void ExpectOneChain(const json& log, size_t messages) {
  EXPECT_EQ(log.value("unreadable", -1), 0);
  EXPECT_EQ(log.value("messages", size_t{0}), messages);
  EXPECT_EQ(log.value("chain", json::array()).size(), messages);
  EXPECT_TRUE(log.value("uuids_unique", false));
}

std::string Stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Item: whatever the store writes reads back. Records well past the old
// 10 MiB line limit (an 11 MiB prompt, a 10.5 MiB answer) are written and
// resumed; the refusal at the 256 MiB limit itself is the store's own test.
// The window is set high so that no compaction steps in.
TEST(ReliabilitySessionE2E, LargeRecordsAreWrittenAndReadBack) {
  Harness h;
  const std::vector<std::string> window = {"--context-window", "1000000000"};
  auto with_window = [&](std::vector<std::string> args) {
    args.insert(args.end(), window.begin(), window.end());
    return args;
  };
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto first = h.Run({.args = with_window({"-p", "first question"})});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(h.SessionFiles().size(), 1u);
  const std::string log = h.SessionFiles()[0];
  const std::string id = Stem(log);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto big_prompt = h.Run(
      {.args = with_window({"--continue"}), .stdin_text = std::string(11 * kMiB, 'p')});
  ASSERT_EQ(big_prompt.status, 0) << big_prompt.err.substr(0, 2000);

  h.gateway().Enqueue(Response::Sse(LongTextStream(10 * kMiB + kMiB / 2, 'n'), 0));
  auto big_answer = h.Run({.args = with_window({"-p", "huge answer please", "--resume", id})});
  ASSERT_EQ(big_answer.status, 0) << big_answer.err.substr(0, 2000);

  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto after = h.Run({.args = with_window({"-p", "after", "--continue"})});
  ASSERT_EQ(after.status, 0) << after.err.substr(0, 2000);
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find(std::string(11 * kMiB, 'p')), std::string::npos);
  EXPECT_NE(requests[3].body.find(std::string(10 * kMiB + kMiB / 2, 'n')), std::string::npos);
  EXPECT_EQ(requests[3].Header("X-Session-ID"), id);

  ASSERT_EQ(h.SessionFiles().size(), 1u);
  json summary = ReadLog(log);
  ExpectOneChain(summary, 8);
  EXPECT_GT(summary.value("max_line", size_t{0}), 11 * kMiB);
  EXPECT_EQ(ChainTexts(summary),
            (std::vector<std::string>{"user:first question", "assistant:Hello there!",
                                      "user:" + std::string(200, 'p'), "assistant:Hello there!",
                                      "user:huge answer please",
                                      "assistant:" + std::string(200, 'n'), "user:after",
                                      "assistant:Hello there!"}));
  EXPECT_EQ(summary["chain"][5]["text_len"], 10 * kMiB + kMiB / 2);
}

// Item: --continue takes up the newest session; when that one cannot be
// loaded the run fails with the load's error instead of taking an older one.
TEST(ReliabilitySessionE2E, ContinueFailsOnTheNewestSessionItCannotLoad) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_EQ(h.Run({.args = {"-p", "older session"}}).status, 0);
  const std::string older = h.SessionFiles().at(0);
  struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), past, 0), 0);
  const std::string before = Slurp(older);

  // A newer log holding a line no reader takes (written by an older build).
  const std::string broken_id = "0123456789abcdef0123456789abcdef";
  {
    std::ofstream out(h.SessionsDir() + "/" + broken_id + ".jsonl", std::ios::binary);
    out << R"({"role":"user","content":[{"type":"text","text":"hi"}],"uuid":"u1","parent_uuid":""})"
        << "\n"
        << R"({"role":"assistant","content":[{"type":"text","text":")"
        << std::string(257 * kMiB, 'a') << R"("}],"uuid":"a1","parent_uuid":"u1"})"
        << "\n";
  }
  auto r = h.Run({.args = {"-p", "go on", "--continue"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to load session " + broken_id + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("token too long"), std::string::npos) << r.err;
  EXPECT_EQ(h.gateway().Requests().size(), 1u);
  EXPECT_EQ(Slurp(older), before);
}

// Item: several `--continue` runs at once wait for each other instead of
// interleaving: each sees every earlier answer, and the log is one chain.
TEST(ReliabilitySessionE2E, ConcurrentContinuesTakeTurnsOnOneChain) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_EQ(h.Run({.args = {"-p", "q0"}}).status, 0);
  // Answers trickle in, so the runs overlap.
  h.gateway().SetHandler(
      [](const RecordedRequest&) { return Response::Sse(TextStream(), 64, 15ms); });
  constexpr int kRuns = 4;
  std::vector<RunResult> results(kRuns);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        results[i] = h.Run({.args = {"-p", "q" + std::to_string(i + 1), "--continue"}});
      });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;

  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), size_t{kRuns + 1});
  for (size_t j = 0; j < requests.size(); ++j) {
    EXPECT_EQ(Count(requests[j].body, "Hello there!"), j) << "request " << j;
  }
  ASSERT_EQ(h.SessionFiles().size(), 1u);  // no lock file is left either
  json summary = ReadLog(h.SessionFiles()[0]);
  ExpectOneChain(summary, 2 * (kRuns + 1));
  std::multiset<std::string> prompts;
  for (const auto& text : ChainTexts(summary)) {
    if (text.starts_with("user:")) prompts.insert(text);
  }
  EXPECT_EQ(prompts,
            (std::multiset<std::string>{"user:q0", "user:q1", "user:q2", "user:q3", "user:q4"}));
}

// Item: a run on a session that another run is writing is refused at once,
// naming the session and its holder; runs on other sessions of the project
// go on beside it.
TEST(ReliabilitySessionE2E, ResumeOfASessionInUseIsRefusedAtOnce) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  ASSERT_EQ(h.Run({.args = {"-p", "base"}}).status, 0);
  const std::string id = Stem(h.SessionFiles().at(0));

  // The gateway records a request once it is answered, so the handler
  // itself says when the holding run is waiting for its answer.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  h.gateway().SetHandler([&](const RecordedRequest& req) {
    if (req.body.find("hold me") != std::string::npos) {
      std::unique_lock lock(mu);
      arrived = true;
      cv.notify_all();
      cv.wait_for(lock, 120s, [&] { return release; });
    }
    return Response::Sse(TextStream(), 0);
  });
  std::atomic<int> holder_pid{0};
  RunResult holder;
  std::jthread holding([&] {
    holder = h.Run({.args = {"-p", "hold me", "--resume", id},
                    .while_running = [&](int pid) { holder_pid = pid; }});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 90s, [&] { return arrived; }));
  }

  auto refused = h.Run({.args = {"-p", "second writer", "--resume", id}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("session " + id + " is in use by another zedod run (pid " +
                             std::to_string(holder_pid.load()) + ")\n"),
            std::string::npos)
      << refused.err;
  auto other = h.Run({.args = {"-p", "another session"}});
  EXPECT_EQ(other.status, 0) << other.err;

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holding.join();
  EXPECT_EQ(holder.status, 0) << holder.err;

  auto files = h.SessionFiles();
  ASSERT_EQ(files.size(), 2u);  // two logs, no lock file left
  const std::string log = h.SessionsDir() + "/" + id + ".jsonl";
  json summary = ReadLog(log);
  ExpectOneChain(summary, 4);
  EXPECT_EQ(ChainTexts(summary),
            (std::vector<std::string>{"user:base", "assistant:Hello there!", "user:hold me",
                                      "assistant:Hello there!"}));
  EXPECT_EQ(Slurp(log).find("second writer"), std::string::npos);
}

// Item: a reply whose tool calls share an id, or one that has none, is a
// failed model call: nothing of it runs or is logged, and it is not retried.
// Distinct ids run both calls.
TEST(ReliabilitySessionE2E, ToolCallsWithoutAnIdOfTheirOwnRunNothing) {
  const std::string one = R"({"command": "echo one > one.txt"})";
  const std::string two = R"({"command": "echo two > two.txt"})";
  struct Case {
    std::string name;
    std::vector<ToolCall> calls;
    std::string error;  // "" for the sound path
  } cases[] = {
      {"repeated",
       {{"toolu_e2e", "Bash", one}, {"toolu_e2e", "Bash", two}},
       "llm chat: invalid tool-use id in model reply: id \"toolu_e2e\" names more than one "
       "tool call\n"},
      {"empty",
       {{"", "Bash", one}, {"toolu_b", "Bash", two}},
       "llm chat: invalid tool-use id in model reply: tool call \"Bash\" has an empty id\n"},
      {"distinct", {{"toolu_a", "Bash", one}, {"toolu_b", "Bash", two}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.gateway().Enqueue(Response::Sse(ToolCallsStream(c.calls), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    auto r = h.Run(
        {.args = {"-p", "make files", "--permission-mode", "default", "--allowed-tools", "Bash"}});
    ASSERT_EQ(h.SessionFiles().size(), 1u);
    json summary = ReadLog(h.SessionFiles()[0]);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(h.ReadProjectFile("one.txt"), "one\n");
      EXPECT_EQ(h.ReadProjectFile("two.txt"), "two\n");
      EXPECT_EQ(h.gateway().Requests().size(), 2u);
      ExpectOneChain(summary, 4);
      EXPECT_EQ(summary["chain"][2]["tool_result"], json::array({"toolu_a", "toolu_b"}));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(h.project() + "/one.txt"));
    EXPECT_FALSE(std::filesystem::exists(h.project() + "/two.txt"));
    EXPECT_EQ(h.gateway().Requests().size(), 1u);  // not retried
    ExpectOneChain(summary, 1);
    EXPECT_EQ(ChainTexts(summary), std::vector<std::string>{"user:make files"});
  }
}

// The process group of a `sleep` running in `folder`, or 0.
int SleepGroupIn(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "cwd", ec) != folder || ec) continue;
    if (!Slurp(e.path() / "cmdline").starts_with(std::string("sleep\0", 6))) continue;
    const auto st = testkit::ParseProcStat(Slurp(e.path() / "stat"));
    if (st && st->pgrp > 0) return static_cast<int>(st->pgrp);
  }
  return 0;
}

// Item: SIGTERM or SIGHUP during a tool run is handled like the first
// interrupt: the tool's process group is stopped, the error record is
// written, the log holds the whole turn, and the status is 128 + signal.
TEST(ReliabilitySessionE2E, TerminationSignalsStopTheToolAndWriteTheRecords) {
  struct Case {
    int sig;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    Harness h;
    h.gateway().Enqueue(Response::Sse(
        ToolCallsStream({{"toolu_sleep", "Bash", R"({"command": "sleep 300"})"}}), 0));
    int tool_group = 0;
    auto r = h.Run({.args = {"-p", "run a long command", "--output-format", "json",
                             "--permission-mode", "default", "--allowed-tools", "Bash"},
                    .while_running = [&](int pid) {
                      const auto until = std::chrono::steady_clock::now() + 60s;
                      while ((tool_group = SleepGroupIn(h.project())) == 0 &&
                             h.gateway().Requests().size() < 2 &&
                             std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(5ms);
                      }
                      ASSERT_GT(tool_group, 0) << "the tool never started";
                      WaitSignalHandled(pid, c.sig);
                      ::kill(pid, c.sig);
                    }});
    EXPECT_EQ(r.status, c.status) << r.err;
    json result = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << r.out;
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["subtype"], "error_during_execution");
    EXPECT_EQ(result["is_error"], true);
    EXPECT_NE(r.err.find("cancel"), std::string::npos) << r.err;

    ASSERT_GT(tool_group, 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!LiveGroupMembers(tool_group).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(LiveGroupMembers(tool_group).empty()) << "the tool's group is still running";

    json summary = ReadLog(h.SessionFiles().at(0));
    ExpectOneChain(summary, 3);
    const auto& chain = summary["chain"];
    EXPECT_EQ(chain[0]["text"], "run a long command");
    EXPECT_EQ(chain[1]["tool_use"], json::array({"toolu_sleep"}));
    EXPECT_EQ(chain[2]["tool_result"], json::array({"toolu_sleep"}));
  }
}

}  // namespace
}  // namespace zedod::e2e
