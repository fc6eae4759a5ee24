// The file content store and the change reminder's text.
#include "agent/file_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/localenv/filesystem.h"

namespace zedod::agent {
namespace {

using ::testing::HasSubstr;

std::string Lines(int n, std::string_view word) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}\n", word, i);
  return out;
}

TEST(FileChanges, DiffAndContentLimits) {
  // 198 changed lines: 2 header lines + 1 hunk line + 198*2 change lines.
  struct Case {
    std::string name;
    std::string old_content, content;
    std::vector<std::string> want, not_want;
  };
  std::vector<Case> cases = {
      {"small_diff",
       "a\nb\nc\n",
       "a\nB\nc\n",
       {"--- before\n+++ after\n@@", "-b\n+B\n"},
       {"truncated"}},
      {"same_lines", "a\n", "a", {"(no textual differences)"}, {"@@"}},
      {"long_diff",
       Lines(300, "x"),
       Lines(300, "y"),
       {"\n... diff truncated (exceeded 200 lines) ...", "-x1\n"},
       {"+y300"}},
      {"new_content", "", "l1\nl2", {"1\tl1\n2\tl2"}, {"truncated", "@@"}},
      {"content_201_lines",
       "",
       Lines(201, "l"),
       {"200\tl200\n", "... content truncated (200/202 lines shown) ..."},
       {"201\tl201"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = FormatFileChangeReminder("/p/f.txt", false, c.content, c.old_content);
    EXPECT_THAT(text, HasSubstr("/p/f.txt"));
    EXPECT_FALSE(text.ends_with('\n'));
    for (const auto& w : c.want) EXPECT_THAT(text, HasSubstr(w));
    for (const auto& w : c.not_want) EXPECT_THAT(text, ::testing::Not(HasSubstr(w)));
  }
  std::string deleted = FormatFileChangeReminder("/p/f.txt", true, "", "");
  EXPECT_THAT(deleted, HasSubstr("/p/f.txt"));
}

TEST(FileChanges, TruncationCountsNewlines) {
  // A diff of exactly 200 line feeds has 201 pieces: truncated, though all
  // its lines remain; one of 199 is not.
  EXPECT_EQ(TruncateDiff("a\nb\nc", 2), "a\nb");
  EXPECT_EQ(TruncateDiff("a\nb\n", 2), "a\nb");
  EXPECT_EQ(TruncateDiff("a", 5), "a");
  EXPECT_EQ(FormatContentWithLimit("a\n", 5), "1\ta\n2\t\n");
  EXPECT_EQ(FormatContentWithLimit("a\nb\nc", 2),
            "1\ta\n2\tb\n... content truncated (2/3 lines shown) ...\n");
  // Removing k lines gives 2 header lines, 1 hunk line and k lines: 200
  // line feeds at k = 197 (truncated, all lines kept), 199 at k = 196.
  for (int k : {196, 197}) {
    SCOPED_TRACE(k);
    std::string text = FormatFileChangeReminder("/f", false, "", Lines(k, "o"));
    EXPECT_THAT(text, HasSubstr(fmt::format("-o{}", k)));
    EXPECT_EQ(text.find("diff truncated") != std::string::npos, k == 197);
  }
}

TEST(FileChanges, StoreDetectsOnceAndSyncs) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "file_changes_store";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "mem");
  auto fs = std::make_shared<cli::localenv::FS>();
  FileContentStore store(fs, {(dir / "mem").string()});
  const std::string a = (dir / "a").string(), b = (dir / "b").string(),
                    m = (dir / "mem/x").string();
  std::ofstream(a) << "one\n";
  std::ofstream(b) << "b";
  std::ofstream(m) << "m";
  store.RecordWrite(a, "one\n");
  store.RecordWrite(b, "b");
  store.RecordWrite(m, "m");
  EXPECT_TRUE(store.DetectChanges().empty());

  std::ofstream(a) << "two\n";
  std::ofstream(m) << "changed";
  std::filesystem::remove(b);
  auto changes = store.DetectChanges();
  EXPECT_EQ(changes, (std::vector<FileChange>{{a, false, "two\n", "one\n"}, {b, true, "", ""}}));
  EXPECT_TRUE(store.DetectChanges().empty());

  // Back after its deletion was reported: a change without old content.
  std::ofstream(b) << "again";
  changes = store.DetectChanges();
  EXPECT_EQ(changes, (std::vector<FileChange>{{b, false, "again", ""}}));

  // Changed and changed back before anyone looked: nothing.
  std::ofstream(a) << "three\n";
  std::ofstream(a) << "two\n";
  EXPECT_TRUE(store.DetectChanges().empty());

  // A sync takes the disk as known and forgets unreadable files.
  std::ofstream(a) << "restored\n";
  std::filesystem::remove(b);
  store.SyncToDisk();
  EXPECT_TRUE(store.DetectChanges().empty());
  std::ofstream(b) << "new";
  EXPECT_TRUE(store.DetectChanges().empty());
  std::filesystem::remove_all(dir);
}

