// Image attachments: path cleaning, media types, Git LFS pointers, the size
// limit at its edge, and paths that must never be read (FIFOs, devices).
#include "cli/tui/core/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::tui::core {
namespace {

// Checks the image helpers against real files in temporary directories, and the clipboard route
// against a shell script standing in for wl-paste. WriteBytes fills the files, replacing earlier
// content, so one path can serve several sizes. ScopedImageEnv points the lookup at the script and
// restores the variables when a test ends, and ClipboardTempFiles counts what the clipboard route
// leaves behind. Expected error texts are mostly compared in full, so rewording a message in the
// code breaks these tests.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first case needs three steps in order: trimming exposes the quotes, removing them exposes
// the tilde, and only then can home be put in.
TEST(ImagesTest, CleanPathUndoesQuotesEscapesAndHome) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  '~/shots/a b.png'  ", "/home/u/shots/a b.png"},
      {"\"/tmp/x.png\"", "/tmp/x.png"},
      {"/tmp/My\\ Shot\\ \\(1\\).png", "/tmp/My Shot (1).png"},
      {"~", "/home/u"},
      {"~other/a.png", "~other/a.png"},
      {"'/tmp/a.png\"", "'/tmp/a.png\""},  // quotes that do not match stay
      {"'", "'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in, "/home/u"), c.want) << c.in;
  EXPECT_EQ(CleanPath("~/a.png", ""), "~/a.png");  // home unknown
}

// "e.jpeg.txt" shows that the last dot decides, and "/dir.png/file" that a dot in a folder name
// does not count.
TEST(ImagesTest, MediaTypeByLastExtension) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"a.png", "image/png"},
      {"/x/A.PNG", "image/png"},
      {"b.jpg", "image/jpeg"},
      {"b.JPEG", "image/jpeg"},
      {"c.gif", "image/gif"},
      {"d.webp", "image/webp"},
      {"e.jpeg.txt", ""},
      {"/dir.png/file", ""},
      {"png", ""},
      {"", ""},
      {"a.svg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectMediaType(c.path), c.want) << c.path;
}

TEST(ImagesTest, GitLFSPointerAfterMarksAndBlankLines) {
  const std::string line = "version https://git-lfs.github.com/spec/v1\noid sha256:ab\nsize 3\n";
  EXPECT_TRUE(IsGitLFSPointer(line));
  EXPECT_TRUE(IsGitLFSPointer("\xEF\xBB\xBF\r\n\n \t" + line));
  // The byte 0x89 is neither a mark nor white space, so skipping stops at once and the version
  // line further on is not reached.
  EXPECT_FALSE(IsGitLFSPointer("\x89PNG\r\n" + line));
  EXPECT_FALSE(IsGitLFSPointer("version https://git-lfs.github.com/spec/v"));
  // The explicit length of 8 keeps the leading NUL and the seven letters; without it the string
  // would end at the NUL and be empty.
  EXPECT_FALSE(IsGitLFSPointer(std::string("\0version", 8)));
}

TEST(ImagesTest, LoadsRegularFilesWithinTheLimitOnly) {
  localenv::testing::TempDir dir;
  const std::string ok = dir.path() + "/shot one.png";
  WriteBytes(ok, "\x89PNG data");
  // Quotes and a backslash escape together: both are undone, so the result must carry the plain
  // path in `ok`.
  auto img = TryLoadImage("'" + dir.path() + "/shot\\ one.png'", "");
  ASSERT_TRUE(img.has_value()) << img.error().What();
  EXPECT_EQ(img->path, ok);
  EXPECT_EQ(img->media_type, "image/png");
  EXPECT_EQ(img->data, base::Base64Encode("\x89PNG data"));
  EXPECT_EQ(img->index, 0);

  // The two sides of the limit: 5242880 bytes load, and one byte more is refused with both numbers
  // in the message.
  const std::string exact = dir.path() + "/exact.jpg";
  WriteBytes(exact, std::string(kMaxImageBytes, 'x'));
  EXPECT_TRUE(TryLoadImage(exact, "").has_value());
  const std::string over = dir.path() + "/over.jpg";
  WriteBytes(over, std::string(kMaxImageBytes + 1, 'x'));
  auto big = TryLoadImage(over, "");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().What(), "image too large (5242881 bytes, max 5242880)");

  const std::string lfs = dir.path() + "/lfs.png";
  // The name ends in .png, so the type check passes and the content has to give the pointer away,
  // here behind a byte-order mark and a newline.
  WriteBytes(lfs, "\xEF\xBB\xBF\nversion https://git-lfs.github.com/spec/v1\nsize 1\n");
  auto pointer = TryLoadImage(lfs, "");
  ASSERT_FALSE(pointer.has_value());
  EXPECT_EQ(pointer.error().What(), lfs +
                                        " is an unfetched Git LFS pointer, not the actual image; "
                                        "run `git lfs pull` first");

  EXPECT_EQ(TryLoadImage(dir.path() + "/a.txt", "").error().What(), "not an image path");
  EXPECT_FALSE(TryLoadImage(dir.path() + "/missing.png", "").has_value());
}

