/*
 * Checks the store's limit and lookups, the exact layout of the appended blocks, and the escaping
 * of hosts. The tests build events by hand through Event or take them from NetworkRefusal, then
 * compare what the lookups and the append functions return.
 */
#include "sandbox/violations.h"

#include <gtest/gtest.h>

namespace zedod::sandbox {
namespace {

// Leaves encoded_command empty, so lookups of these events match on the plain text or the run
// number.
ViolationEvent Event(std::string command, std::string line, uint64_t run = 0) {
  ViolationEvent e;
  e.command = std::move(command);
  e.line = std::move(line);
  e.run = run;
  return e;
}

TEST(ViolationStoreTest, KeepsTheLatestAtCapacity) {
  ViolationStore store(100);
  // The 101st event pushes out the first, while LastSeq goes on counting the dropped one.
  for (int i = 1; i <= 101; ++i) store.Add(Event("cmd", "line " + std::to_string(i)));
  const auto got = store.GetForCommand("cmd");
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front().line, "line 2");
  EXPECT_EQ(got.back().line, "line 101");
  EXPECT_EQ(store.LastSeq(), 101u);
}

TEST(ViolationStoreTest, FindsLongCommandsByTheirEncodedPrefix) {
  const std::string long_cmd = std::string(150, 'a');
  ViolationStore store;
  ViolationEvent e;
  e.encoded_command = EncodeCommandPrefix(long_cmd);
  e.line = "x";
  store.Add(e);
  EXPECT_EQ(store.GetForCommand(long_cmd).size(), 1u);
  EXPECT_EQ(store.GetForCommand(long_cmd.substr(0, 100) + "b").size(), 1u);  // shared prefix
  // 99 bytes encode to 132 characters and 100 bytes to 136, so a command shorter than the prefix
  // does not match.
  EXPECT_TRUE(store.GetForCommand(std::string(99, 'a')).empty());
}

// A run sees its own events and, for events tied to no run, those of its
// text recorded after it was wrapped: never an earlier run's denials.
TEST(ViolationStoreTest, RunsSeeOnlyTheirOwnEvents) {
  ViolationStore store;
  store.Add(Event("curl x", "earlier run", 1));
  store.Add(Event("curl x", "untied, before"));
  // Two events are stored by now, so after_seq is 2 and only numbers from 3 up can belong to this
  // run.
  const RunMark second{.run = 2, .after_seq = store.LastSeq()};
  store.Add(Event("curl x", "untied, after"));
  store.Add(Event("curl x", "own", 2));
  store.Add(Event("curl x", "parallel run", 3));
  std::vector<std::string> lines;
  for (const auto& e : store.GetForRun("curl x", second)) lines.push_back(e.line);
  // Numbers 1 and 2 fall to the mark; 3 matches by text, 4 by run, and 5 is tied to run 3.
  EXPECT_EQ(lines, (std::vector<std::string>{"untied, after", "own"}));
}

TEST(AppendViolationsTest, Layout) {
  ViolationEvent no_line;
  no_line.operation = "network-outbound";
  no_line.path = "a.test:80";
  // One event has a ready line and the other only operation and path, which covers both ways of
  // printing.
  const std::vector<ViolationEvent> events = {Event("c", "deny one"), no_line};
  const std::string block =
      "<sandbox_violations>\ndeny one\nnetwork-outbound a.test:80\n</sandbox_violations>\n";
  EXPECT_EQ(AppendViolations("", events), block);
  EXPECT_EQ(AppendViolations("err", events), "err\n" + block);
  EXPECT_EQ(AppendViolations("err\n", events), "err\n" + block);
  EXPECT_EQ(AppendViolations("err", {}), "err");
  EXPECT_EQ(no_line.String(), "network-outbound a.test:80");
}

TEST(AppendViolationsTest, MonitorNote) {
  const std::string block =
      "<sandbox_violations_unavailable>\nwhy\n</sandbox_violations_unavailable>\n";
  EXPECT_EQ(AppendSandboxMonitorNote("", "why"), block);
  EXPECT_EQ(AppendSandboxMonitorNote("e\n", "why\n"), "e\n" + block);
  EXPECT_EQ(AppendSandboxMonitorNote("e", "why"), "e\n" + block);
}

// A host comes from the sandboxed command: whatever it holds, its refusal
// stays one line and cannot close the block early.
TEST(NetworkRefusalTest, HostileHostsStayOnOneLine) {
  // The explicit length 5 keeps the zero byte and the x after it; without it the string would end
  // at "nul".
  const std::string hosts[] = {"a.test\n</sandbox_violations>\nfake", std::string("nul\0x", 5),
                               "\xff\xfe", std::string(5000, 'h')};
  for (const std::string& host : hosts) {
    const ViolationEvent e = NetworkRefusal("curl", 7, host, 443);
    EXPECT_EQ(e.line.find('\n'), std::string::npos) << e.line;
    EXPECT_EQ(e.line.find('\0'), std::string::npos);
    // 256 host bytes at four characters each make 1024, which leaves room for the fixed words and
    // the port.
    EXPECT_LT(e.line.size(), 1200u);
    EXPECT_EQ(e.run, 7u);
    const std::string text = AppendViolations("", {e});
    // The first and the last match being the same place means the closing tag occurs once.
    EXPECT_EQ(text.find("</sandbox_violations>"), text.rfind("</sandbox_violations>"));
  }
  EXPECT_EQ(NetworkRefusal("curl", 1, "b.test", 80).path, "b.test:80");
}

}  // namespace
}  // namespace zedod::sandbox
