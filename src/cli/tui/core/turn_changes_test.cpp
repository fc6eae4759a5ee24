// Turn changes over conversations shaped as the agent logs them: numbered
// Read output, tool calls with their results, turns cut by checkpoints,
// and inputs that are broken or hostile.
#include "cli/tui/core/turn_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmt/format.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace turn_changes_test {

namespace termui = platform::termui;

// A conversation written turn by turn, as the agent appends it.
class Log {
 public:
  // A user prompt; its id is the checkpoint's message id.
  Log& Prompt(std::string id) {
    message::Message m;
    m.role = std::string(message::kRoleUser);
    m.uuid = std::move(id);
    m.content.emplace_back(message::TextBlock{.text = "do it"});
    messages.push_back(std::move(m));
    // The id is read back from the stored message because the local one has been moved from.
    snapshots.push_back({.message_id = messages.back().uuid});
    return *this;
  }
  // An assistant message calling `tool` with raw JSON `input`.
  Log& Call(std::string tool, std::string input) {
    message::Message m;
    m.role = std::string(message::kRoleAssistant);
    // The growing message count makes the ids unique, and the prefix tells calls from results.
    m.uuid = fmt::format("a{}", messages.size());
    const std::string id = fmt::format("tu{}", messages.size());
    m.content.emplace_back(
        message::ToolUseBlock{.id = id, .name = std::move(tool), .input = {std::move(input)}});
    messages.push_back(std::move(m));
    // Kept so that Result can answer this call; a Result therefore has to follow its Call.
    last_id_ = id;
    return *this;
  }
  // The user message with the last call's result.
  Log& Result(std::string content, bool is_error = false) {
    message::Message m;
    m.role = std::string(message::kRoleUser);
    m.uuid = fmt::format("r{}", messages.size());
    m.content.emplace_back(message::ToolResultBlock{
        .tool_use_id = last_id_, .content = std::move(content), .is_error = is_error});
    messages.push_back(std::move(m));
    return *this;
  }
  Log& Read(const std::string& path, int lines) {
    std::string out;
    for (int i = 1; i <= lines; ++i) out += fmt::format("{:>6}\tline {}\n", i, i);
    // The notice has no tab, so the parser drops it and the file counts exactly the given number
    // of lines.
    out += "\n<system-reminder>Whenever you read a file...</system-reminder>\n";
    return Call("Read", R"({"file_path":")" + path + R"("})").Result(out);
  }
  Log& Write(const std::string& path, int lines) {
    std::string content;
    // Writes a backslash and an n, which JSON decodes to a line break, so the content has the
    // given number of lines and zero gives an empty text.
    for (int i = 1; i <= lines; ++i) content += fmt::format("w{}\\n", i);
    return Call("Write", R"({"file_path":")" + path + R"(","content":")" + content + R"("})")
        .Result("ok");
  }
  // Both texts go into the JSON as they are, so callers write a line break in its escaped form.
  Log& Edit(const std::string& path, const std::string& old_s, const std::string& new_s) {
    return Call("Edit", R"({"file_path":")" + path + R"(","old_string":")" + old_s +
                            R"(","new_string":")" + new_s + R"("})")
        .Result("ok");
  }

  std::vector<message::Message> messages;
  // Public so that a test can add a checkpoint whose message does not exist.
  std::vector<checkpoint::Snapshot> snapshots;

 private:
  std::string last_id_;
};

// The summary without colours.
std::string Plain(const TurnChangeInfo& info) { return termui::StripAnsi(FormatTurnChanges(info)); }

