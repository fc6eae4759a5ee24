/*
 * Checks the drawn codes from two sides. One test paints the text into an image and has the
 * zbarimg program read it back, and is skipped where that is not installed. The others look at the
 * grid and the text directly: the margin, the half blocks, the number of lines and the data sizes
 * that are refused.
 */
#include "platform/termui/qrcode.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace zedod::platform::termui {
namespace {

// The drawn code as a grey-map image: the terminal's dark background around
// it and in every blank half, light where a block is drawn; 4 pixels per
// module.
std::string ToPgm(const std::string& text) {
  std::vector<std::vector<bool>> light;  // per module row
  size_t start = 0;
  // With no line feed at the end, the last line sets start to size + 1, which ends the loop. Even
  // empty text makes one pass, so light[0] below exists.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    std::vector<bool> top;
    std::vector<bool> bottom;
    while (!line.empty()) {
      // The blocks take three bytes each in UTF-8, so the line is read by character to keep one
      // column per module.
      const base::DecodedRune d = base::DecodeRune(line);
      line.remove_prefix(static_cast<size_t>(d.width));
      top.push_back(d.rune == U'█' || d.rune == U'▀');
      bottom.push_back(d.rune == U'█' || d.rune == U'▄');
    }
    light.push_back(top);
    light.push_back(bottom);
    start = nl + 1;
  }
  const int scale = 4;
  const int border = 8;  // dark terminal background around the code
  const int h = static_cast<int>(light.size());
  const int w = static_cast<int>(light[0].size());
  // A grid of 23 gives 12 text lines, so 24 half rows: the image is (23 + 16) * 4 = 156 pixels
  // wide and (24 + 16) * 4 = 160 high.
  const int pw = (w + 2 * border) * scale;
  const int ph = (h + 2 * border) * scale;
  std::string img = "P5\n" + std::to_string(pw) + " " + std::to_string(ph) + "\n255\n";
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      // Pixels 0 to 31 give -8 to -1, the border; pixel 32 is the first of module 0.
      const int my = y / scale - border;
      const int mx = x / scale - border;
      const bool on = my >= 0 && my < h && mx >= 0 && mx < w &&
                      light[static_cast<size_t>(my)][static_cast<size_t>(mx)];
      img.push_back(on ? static_cast<char>(255) : static_cast<char>(0));
    }
  }
  return img;
}

// Returns what zbarimg read, or an empty string when it could not be run or found no code. Line
// feeds at the end are cut, since the tool adds one to its result.
std::string RunZbar(const std::string& path) {
  std::string cmd = "zbarimg --quiet --raw '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrCodeTest, DecodesBackToTheText) {
  if (system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg not installed";
  const std::string dir = ::testing::TempDir() + "qr-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // Short and long texts need codes of different sizes.
  const std::string texts[] = {
      "https://example.com/login?code=abc123&state=xyz",
      "https://zedod.example/device/" + std::string(300, 'k'),
      "x",
  };
  for (const std::string& text : texts) {
    const auto drawn = RenderQrCode(text);
    ASSERT_TRUE(drawn.has_value()) << text;
    const std::string path = dir + "/code.pgm";
    std::ofstream(path, std::ios::binary) << ToPgm(*drawn);
    EXPECT_EQ(RunZbar(path), text);
  }
  std::filesystem::remove_all(dir);
}

TEST(QrCodeTest, HalfBlocksAndQuietZone) {
  const auto modules = QrModules("hello");
  ASSERT_TRUE(modules.has_value());
  const size_t size = modules->size();
  EXPECT_EQ(size, 21u + 2u);  // version 1 and one module of quiet zone each side
  for (size_t i = 0; i < size; ++i) {
    EXPECT_FALSE((*modules)[0][i]);
    EXPECT_FALSE((*modules)[i][0]);
  }
  const auto drawn = RenderQrCode("hello");
  ASSERT_TRUE(drawn.has_value());
  // Row 0: the quiet zone above the finder pattern's dark top edge.
  EXPECT_EQ(drawn->substr(0, 3 + 7 * 3), "█▀▀▀▀▀▀▀");
  // 23 module rows in 12 text rows; the last half row is the background.
  size_t rows = 1;
  // Lines are joined without a final line feed, so 11 line feeds and the starting 1 make 12.
  for (char c : *drawn) rows += c == '\n' ? 1 : 0;
  EXPECT_EQ(rows, 12u);
  EXPECT_EQ(drawn->substr(drawn->rfind('\n') + 1, 3), "▀");
}

TEST(QrCodeTest, RefusesTooMuchData) {
  // Refused by the length check before the encoder is loaded; the 3000 bytes below pass that check
  // and are refused by the encoder.
  EXPECT_FALSE(RenderQrCode(std::string(8000, 'a')).has_value());
  EXPECT_FALSE(RenderQrCode(std::string(3000, '\xff')).has_value());
  // A zero byte inside the data must not end it: the length comes from the view, not from a
  // terminator.
  EXPECT_TRUE(RenderQrCode(std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace zedod::platform::termui
