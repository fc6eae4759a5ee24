// `zedod -p` end to end leaves the file history of its prompt: the original
// of every file its edits touched, backed up once under the session's folder,
// and a snapshot record per prompt in the session log; a `--continue` run's
// snapshot names the versions the first run left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using nlohmann::json;

std::string Edit(const Harness& h, std::string_view name, std::string_view from,
                 std::string_view to) {
  return json{{"file_path", h.project() + "/" + std::string(name)},
              {"old_string", from},
              {"new_string", to}}
      .dump();
}

// The log's lines as JSON, read apart from zedod's own reader.
std::vector<json> LogLines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::string BackupName(const std::string& path, int version) {
  return base::Sha256Hex(path).substr(0, 16) + "@v" + std::to_string(version);
}

// Lines of a source file of about `bytes`, each different, with text past
// ASCII, and the line "MARK" in the middle.
std::string LargeSource(size_t bytes) {
  std::string text;
  for (long n = 0; text.size() < bytes; ++n) {
    if (n == 20'000) text += "MARK\n";
    text += "  sum_" + std::to_string(n % 97) + " += \"\xc3\xa9t\xc3\xa9 " +
            std::to_string(n * 7919 % 100003) + "\";\n";
  }
  return text;
}

// Small files and a large one, whose backups are written past the page cache,
// come back byte for byte from the history.
TEST(FileHistoryE2E, EditsLeaveBackupsAndSnapshotsAcrossContinue) {
  Harness h;
  h.WriteProjectFile("a.txt", "A0\n");
  h.WriteProjectFile("b.txt", "B0\n");
  const std::string large = LargeSource(3'500'000);
  h.WriteProjectFile("c.txt", large);
  const std::string a = h.project() + "/a.txt", b = h.project() + "/b.txt",
                    c = h.project() + "/c.txt";
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("toolu_a_", {{"Edit", Edit(h, "a.txt", "A0", "A1")},
                                                {"Edit", Edit(h, "b.txt", "B0", "B1")},
                                                {"Edit", Edit(h, "c.txt", "MARK\n", "MARK 1\n")}}),
                    0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto first = h.Run({.args = {"-p", "edit both", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(h.ReadProjectFile("a.txt"), "A1\n");

  auto logs = h.SessionFiles();
  ASSERT_EQ(logs.size(), 1u);
  const std::string session = std::filesystem::path(logs[0]).stem().string();
  const std::string history =
      std::filesystem::path(h.SessionsDir()).parent_path().string() + "/file-history/" + session;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(history)) {
    names.push_back(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {BackupName(a, 1), BackupName(b, 1), BackupName(c, 1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(Slurp(history + "/" + BackupName(a, 1)), "A0\n");
  EXPECT_EQ(Slurp(history + "/" + BackupName(b, 1)), "B0\n");
  EXPECT_TRUE(Slurp(history + "/" + BackupName(c, 1)) == large);

  // The snapshot stands before the prompt it belongs to, naming nothing yet.
  std::vector<json> lines = LogLines(logs[0]);
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(lines[0].value("type", ""), "file-history-snapshot");
  EXPECT_EQ(lines[0]["snapshot"]["trackedFileBackups"], json::object());
  EXPECT_EQ(lines[0]["snapshot"]["userPrompt"], "edit both");
  EXPECT_EQ(lines[0]["messageId"], lines[1]["uuid"]);

  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("toolu_b_", {{"Edit", Edit(h, "a.txt", "A1", "A2")},
                                  {"Edit", Edit(h, "b.txt", "B1", "B2")},
                                  {"Edit", Edit(h, "c.txt", "MARK 1\n", "MARK 2\n")}}),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto second =
      h.Run({.args = {"-p", "edit again", "--continue", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(h.ReadProjectFile("b.txt"), "B2\n");

  std::vector<json> snapshots;
  for (const json& line : LogLines(logs[0])) {
    if (line.value("type", "") == "file-history-snapshot") snapshots.push_back(line);
  }
  ASSERT_EQ(snapshots.size(), 2u);
  const json& files = snapshots[1]["snapshot"]["trackedFileBackups"];
  ASSERT_EQ(files.size(), 3u);
  std::string large_edited = large;
  large_edited.replace(large.find("MARK\n"), 5, "MARK 1\n");
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {a, "A1\n"}, {b, "B1\n"}, {c, large_edited}}) {
    SCOPED_TRACE(path);
    const json& entry = files[path];
    EXPECT_EQ(entry["backupFileName"], BackupName(path, 2));
    EXPECT_EQ(entry["version"], 2);
    EXPECT_EQ(entry["contentHash"], base::Sha256Hex(content));
    EXPECT_TRUE(Slurp(history + "/" + BackupName(path, 2)) == content);
  }
  // The originals are still the first versions.
  EXPECT_EQ(Slurp(history + "/" + BackupName(a, 1)), "A0\n");
  EXPECT_EQ(Slurp(history + "/" + BackupName(b, 1)), "B0\n");
  EXPECT_TRUE(Slurp(history + "/" + BackupName(c, 1)) == large);
}

}  // namespace
}  // namespace zedod::e2e