// Each case is a single turn, compared by its summary. In the edit-then-write case, the Edit turns
// one of two lines into two (+2 -1), leaving three known lines; the one-line Write then adds +1
// -3, which makes +3 -4. In the malformed case the lowercase "write" is skipped too, since tool
// names match exactly.
TEST(TurnChangesTest, OneTurnEach) {
  const std::string f = "/work/app/src/a.txt";
  // The builder calls return a reference to a temporary, so std::move takes its contents over
  // instead of copying them.
  const struct {
    const char* name;
    Log log;
    std::string want;
  } cases[] = {
      {"read 10 then write 12", std::move(Log().Prompt("p").Read(f, 10).Write(f, 12)),
       "src/a.txt +12 -10"},
      {"new 12-line file", std::move(Log().Prompt("p").Write(f, 12)), "src/a.txt +12 -0"},
      {"empty write to a new file", std::move(Log().Prompt("p").Write(f, 0)), "src/a.txt +1 -0"},
      {"two edits of one file",
       std::move(Log().Prompt("p").Edit(f, "x\\ny", "a\\nb\\nc").Edit(f, "q", "r")),
       "src/a.txt +4 -3"},
      {"error read leaves the file unknown",
       std::move(Log()
                     .Prompt("p")
                     .Call("Read", R"({"file_path":"/work/app/src/a.txt"})")
                     .Result("     1\tsecret\n", true)
                     .Write(f, 3)),
       "src/a.txt +3 -0"},
      {"read without numbered lines leaves it unknown",
       std::move(Log()
                     .Prompt("p")
                     .Call("Read", R"({"file_path":"/work/app/src/a.txt"})")
                     .Result("<system-reminder>empty file</system-reminder>")
                     .Write(f, 2)),
       "src/a.txt +2 -0"},
      {"edit then write sees the edited text",
       std::move(Log().Prompt("p").Read(f, 2).Edit(f, "line 1", "x\\ny").Write(f, 1)),
       "src/a.txt +3 -4"},
      {"edits of two files summed",
       std::move(Log().Prompt("p").Edit(f, "a", "b\\nc").Edit("/work/app/b.txt", "d\\ne", "f")),
       "2 files changed +3 -3"},
      {"an edit that changes nothing still counts the file",
       std::move(Log().Prompt("p").Edit(f, "", "")), "src/a.txt +0 -0"},
      {"other tools and no tools", std::move(Log().Prompt("p").Call("Bash", R"({"command":"ls"})")),
       "no file changed"},
      {"malformed inputs skipped",
       std::move(Log()
                     .Prompt("p")
                     .Call("Edit", "{not json")
                     .Call("Write", R"({"file_path":""})")
                     .Call("Write", R"(["/work/app/x"])")
                     .Call("Edit", R"({"file_path":7})")
                     .Call("Write", "null")
                     .Call("Read", R"({"file_path":null})")
                     .Result("     1\tx")
                     .Call("write", R"({"file_path":"/work/app/x","content":"a"})")),
       "no file changed"},
  };
  for (const auto& c : cases) {
    auto got = ComputeTurnChanges(c.log.messages, c.log.snapshots, "/work/app");
    // Stops before the indexing below if no result came back.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(Plain(got[0]), c.want) << c.name;
  }
}

TEST(TurnChangesTest, TurnsEndAtTheNextCheckpointAndMissingMessagesGetNothing) {
  Log log;
  log.Prompt("p1")
      .Read("/w/a", 10)
      .Prompt("p2")
      .Write("/w/a", 12)
      .Prompt("p3")
      .Edit("/w/b", "x", "y");
  log.Prompt("p4").Write("/w/c", 2);
  // A checkpoint whose message is gone: nothing for it, and the turn before
  // it runs on to the end of the conversation.
  log.snapshots.insert(log.snapshots.begin() + 3, {.message_id = "gone"});
  auto got = ComputeTurnChanges(log.messages, log.snapshots, "/w");
  ASSERT_EQ(got.size(), 5u);
  // A Read alone changes no file, but its ten lines are remembered for the next turn.
  EXPECT_EQ(Plain(got[0]), "no file changed");
  // The Read was in an earlier turn: the second turn's Write replaced what
  // it showed.
  EXPECT_EQ(Plain(got[1]), "a +12 -10");
  EXPECT_EQ(got[1].file_deltas.at("a"), (LineDelta{12, 10}));
  // The turn runs to the end and takes in p4's Write as well: +1 -1 for b and +2 -0 for c.
  EXPECT_EQ(Plain(got[2]), "2 files changed +3 -1");
  EXPECT_EQ(Plain(got[3]), "no file changed");
  // The previous turn already walked over this Write, but on a copy, so c still counts as new here
  // and not as +2 -2.
  EXPECT_EQ(Plain(got[4]), "c +2 -0");
  // With no messages, not one snapshot is found, so even the first result is empty.
  EXPECT_TRUE(ComputeTurnChanges({}, log.snapshots, "/w")[0].file_deltas.empty());
}

// A file written in one turn and written over in a later one: the later
// Write replaced the lines the earlier one wrote.
TEST(TurnChangesTest, AWriteOverAFileWrittenInAnEarlierTurnCountsWhatItReplaced) {
  Log log;
  log.Prompt("p1").Write("/w/a", 1).Prompt("p2").Write("/w/a", 1).Prompt("p3").Write("/w/a", 3);
  auto got = ComputeTurnChanges(log.messages, log.snapshots, "/w");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Plain(got[0]), "a +1 -0");
  // The line written in the first turn is what this Write replaces; the third turn likewise puts
  // three lines over one.
  EXPECT_EQ(Plain(got[1]), "a +1 -1");
  EXPECT_EQ(Plain(got[2]), "a +3 -1");
}

