// A long session resumed end to end: a 10,000-message log written by hand
// (text, reasoning, tool calls and results, a compaction checkpoint, a dead
// branch and typed rows), continued with `zedod -p --continue` for one tool
// call and a reply. What the run appends to the log and the conversation it
// sends the model are pinned by checksum, so a faster load or request path
// cannot change a byte of either.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"
#include "testkit/paths/paths.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

constexpr int kLongSessionMessages = 10000;
constexpr const char* kLongSessionId = "0123456789abcdef0123456789abcdef";

// FNV-1a, 64 bits: enough to notice any changed byte.
uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string Uuid(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + i); }

// The i-th row's message, linked to the one before it.
std::string MessageRow(int i, const std::string& parent) {
  std::string para;
  for (int k = 0; k < 1 + i % 4; ++k) para += "Step " + std::to_string(i) + " <fixes> & \\\"logs\\\". ";
  std::string content;
  std::string extra;
  switch (i % 4) {
    case 0:
      content = R"({"type":"text","text":"Please go on. )" + para + R"("})";
      break;
    case 1:
      content = R"({"type":"thinking","thinking":")" + para + R"(","signature":"c2ln"},)" +
                R"({"type":"text","text":")" + para + R"("},)" +
                R"({"type":"tool_use","id":"toolu_)" + std::to_string(i) +
                R"(","name":"Read","input":{"file_path":"/src/f)" + std::to_string(i) +
                R"(.cpp","limit":20}})";
      extra = R"(,"usage":{"input_tokens":12000,"output_tokens":800},)"
              R"("meta":{"provider":"anthropic","model":"anthropic/ziruva-apex-4.8"})";
      break;
    case 2:
      content = R"({"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(i - 1) +
                R"(","content":")" + para + para + R"("})";
      break;
    default:
      content = R"({"type":"text","text":"Done: )" + para + R"("})";
      extra = R"(,"usage":{"input_tokens":13000,"output_tokens":90})";
      break;
  }
  const char* role = (i % 4 == 0 || i % 4 == 2) ? "user" : "assistant";
  std::string row = std::string(R"({"role":")") + role + R"(","content":[)" + content + "]" +
                    extra + R"(,"uuid":")" + Uuid(i) + "\"";
  if (!parent.empty()) row += R"(,"parent_uuid":")" + parent + "\"";
  return row + "}\n";
}

// The log: messages in one chain, with a compaction checkpoint part-way, a
// branch that was left, a title and a snapshot row.
std::string LongSessionLog() {
  std::string log;
  std::string parent;
  for (int i = 0; i < kLongSessionMessages; ++i) {
    if (i == 4000) {
      log += R"({"checkpoint":true,"messages":[{"role":"user","content":[{"type":"text",)"
             R"("text":"Summary of the work so far."}]}],"logical_parent_uuid":")" +
             parent + R"(","uuid":"cp-one","compaction_kind":"auto"})" + "\n";
    }
    if (i == 7000) {
      // A reply that was abandoned: same parent as the next message.
      log += R"({"role":"assistant","content":[{"type":"text","text":"abandoned"}],"uuid":"dead",)"
             R"("parent_uuid":")" +
             parent + "\"}\n";
      log += R"({"title":"long <session>","type":"session-title"})"
             "\n";
    }
    if (i == 9000) log += R"({"type":"file-history-snapshot","messageId":"x","snapshot":{}})" "\n";
    log += MessageRow(i, parent);
    parent = Uuid(i);
  }
  return log;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "messages" array of an Messages API request body, as sent.
std::string MessagesSpan(const std::string& body) {
  const std::string key = "\"messages\":";
  size_t start = body.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return body.substr(start, i + 1 - start);
    }
  }
  return "";
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

TEST(LongSessionE2E, ResumedSessionWritesAndSendsTheSameBytes) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  std::filesystem::create_directories(h.SessionsDir());
  const std::string log_path = h.SessionsDir() + "/" + kLongSessionId + ".jsonl";
  const std::string before = LongSessionLog();
  std::ofstream(log_path, std::ios::binary) << before;
  ::chmod(log_path.c_str(), 0600);

  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Read", "{\"file_path\": \"" + h.project() + "/notes.txt\"}"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "carry on", "--continue"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "I'll check the current weather in Paris for you.Hello there!\n");

  const auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string after = ReadWholeFile(log_path);
  ASSERT_EQ(after.compare(0, before.size(), before), 0) << "the old rows changed";

  // What the run appended, with its fresh ids and the project folder named.
  static const std::regex kFreshUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // The file-history snapshot record carries the time it was taken.
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  std::string appended = std::regex_replace(after.substr(before.size()), kFreshUuid, "@UUID@");
  appended = std::regex_replace(appended, kTime, "@TIME@");
  appended = ReplaceAll(std::move(appended), h.project(), "@PROJECT@");
  std::string first = ReplaceAll(MessagesSpan(requests[0].body), h.project(), "@PROJECT@");
  std::string second = ReplaceAll(MessagesSpan(requests[1].body), h.project(), "@PROJECT@");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  const std::string got = "appended " + Hex(Fnv1a(appended)) + " " +
                          std::to_string(appended.size()) + "\nfirst " + Hex(Fnv1a(first)) +
                          " " + std::to_string(first.size()) + "\nsecond " +
                          Hex(Fnv1a(second)) + " " + std::to_string(second.size()) + "\n";
  const std::string fixture =
      zedod::testkit::SourceDir() + "/tests/e2e/golden/long_session.sums";
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(fixture, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadWholeFile(fixture)) << "appended rows:\n" << appended;
}

}  // namespace
}  // namespace zedod::e2e
