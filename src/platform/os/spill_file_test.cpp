#include "platform/os/spill_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zedod::platform::os {
namespace {

std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Texts of every size come back byte for byte, NUL bytes and all; dropping
// one, whose space is punched out, leaves its neighbours whole; once all
// are dropped the file starts over.
TEST(SpillFile, TextsComeBackWholeAroundDroppedNeighbours) {
  auto spill = SpillFile::Create(::testing::TempDir());
  ASSERT_TRUE(spill) << spill.error().What();
  const std::vector<std::string> texts = {Noise(5000, 1), "", std::string(3, '\0'),
                                          Noise(3 << 20, 2), Noise(4096, 3), "\xff\xfe"};
  std::vector<SpillFile::Extent> extents;
  for (const std::string& text : texts) {
    auto put = (*spill)->Put(text);
    ASSERT_TRUE(put) << put.error().What();
    extents.push_back(*put);
  }
  for (size_t dropped = 0; dropped < texts.size(); ++dropped) {
    for (size_t i = dropped; i < texts.size(); ++i) {
      auto got = (*spill)->Get(extents[i]);
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_TRUE(*got == texts[i]) << "text " << i << " after " << dropped << " dropped";
    }
    (*spill)->Drop(extents[dropped]);
  }
  EXPECT_EQ((*spill)->live(), 0u);
  auto again = (*spill)->Put("again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 0u);
  EXPECT_EQ((*spill)->Get(*again).value_or(""), "again");
}

// The file has no name in the folder it was made in, and a folder that
// cannot hold it is an error, not a file elsewhere.
TEST(SpillFile, LeavesNoNameAndFailsWhereItCannotBe) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "spill_names";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto spill = SpillFile::Create(dir.string());
  ASSERT_TRUE(spill);
  ASSERT_TRUE((*spill)->Put(Noise(1 << 20, 4)));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_FALSE(SpillFile::Create((dir / "missing").string()));
  EXPECT_FALSE(SpillFile::Create(std::string("/tmp\0x", 6)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zedod::platform::os