TEST(ImagesTest, NeverOpensFifosDevicesOrFolders) {
  // Opening a FIFO nobody writes to would block this thread for good.
  localenv::testing::TempDir dir;
  const std::string fifo = dir.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.path() + "/folder.png";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The link's own name passes the extension check; stat then follows it to the device, which is
  // not a regular file.
  const std::string link = dir.path() + "/zero.png";
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  for (const std::string& p : {fifo, folder, link}) {
    auto r = TryLoadImage(p, "");
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().What(), p + " is not a regular file");
  }
}

TEST(ImagesTest, ClipboardFileLimitsAndEmptyPicture) {
  localenv::testing::TempDir dir;
  const std::string path = dir.path() + "/clip.png";
  WriteBytes(path, std::string(kMaxImageBytes, 'p'));
  auto exact = ReadClipboardImageFile(path);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->path, "clipboard");
  EXPECT_EQ(exact->media_type, "image/png");
  WriteBytes(path, std::string(kMaxImageBytes + 1, 'p'));
  EXPECT_EQ(ReadClipboardImageFile(path).error().What(),
            "clipboard image too large (5242881 bytes, max 5242880)");
  WriteBytes(path, "");
  EXPECT_EQ(ReadClipboardImageFile(path).error().What(), "clipboard image is empty");
  // For a missing file stat fails without a message of its own, so the error comes from the read,
  // with the prefix added around it. Only the prefix is compared.
  EXPECT_TRUE(ReadClipboardImageFile(dir.path() + "/none.png")
                  .error()
                  .What()
                  .starts_with("read temp file: "));
}

// Sets environment variables for one test and puts them back.
class ScopedImageEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. `had`
  // tells an unset variable from an empty one, so that it can be unset again.
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedImageEnv() {
    // Goes backwards so that, if a name was set twice, its first saved value is restored last and
    // wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name, it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name);
      }
    }
  }

 private:
  struct Saved {
    // The pointer is kept, not the text, so the name must outlive this object; the tests pass
    // string literals.
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

size_t ClipboardTempFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The prefix must match the template in TryLoadClipboardImage, or the count would be zero
    // whatever was left behind.
    if (e.path().filename().string().starts_with("clipboard-")) ++n;
  }
  return n;
}

TEST(ImagesTest, ClipboardThroughTheWaylandToolAndNoTempFileLeft) {
  localenv::testing::TempDir bin;
  localenv::testing::TempDir tmp;
  ScopedImageEnv env;
  // PATH holds just the script's folder, so no installed tool can be picked. The scripts therefore
  // get by with shell built-ins, and their interpreter is named by its full path.
  env.Set("PATH", bin.path());
  // temp_directory_path reads TMPDIR, which puts the temporary picture where it can be counted.
  env.Set("TMPDIR", tmp.path());
  env.Set("WAYLAND_DISPLAY", "wayland-test");
  const std::string tool = bin.path() + "/wl-paste";
  const struct {
    std::string script;
    std::string want_err;  // empty: the picture is read
  } cases[] = {
      {"[ \"$3\" = image/png ] && printf 'PNGDATA'", ""},
      {"exit 0", "clipboard image is empty"},
      {"echo 'No image' >&2; exit 1", "clipboard read: wl-paste exited with status 1"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary that closes at the end of the statement; a script still open for
    // writing could fail to run.
    std::ofstream(tool) << "#!/bin/sh\n" << c.script << "\n";
    // OnPath asks for execute permission, so without this the tool would count as absent.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    auto r = TryLoadClipboardImage();
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(r->path, "clipboard");
      EXPECT_EQ(r->data, base::Base64Encode("PNGDATA"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.want_err);
    }
    // Checked after success and failure alike, since the file must be gone whichever way the call
    // returned.
    EXPECT_EQ(ClipboardTempFiles(tmp.path()), 0u) << c.script;
  }
}

TEST(ImagesTest, ClipboardWithoutToolsIsUnavailable) {
  // Displays but no tools on the PATH: reported, nothing run.
  ScopedImageEnv env;
  // Both displays are set, so the missing tools alone must lead to the error.
  env.Set("PATH", "/nonexistent");
  env.Set("DISPLAY", ":99");
  env.Set("WAYLAND_DISPLAY", "wayland-9");
  auto r = TryLoadClipboardImage();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "clipboard image unavailable");
}

TEST(ImagesTest, BlocksAndNamesInOrder) {
  // "clipboard" has no slash and must come back whole, while "/a/b/one.png" is cut to "one.png".
  const std::vector<PendingImage> imgs = {{"/a/b/one.png", "image/png", "AAA=", 1},
                                          {"clipboard", "image/png", "BBB=", 2},
                                          {"two.gif", "image/gif", "CCC=", 3}};
  EXPECT_EQ(PendingImageNames(imgs), (std::vector<std::string>{"one.png", "clipboard", "two.gif"}));
  const auto blocks = PendingImagesToBlocks(imgs);
  ASSERT_EQ(blocks.size(), 3u);
  // get_if gives null when the block holds another alternative, so the assertion must come before
  // the fields are read.
  const auto* third = std::get_if<message::ImageBlock>(&blocks[2]);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->media_type, "image/gif");
  EXPECT_EQ(third->data, "CCC=");
  EXPECT_TRUE(PendingImagesToBlocks({}).empty());
}

}  // namespace
}  // namespace zedod::cli::tui::core