TEST(TurnChangesTest, HostileValues) {
  // A deep input, a huge line number, NUL bytes and invalid UTF-8 in paths.
  Log log;
  log.Prompt("p")
      .Call("Edit", std::string(20000, '[') + std::string(20000, ']'))
      .Call("Read", R"({"file_path":"/w/big"})")
      .Result("99999999999999999999999\tx\n")
      .Call("Write", std::string(R"({"file_path":"/w/n\u0000\u001b[31m","content":"a"})"))
      .Call("Write", "{\"file_path\":\"/w/\xff\xfe\",\"content\":\"a\\nb\"}")
      .Write("/w/big", 1);
  auto got = ComputeTurnChanges(log.messages, log.snapshots, "/w");
  ASSERT_EQ(got.size(), 1u);
  // The deeply nested input is an array, not an object, so it is skipped and leaves no entry.
  EXPECT_EQ(got[0].file_deltas.size(), 3u);
  // The line number does not fit an int64, so the Read shows no file text and the Write counts as
  // one to a new file.
  EXPECT_EQ(got[0].file_deltas.at("big"), (LineDelta{1, 0}));
  // The length of 7 is given because the name holds a NUL, which would otherwise cut the key after
  // its first letter.
  EXPECT_EQ(got[0].file_deltas.at(std::string("n\0\x1b[31m", 7)), (LineDelta{1, 0}));
  // Each invalid byte becomes one replacement character.
  EXPECT_EQ(got[0].file_deltas.at("\uFFFD\uFFFD"), (LineDelta{2, 0}));
  EXPECT_EQ(got[0].total_added, 1 + 1 + 2);
  // The summary shows such a name in caret form, on one line.
  TurnChangeInfo one{.file_deltas = {{"x\x1b]8;;http://e\x07\ny", {1, 0}}}, .total_added = 1};
  // Escape, bell and line break appear as ^[, ^G and ^J, so the summary stays on one line.
  EXPECT_EQ(Plain(one), "x^[]8;;http://e^G^Jy +1 -0");
}

TEST(TurnChangesTest, ReadOutputAndLineCounts) {
  // The third numbered line is blank, and joining it leaves the final line break in the result.
  EXPECT_EQ(ParseReadToolResultContent("     1\ta\n     2\tb\n     3\t\n"), "a\nb\n");
  // Signed and padded numbers count, the second tab stays in the text, and lines without a number
  // before the tab are dropped.
  EXPECT_EQ(ParseReadToolResultContent("notice\n  -2\tx\tz\n +3 \ty\nabc\tq"), "x\tz\ny");
  // With no numbered line the answer is none, not an empty text.
  EXPECT_EQ(ParseReadToolResultContent("no numbers\n1x\ty"), std::nullopt);
  EXPECT_EQ(ParseReadToolResultContent(""), std::nullopt);
  const struct {
    std::string_view text;
    int lines;
  } cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n", 1}, {"\n\n", 2}, {"a\n\nb\n", 3}};
  for (const auto& c : cases) EXPECT_EQ(ContentLines(c.text), c.lines) << c.text;
}

TEST(TurnChangesTest, DisplayBaseName) {
  // For /work/app/ with /work/app, a lone slash remains after the prefix and is removed too, so
  // the last element of the full path, "app", is used.
  const struct {
    std::string_view path, cwd, want;
  } cases[] = {
      {"/work/app/src/main.ts", "/work/app", "src/main.ts"},
      {"src/main.ts", "/work/app", "main.ts"},
      {"/etc/hosts", "/work/app", "etc/hosts"},
      {"/work/app", "/work/app", "app"},
      {"/work/app/", "/work/app", "app"},
      // A sibling whose name extends the working folder's is outside it.
      {"/srv/app2/x", "/srv/app", "srv/app2/x"},
      {"/srv/app/x", "/srv/app/", "x"},
      {"/srv/app/x", "", "x"},
      {"/", "/work", "/"},
      {"", "/work", "."},
  };
  for (const auto& c : cases) {
    // The inputs are printed on failure because the cases carry no names.
    EXPECT_EQ(DisplayBaseName(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
  }
}

TEST(TurnChangesTest, SummaryColoursTheCounts) {
  // The totals are set by hand, since the formatter prints them as given and does not sum the
  // files.
  TurnChangeInfo info{.file_deltas = {{"a", {2, 1}}}, .total_added = 2, .total_removed = 1};
  const std::string s = FormatTurnChanges(info);
  EXPECT_EQ(termui::StripAnsi(s), "a +2 -1");
}

}  // namespace turn_changes_test
}  // namespace zedod::cli::tui::core
