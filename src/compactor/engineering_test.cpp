/*
 * Checks the rule-based compaction through its public functions, mostly by running
 * EngineeringCompress on a two-message conversation: an assistant tool use and the user message
 * with its result. The small builders at the top make those messages, and the shared id is what
 * ties a result to its tool use. Later tests cover what must survive a rewrite, which reminder
 * copies are dropped, and where the current-turn split falls.
 */
#include "compactor/engineering.h"

#include <gtest/gtest.h>

namespace zedod::compactor {
namespace {

using message::Message;

// The input is passed as raw text, so a test can hand over JSON that does not parse.
Message Assistant(std::string id, std::string name, std::string input) {
  return Message{.role = std::string(message::kRoleAssistant),
                 .content = {message::ToolUseBlock{std::move(id), std::move(name),
                                                   base::json::RawJson{std::move(input)}, ""}}};
}

// The id must equal the one given to Assistant, or no rule is found and the content stays.
Message Results(std::string id, std::string content) {
  return Message{.role = std::string(message::kRoleUser),
                 .content = {message::ToolResultBlock{std::move(id), std::move(content), false}}};
}

// A non-empty source is what makes this text a reminder; passing another source gives a distinct
// reminder with the same wording.
Message Reminder(std::string text, std::string source = "todo") {
  return Message{.role = std::string(message::kRoleUser),
                 .content = {message::TextBlock{std::move(text), std::move(source)}}};
}

// Throws if the message is empty or its first block is not a tool result, so a wrong shape fails
// the test instead of comparing nonsense.
std::string ContentOf(const Message& m) {
  return std::get<message::ToolResultBlock>(m.content.at(0)).content;
}

// Must be longer than the longest placeholder in the table below, or the result would be kept.
// That is the cut Bash command: 46 bytes of prefix, 200 of command, three dots and a bracket make
// 250.
const std::string kLong(400, 'x');

TEST(EngineeringRules, ToolResultPlaceholders) {
  // The two lengths sit on either side of the cut: 200 bytes pass whole, 201 lose the last byte
  // and gain three dots.
  const std::string cmd200(200, 'c');
  const std::string cmd201(201, 'c');
  struct Case {
    std::string tool, input, content, want;
  } cases[] = {
      {"Read", R"({"file_path":"/a/b.go"})", kLong,
       "[Read result cleared to save context: file_path=/a/b.go]"},
      {"Grep", R"({"pattern":"foo"})", kLong, "[Grep result cleared to save context: pattern=foo]"},
      {"Grep", R"({"pattern":"foo","path":"src"})", kLong,
       "[Grep result cleared to save context: pattern=foo path=src]"},
      {"Glob", R"({"pattern":"*.h"})", kLong, "[Glob result cleared to save context: pattern=*.h]"},
      {"Bash", R"({"command":")" + cmd200 + "\"}", kLong,
       "[Bash result cleared to save context: command=" + cmd200 + "]"},
      {"Bash", R"({"command":")" + cmd201 + "\"}", kLong,
       "[Bash result cleared to save context: command=" + cmd200 + "...]"},
      {"WebFetch", R"({"url":"https://x.example"})", kLong,
       "[WebFetch result cleared to save context: url=https://x.example]"},
      {"WebSearch", R"({"query":"q"})", kLong, "[WebSearch result cleared to save context: query=q]"},
      {"Diff", R"({})", kLong, "[Diff result cleared to save context]"},
      {"PDF", R"({"file_path":"d.pdf"})", kLong, "[PDF result cleared to save context: file_path=d.pdf]"},
      {"BackgroundTaskOutput", R"({"task_id":"t7"})", kLong,
       "[Task output cleared to save context: task_id=t7]"},
      // Inputs that do not decode, or fields of another type, read as empty.
      {"Read", "not json{", kLong, "[Read result cleared to save context: file_path=]"},
      {"Read", R"({"file_path":42})", kLong, "[Read result cleared to save context: file_path=]"},
      {"Read", std::string("\xff\xfe\0", 3), kLong, "[Read result cleared to save context: file_path=]"},
      // Kept: shorter than the placeholder, no rule, already compressed.
      {"Read", R"({"file_path":"/a"})", "tiny", "tiny"},
      {"Edit", R"({"file_path":"/a"})", kLong, kLong},
      {"Read", R"({"file_path":"/a"})", kLong + " cleared to save context", kLong + " cleared to save context"},
      {"Bash", R"({"command":"ls"})", kLong + "has been omitted to save context",
       kLong + "has been omitted to save context"},
  };
  for (const auto& c : cases) {
    auto [out, changed] = EngineeringCompress({Assistant("t1", c.tool, c.input), Results("t1", c.content)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(ContentOf(out[1]), c.want) << c.tool << " " << c.input;
    // The flag has to agree with the text: rows whose wanted text equals the content also prove
    // that nothing is reported as changed.
    EXPECT_EQ(changed, c.want != c.content) << c.tool;
  }
}

TEST(EngineeringRules, ACommandCutInsideAMultiByteCharacterStillCompresses) {
  // 199 single-byte letters and a two-byte character make 201 bytes, so the cut at 200 keeps only
  // the first half of that character.
  std::string cmd(199, 'a');
  cmd += "\xc3\xa9";  // the 200th byte is the first byte of "é"
  auto [out, changed] = EngineeringCompress(
      {Assistant("t1", "Bash", R"({"command":")" + cmd + "\"}"), Results("t1", kLong)});
  EXPECT_TRUE(changed);
  // The expected text is cut by bytes in the same way, so it ends in the same partial character.
  EXPECT_EQ(ContentOf(out[1]), "[Bash result cleared to save context: command=" + cmd.substr(0, 200) + "...]");
}

TEST(EngineeringRules, UnknownToolUseIdIsKept) {
  // Read has a rule and the content is long enough, so only the unmatched id can keep the result.
  auto [out, changed] = EngineeringCompress({Assistant("t1", "Read", "{}"), Results("other", kLong)});
  EXPECT_FALSE(changed);
  EXPECT_EQ(ContentOf(out[1]), kLong);
}

TEST(EngineeringRules, ImagesBecomeANoticeAndMetaIsKept) {
  // Usage, ids and meta are all filled in because the message is rebuilt when its image is
  // replaced, and each of them has to come through the copy.
  Message m{.role = std::string(message::kRoleUser),
            .content = {message::TextBlock{"look"}, message::ImageBlock{"image/png", "AAAA"}},
            .usage = message::TokenUsage{.input_tokens = 5},
            .uuid = "u1",
            .parent_uuid = "p0"};
  m.meta.emplace().kind = std::string(message::kKindUserInput);
  auto [out, changed] = EngineeringCompress({m});
  ASSERT_TRUE(changed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].uuid, "u1");
  EXPECT_EQ(out[0].parent_uuid, "p0");
  EXPECT_EQ(out[0].meta, m.meta);
  EXPECT_EQ(out[0].usage, m.usage);
  // The text block stays at index 0 and the notice stands at index 1, where the image was.
  EXPECT_EQ(std::get<message::TextBlock>(out[0].content[1]),
            message::TextBlock{std::string(kImageClearedNotice)});
}