// Large contents are held out of memory, in a spill file or deflated
// without one, but come back byte for byte: text that packs well, bytes
// that do not (held as they are without a spill file), NUL bytes and
// invalid UTF-8; the empty text and one just under the packing size. A
// text's spilled bytes go when it does, moved or not.
TEST(FileChanges, PackedTextKeepsEveryByte) {
  std::string code;
  for (int i = 0; code.size() < (3u << 20); ++i) code += fmt::format("  x{} = f({});\n", i % 97, i);
  std::string noise(PackedText::kPackFrom + 5, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const std::string cases[] = {"", std::string(PackedText::kPackFrom - 1, 'a'), code, noise,
                               std::string("\xff\xfe\0\0", 4) + code};
  auto spill = platform::os::SpillFile::Create(::testing::TempDir());
  ASSERT_TRUE(spill) << spill.error().What();
  for (const auto& file : {std::shared_ptr<platform::os::SpillFile>(), *spill}) {
    for (const std::string& text : cases) {
      const PackedText packed(text, file);
      EXPECT_EQ(packed.size(), text.size());
      EXPECT_EQ(packed.spilled(), file != nullptr && text.size() >= PackedText::kPackFrom);
      EXPECT_TRUE(packed.Text() == text) << text.size();
      if (packed.spilled()) {
        EXPECT_LT(packed.held(), 4096u);
      }
    }
  }
  EXPECT_LT(PackedText(code, nullptr).held(), code.size() / 3);
  EXPECT_LE(PackedText(noise, nullptr).held(), noise.size() + 64);
  EXPECT_EQ((*spill)->live(), 0u);

  PackedText kept(code, *spill);
  PackedText moved(std::move(kept));
  kept = PackedText(noise, *spill);
  EXPECT_EQ((*spill)->live(), code.size() + noise.size());
  kept = std::move(moved);
  EXPECT_TRUE(kept.Text() == code);
  EXPECT_EQ((*spill)->live(), code.size());
}

// A large file the agent wrote is compared like a small one: a change by
// someone else is reported with the exact old content.
TEST(FileChanges, LargeWrittenFileIsComparedWhole) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "file_changes_large";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto fs = std::make_shared<cli::localenv::FS>();
  FileContentStore store(fs, {});
  const std::string path = (dir / "big.txt").string();
  const std::string before = Lines(300000, "line ");
  std::ofstream(path, std::ios::binary) << before;
  store.RecordWrite(path, before);
  EXPECT_TRUE(store.DetectChanges().empty());
  std::string after = before;
  after.replace(after.find("line 150000\n"), 11, "LINE 150000");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << after;
  auto changes = store.DetectChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].old_content == before);
  EXPECT_TRUE(changes[0].content == after);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zedod::agent