TEST(EngineeringRules, RepeatedRemindersLeaveEarlierMessages) {
  Message mixed = Reminder("r1");
  mixed.content.push_back(message::TextBlock{"typed"});
  std::vector<Message> in = {Reminder("r1"),  // only repeats: dropped whole
                             mixed,           // loses the reminder, keeps the text
                             Reminder("r2"),  // repeated with another source: kept
                             Reminder("r1")};
  in.back().content.push_back(message::TextBlock{"r1", "todo"});  // repeat inside one message
  in.push_back(Reminder("r2", "other"));
  auto [out, changed] = EngineeringCompress(in);
  EXPECT_TRUE(changed);  // only reminders went
  // Five messages went in, and only the first, which held just a repeated reminder, disappears.
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(out[0].content.size(), 1u);
  EXPECT_EQ(std::get<message::TextBlock>(out[0].content[0]).text, "typed");
  EXPECT_EQ(out[1], in[2]);
  // Both copies of "r1" sit in the newest message that holds it, so neither is older than the
  // other and both stay.
  EXPECT_EQ(out[2].content.size(), 2u);
  auto [same, none] = DeduplicateReminders({Reminder("a"), Reminder("b")});
  // With no repeats the flag must be false, even though reminders were found.
  EXPECT_FALSE(none);
  EXPECT_EQ(same.size(), 2u);
}

TEST(EngineeringRules, CurrentTurnSparesTheNewerHalfOfItsResults) {
  // One uncompressed result message: it is compressed too.
  auto one = EngineeringCompressCurrentTurn({Assistant("a", "Read", "{}"), Results("a", kLong)});
  // One result halves to zero spared messages, so even the newest is replaced.
  EXPECT_NE(ContentOf(one[1]), kLong);
  // Five: the two newest and everything after the older of them stay whole.
  std::vector<Message> five;
  for (int i = 0; i < 5; ++i) {
    std::string id = "t" + std::to_string(i);
    five.push_back(Assistant(id, "Read", R"({"file_path":"f"})"));
    five.push_back(Results(id, kLong));
  }
  auto out = EngineeringCompressCurrentTurn(five);
  for (int i = 0; i < 5; ++i) {
    // Results sit at the odd indexes. Half of five is two, so the split falls on index 7: results
    // 0 to 2 are replaced, 3 and 4 stay.
    EXPECT_EQ(ContentOf(out[2 * i + 1]) == kLong, i >= 3) << i;
  }
  // No messages means an early return, before any counting or indexing.
  EXPECT_TRUE(EngineeringCompressCurrentTurn({}).empty());
}

}  // namespace
}  // namespace zedod::compactor
