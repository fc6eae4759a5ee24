// The editor core: paste insertion and placeholders, image attachments and
// their selection, snapshots, and the height that follows the wrapped text.
#include "cli/tui/composer/editor_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/utf8.h"
#include "cli/localenv/test_util.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

using termui::KeyMsg;
using termui::KeyType;

std::u32string EditorRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    out.push_back(r.rune);
    // Steps by at least one byte, so the loop ends even if a decode reports a width of 0.
    i += static_cast<size_t>(std::max(1, r.width));
  }
  return out;
}

// Builds the key a bracketed paste arrives as: the whole text in one message, with the last field
// marking it as a paste.
KeyMsg EditorPasteKey(std::string_view text) {
  return KeyMsg{KeyType::kRunes, EditorRunes(text), false, true};
}
KeyMsg EditorKey(KeyType type) { return KeyMsg{type, {}, false, false}; }

// With the prompt's two cells off, the text wraps at 78. The box is focused because many tests
// send it keys.
EditorCore NewTestBox(bool images_disabled = false, std::string home = "") {
  EditorCore box({.prompt = "> ", .images_disabled = images_disabled, .home = std::move(home)});
  box.SetWidth(80);
  (void)box.Focus();
  return box;
}

// Lines(3, 2) is "aa\nbb\ncc": a different letter per line and no newline at the end, so n is also
// the line count a placeholder should show.
std::string Lines(int n, size_t each) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "\n" : "") + std::string(each, 'a' + i);
  return out;
}

// Pins both folding limits from either side: 200 bytes in five lines are typed in, while one more
// byte or a sixth line folds the paste. Lines(6, 3) is just 23 bytes, so its line count alone
// folds it, and the single line of 201 characters folds by size alone. Line ends are made uniform
// first: in "\r\r\n" the lone return is one newline and the pair another.
TEST(EditorCoreTest, PasteTypedInOrFoldedByLinesAndBytes) {
  // Four lines of 40 with three newlines make 163 bytes; one newline and 36 more letters make 200.
  const std::string five_200 = Lines(4, 40) + "\n" + std::string(36, 'z');  // 200 bytes
  const std::string five_201 = five_200 + "z";
  ASSERT_EQ(five_200.size(), 200u);
  const struct {
    std::string paste;
    std::string want_value;  // "" : the placeholder below
    std::string want_placeholder;
    std::string want_text;  // the entry's text
  } cases[] = {
      {five_200, five_200, "", ""},
      {Lines(6, 3), "", "[Pasted text #1 +6 lines]", Lines(6, 3)},
      {five_201, "", "[Pasted text #1 +5 lines]", five_201},
      {std::string(201, 'x'), "", "[Pasted text #1 +1 lines]", std::string(201, 'x')},
      {"a\r\nb\r\n\r\n", "a\nb", "", ""},
      {"a\rb\r", "a\nb", "", ""},
      {"a\r\r\nb", "a\n\nb", "", ""},
      {Lines(5, 3) + "\n\n\n\n", Lines(5, 3), "", ""},  // trailing newlines are no lines
      {Lines(6, 3) + "\r\n", "", "[Pasted text #1 +6 lines]", Lines(6, 3)},
      {std::string("a\0b", 3), std::string("a\0b", 3), "", ""},
      {"\x1b[31mred\x1b]0;t\x07", "\x1b[31mred\x1b]0;t\x07", "", ""},
      {"  /no/such/file.png  ", "  /no/such/file.png  ", "", ""},
  };
  for (const auto& c : cases) {
    // A new box per case, so the placeholder number is 1 throughout.
    EditorCore box = NewTestBox();
    // No command is expected here; a blank paste, tested further down, is what returns one.
    EXPECT_EQ(box.HandlePaste(EditorPasteKey(c.paste)), nullptr) << c.paste;
    if (c.want_placeholder.empty()) {
      EXPECT_EQ(box.Value(), c.want_value) << c.paste;
      EXPECT_FALSE(box.HasPastes());
    } else {
      EXPECT_EQ(box.Value(), c.want_placeholder) << c.paste;
      ASSERT_EQ(box.Pastes().Entries().size(), 1u);
      EXPECT_EQ(box.Pastes().Entries()[0].text, c.want_text);
      EXPECT_EQ(box.ValueWithExpandedPastes(), c.want_text);
    }
  }
}

TEST(EditorCoreTest, PasteGoesInAtTheCursor) {
  EditorCore box = NewTestBox();
  // The cursor lands after "b", so one Left puts it between the two letters.
  box.SetValue("ab");
  (void)box.PassThroughToTextarea(EditorKey(KeyType::kLeft));
  (void)box.HandlePaste(EditorPasteKey(Lines(6, 1)));
  EXPECT_EQ(box.Value(), "a[Pasted text #1 +6 lines]b");
  EXPECT_EQ(box.ValueWithExpandedPastes(), "a" + Lines(6, 1) + "b");
}

TEST(EditorCoreTest, HostilePastesAreKeptAsGivenAndDrawnVisibly) {
  EditorCore box = NewTestBox();
  std::string big(1 << 20, 'q');
  // Newlines at 100, 200 and so on up to 1048500 give 10486 lines, and the text does not end in
  // one, so nothing is trimmed. The NUL and the escape then check that the entry keeps control
  // bytes unchanged.
  for (size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  big[7] = '\0';
  big[9] = '\x1b';
  (void)box.HandlePaste(EditorPasteKey(big));
  const int lines = static_cast<int>(std::count(big.begin(), big.end(), '\n')) + 1;
  EXPECT_EQ(box.Value(), "[Pasted text #1 +" + std::to_string(lines) + " lines]");
  EXPECT_EQ(box.ValueWithExpandedPastes(), big);

  // Invalid code points reach the box as U+FFFD; an escape shows as "^[".
  EditorCore esc = NewTestBox();
  (void)esc.HandlePaste(
      KeyMsg{KeyType::kRunes, std::u32string{0xD800, U'\x1b', U'x'}, false, true});
  // 0xD800 is a lone surrogate, which has no valid UTF-8 form. The escape stays in the value as it
  // came; just its drawing differs.
  EXPECT_EQ(esc.Value(), "\uFFFD\x1bx");
  esc.Blur();
  // Styling sequences are stripped first, so an escape found here would have come from the pasted
  // text.
  EXPECT_EQ(termui::StripAnsi(esc.View()).find('\x1b'), std::string::npos);
  EXPECT_NE(termui::StripAnsi(esc.View()).find("^[x"), std::string::npos);
}

TEST(EditorCoreTest, BlankPasteAsksForTheClipboardImage) {
  for (const std::string paste : {"", "   ", "\n\n", " \t\r\n"}) {
    for (bool disabled : {false, true}) {
      EditorCore box = NewTestBox(disabled);
      // The command comes back even with images off, and nothing is typed; the refusal happens
      // later, in HandleClipboardImage.
      EXPECT_NE(box.HandlePaste(EditorPasteKey(paste)), nullptr) << "[" << paste << "]";
      EXPECT_EQ(box.Value(), "");
    }
  }
}

TEST(EditorCoreTest, PlaceholdersNumberUpAndRestartAfterClear) {
  EditorCore box = NewTestBox();
  for (int i = 0; i < 3; ++i) (void)box.HandlePaste(EditorPasteKey(Lines(6, 2)));
  EXPECT_EQ(box.Value(),
            "[Pasted text #1 +6 lines][Pasted text #2 +6 lines][Pasted text #3 +6 lines]");
  box.ClearPastes();
  // ClearPastes restarts the numbering but leaves the text, so the old placeholders have to be
  // emptied out as well.
  box.ResetBuffer();
  EXPECT_FALSE(box.HasPastes());
  (void)box.HandlePaste(EditorPasteKey(Lines(7, 2)));
  EXPECT_EQ(box.Value(), "[Pasted text #1 +7 lines]");
}

// Each case sets up a box with unprotected inserts, then sends keys through PassThroughToTextarea,
// where damage is noticed. Typing "x" before the closing bracket loses the placeholder and the
// "x", leaving "!". Ctrl+U would empty "x ", placeholder, " y ", placeholder; both placeholders
// go, but the rest of the deletion is dropped, which leaves "x  y ". A damaged hand-typed copy
// costs nothing, since the first occurrence is still whole.
TEST(EditorCoreTest, AnEditThatDamagesAPlaceholderRemovesItWhole) {
  const std::string ph1 = "[Pasted text #1 +6 lines]";
  const struct {
    const char* name;
    // A plain function pointer; the lambdas below convert to it because they capture nothing.
    void (*setup)(EditorCore&);
    std::vector<KeyMsg> keys;
    std::string want_value;
    size_t want_entries;
  } cases[] = {
      {"backspace after the bracket",
       [](EditorCore& b) {
         b.InsertString("abc ");
         (void)b.HandlePaste(EditorPasteKey(Lines(6, 1)));
       },
       {EditorKey(KeyType::kBackspace)},
       "abc ",
       0},
      {"typing inside it",
       [](EditorCore& b) {
         (void)b.HandlePaste(EditorPasteKey(Lines(6, 1)));
         b.InsertString("!");
       },
       {EditorKey(KeyType::kLeft), EditorKey(KeyType::kLeft),
        KeyMsg{KeyType::kRunes, U"x", false, false}},
       "!",
       0},
      {"one edit removing two",
       [](EditorCore& b) {
         b.InsertString("x ");
         (void)b.HandlePaste(EditorPasteKey(Lines(6, 1)));
         b.InsertString(" y ");
         (void)b.HandlePaste(EditorPasteKey(Lines(6, 2)));
       },
       {EditorKey(KeyType::kCtrlU)},
       "x  y ",
       0},
      {"a hand-typed copy",
       [](EditorCore& b) {
         (void)b.HandlePaste(EditorPasteKey(Lines(6, 1)));
         b.InsertString(" [Pasted text #1 +6 lines]");
       },
       {EditorKey(KeyType::kBackspace)},
       ph1 + " [Pasted text #1 +6 lines",
       1},
      {"an edit beside it",
       [](EditorCore& b) {
         (void)b.HandlePaste(EditorPasteKey(Lines(6, 1)));
         b.InsertString(" z");
       },
       {EditorKey(KeyType::kBackspace)},
       ph1 + " ",
       1},
  };
  for (const auto& c : cases) {
    EditorCore box = NewTestBox();
    c.setup(box);
    for (const KeyMsg& k : c.keys) (void)box.PassThroughToTextarea(k);
    EXPECT_EQ(box.Value(), c.want_value) << c.name;
    EXPECT_EQ(box.Pastes().Entries().size(), c.want_entries) << c.name;
    // With the entries gone, expanding must hand the text back unchanged.
    if (c.want_entries == 0) {
      EXPECT_EQ(box.ValueWithExpandedPastes(), c.want_value) << c.name;
    }
  }
}

TEST(EditorCoreTest, OnlyTheFirstCopyOfAPlaceholderExpands) {
  EditorCore box = NewTestBox();
  (void)box.HandlePaste(EditorPasteKey(Lines(6, 1)));
  // Typed after the real placeholder, so it is the second occurrence and stays as it is.
  box.InsertString("[Pasted text #1 +6 lines]");
  EXPECT_EQ(box.ValueWithExpandedPastes(), Lines(6, 1) + "[Pasted text #1 +6 lines]");
}

// Gives each test a temporary directory with files to paste by path. Their contents are not real
// pictures, so the expected media types follow from the file names, not from decoded image data.
class EditorImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/home");
    Write("a.png", "\x89PNG-a");
    Write("a b (1).png", "\x89PNG-b");
    Write("UP.JPG", "jpeg");
    Write("home/shot.webp", "webp");
    // A Git LFS pointer: the name says image, but the content is a short text.
    Write("lfs.png", "version https://git-lfs.github.com/spec/v1\noid sha256:ab\nsize 9\n");
    Write("notes.txt", "text");
  }
  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a box reads the file.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // The home directory lies inside the temporary one, so "~/shot.webp" resolves to the file
  // written above.
  EditorCore Box(bool disabled = false) { return NewTestBox(disabled, dir.path() + "/home"); }
  // Index 0 is a filler; AddImage assigns the real number.
  PendingImage Clip() { return PendingImage{"clipboard", "image/png", "AAAA", 0}; }

  localenv::testing::TempDir dir;
};

// The attached cases cover single quotes, double quotes with a trailing newline, backslash
// escapes, "~" and an upper-case extension. The others must fall back to text: a pointer file, a
// missing file, another type, a directory, and a path with a NUL inside. Cut at that NUL, the last
// one would name the existing a.png, so it shows that the whole string counts.
TEST_F(EditorImagesTest, PastedPathsAttachOrFallBackToText) {
  const std::string d = dir.path();
  const struct {
    std::string paste;
    std::string want_media;  // "" : typed in as text
  } cases[] = {
      {"'" + d + "/a.png'", "image/png"},
      {"\"" + d + "/a b (1).png\"\n", "image/png"},
      {d + "/a\\ b\\ \\(1\\).png", "image/png"},
      {"~/shot.webp", "image/webp"},
      {d + "/UP.JPG", "image/jpeg"},
      {d + "/lfs.png", ""},
      {d + "/missing.png", ""},
      {d + "/notes.txt", ""},
      {d, ""},
      {d + "/a.png" + std::string("\0.png", 5), ""},
  };
  for (const auto& c : cases) {
    EditorCore box = Box();
    EXPECT_EQ(box.HandlePaste(EditorPasteKey(c.paste)), nullptr) << c.paste;
    if (c.want_media.empty()) {
      EXPECT_EQ(box.PendingImagesCount(), 0) << c.paste;
      // The fallback must not swallow the paste.
      EXPECT_NE(box.Value(), "") << c.paste;
    } else {
      EXPECT_EQ(box.Value(), "") << c.paste;
      ASSERT_EQ(box.PendingImagesCount(), 1) << c.paste;
      EXPECT_EQ(box.ImagesPtr()->pending[0].media_type, c.want_media);
      EXPECT_EQ(box.ImagesPtr()->pending[0].index, 1);
    }
  }
}

TEST_F(EditorImagesTest, ImagesOffTypesThePathAndRefusesEverything) {
  EditorCore box = Box(/*disabled=*/true);
  const std::string path = dir.path() + "/a.png";
  (void)box.HandlePaste(EditorPasteKey(path));
  EXPECT_EQ(box.Value(), path);
  EXPECT_FALSE(box.HandleClipboardImage({Clip(), std::nullopt}));
  // AddImage does not check the flag, so the box now holds an image; EnterImageSelect must refuse
  // because images are off, not because the list is empty.
  box.AddImage(Clip());  // its callers serve boxes with images on
  box.EnterImageSelect();
  EXPECT_FALSE(box.IsInImageSelect());
}

// Follows the counter: two refused reads use no number, the picture and the file get 1 and 2, and
// the drain keeps the counter, so the next two are 3 and 4. Removing the first leaves 4, and the
// next image is 5, not a reused 3.
TEST_F(EditorImagesTest, NumbersAcrossDrainsRemovalsClearsAndRestores) {
  EditorCore box = Box();
  EXPECT_FALSE(box.HandleClipboardImage({std::nullopt, base::Errorf("no image")}));
  EXPECT_FALSE(box.HandleClipboardImage({Clip(), base::Errorf("failed")}));
  EXPECT_TRUE(box.HandleClipboardImage({Clip(), std::nullopt}));
  (void)box.HandlePaste(EditorPasteKey(dir.path() + "/a.png"));
  const std::vector<PendingImage> drained = box.DrainImages();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[1].index, 2);
  EXPECT_FALSE(box.HasPendingImages());

  box.AddImage(Clip());
  box.AddImage(Clip());
  box.RemoveImage(0);
  // Both calls are out of range and must change nothing.
  box.RemoveImage(5);
  box.RemoveImage(-1);
  box.AddImage(Clip());
  ASSERT_EQ(box.PendingImagesCount(), 2);
  EXPECT_EQ(box.ImagesPtr()->pending[0].index, 4);
  EXPECT_EQ(box.ImagesPtr()->pending[1].index, 5);
  EXPECT_EQ(termui::StripAnsi(box.PendingImagesLineWithSelection(-1)),
            "[Image #4: clipboard]  [Image #5: clipboard]  (↑ to select)");

  const InputSnapshot snap = box.Snapshot("t");
  box.ClearImages();
  box.AddImage(Clip());
  // ClearImages reset the counter, so this one is number 1.
  EXPECT_EQ(box.ImagesPtr()->pending[0].index, 1);
  box.RestoreImages(snap.images);
  box.AddImage(Clip());
  // The snapshot brought back its counter of 5 along with the list, so the next image is 6 and
  // repeats no restored number.
  EXPECT_EQ(box.ImagesPtr()->pending.back().index, 6);
  box.ClearAttachments();
  EXPECT_EQ(box.PendingImagesLineWithSelection(-1), "");
}

// Three images, selection starting at index 2. Right and Left stop at the ends and are still
// consumed; after Down has ended the selection, Right is no longer taken.
TEST_F(EditorImagesTest, SelectionKeysAtBothEnds) {
  EditorCore box = Box();
  (void)box.HandlePaste(EditorPasteKey(dir.path() + "/a.png"));
  box.AddImage(Clip());
  box.AddImage(Clip());
  box.EnterImageSelect();
  EXPECT_EQ(box.SelectedImageIndex(), 2);
  const struct {
    KeyType key;
    int want_sel;
    bool want_consumed;
  } steps[] = {
      {KeyType::kRight, 2, true}, {KeyType::kLeft, 1, true},  {KeyType::kLeft, 0, true},
      {KeyType::kLeft, 0, true},  {KeyType::kDown, -1, true}, {KeyType::kRight, -1, false},
  };
  for (const auto& s : steps) {
    const auto [cmd, consumed] = box.HandleImageSelectKey(EditorKey(s.key));
    EXPECT_EQ(consumed, s.want_consumed) << static_cast<int>(s.key);
    EXPECT_EQ(box.SelectedImageIndex(), s.want_sel) << static_cast<int>(s.key);
  }
  box.EnterImageSelect();
  EXPECT_EQ(termui::StripAnsi(box.PendingImagesLineWithSelection(box.SelectedImageIndex())),
            "[Image #1: a.png]  [Image #2: clipboard]  [Image #3: clipboard]  (Delete to remove)");
  // Up has no meaning in the selection: it ends it and is handed back as not consumed.
  EXPECT_FALSE(box.HandleImageSelectKey(EditorKey(KeyType::kUp)).second);
  EXPECT_FALSE(box.IsInImageSelect());
  box.EnterImageSelect();
  EXPECT_TRUE(box.HandleImageSelectKey(EditorKey(KeyType::kEsc)).second);
  EXPECT_FALSE(box.IsInImageSelect());

  // Deleting the last image moves the selection onto the new last one; the
  // only image gone turns the selection off.
  box.EnterImageSelect();
  // Removes image #3 at index 2; two are left, so the selection drops to 1.
  EXPECT_TRUE(box.HandleImageSelectKey(EditorKey(KeyType::kBackspace)).second);
  EXPECT_EQ(box.SelectedImageIndex(), 1);
  (void)box.HandleImageSelectKey(EditorKey(KeyType::kLeft));
  // Removes image #1 at index 0. The index stays 0 and now means image #2, as the check on the
  // number shows.
  EXPECT_TRUE(box.HandleImageSelectKey(EditorKey(KeyType::kDelete)).second);
  EXPECT_EQ(box.SelectedImageIndex(), 0);
  EXPECT_EQ(box.ImagesPtr()->pending[0].index, 2);
  EXPECT_TRUE(box.HandleImageSelectKey(EditorKey(KeyType::kDelete)).second);
  EXPECT_FALSE(box.IsInImageSelect());
  EXPECT_FALSE(box.HasPendingImages());
}

TEST_F(EditorImagesTest, SnapshotsRestoreByCopy) {
  EditorCore box = Box();
  box.InsertString("hi ");
  (void)box.HandlePaste(EditorPasteKey(Lines(6, 1)));
  box.AddImage(Clip());
  const InputSnapshot snap = box.Snapshot(box.Value());

  (void)box.HandlePaste(EditorPasteKey(Lines(8, 1)));
  box.AddImage(Clip());
  box.EnterImageSelect();
  // The box has gained a second paste and a second image since; the copy must still hold one of
  // each.
  EXPECT_EQ(snap.pastes.entries.size(), 1u);
  EXPECT_EQ(snap.images.pending.size(), 1u);

  box.Restore(snap);
  EXPECT_EQ(box.Value(), "hi [Pasted text #1 +6 lines]");
  EXPECT_EQ(box.ValueWithExpandedPastes(), "hi " + Lines(6, 1));
  EXPECT_EQ(box.PendingImagesCount(), 1);
  // Restoring ends the selection opened above, although an image is still attached.
  EXPECT_FALSE(box.IsInImageSelect());
  (void)box.HandlePaste(EditorPasteKey(Lines(9, 1)));
  box.AddImage(Clip());
  // Changes the box's own list after the restore, to show that it shares no storage with the
  // snapshot.
  box.ImagesPtr()->pending[0].path = "changed";
  // The paste counter went back to 1 with the snapshot, so this paste is #2 although a #2 was made
  // before the restore.
  EXPECT_EQ(box.Value(), "hi [Pasted text #1 +6 lines][Pasted text #2 +9 lines]");
  EXPECT_EQ(box.ImagesPtr()->pending[1].index, 2);
  EXPECT_EQ(snap.pastes.entries.size(), 1u);
  EXPECT_EQ(snap.images.pending.size(), 1u);
  EXPECT_EQ(snap.images.pending[0].path, "clipboard");
}

// Bytes and cells differ for the non-ASCII prompts: the arrow prompt is four bytes but two cells,
// giving 78. Widths of 2, 1 and -3 under "> " would leave 0 or less and give 1.
TEST(EditorCoreTest, WrapWidthIsTheBoxLessThePromptsCells) {
  const struct {
    std::string prompt;
    int width;
    int want_wrap;
  } cases[] = {
      {"> ", 80, 78}, {"! ", 80, 78}, {"❯ ", 80, 78}, {"提示 ", 80, 75},
      {"", 80, 80},   {"> ", 2, 1},   {"> ", 1, 1},   {"> ", -3, 1},
  };
  for (const auto& c : cases) {
    EditorCore box({.prompt = c.prompt});
    // 0 marks a box that has not been given a width yet.
    EXPECT_EQ(box.WrapWidth(), 0);
    box.SetWidth(c.width);
    EXPECT_EQ(box.WrapWidth(), c.want_wrap) << c.prompt << " " << c.width;
    EXPECT_EQ(box.Textarea().Width(), c.want_wrap);
  }
  EditorCore box({.prompt = "> "});
  box.SetWidth(80);
  // Prompts of equal cell width may be swapped without moving the text's wrap point.
  for (const std::string p : {"! ", "❯ ", "> "}) {
    box.SetPrompt(p);
    EXPECT_EQ(box.WrapWidth(), 78) << p;
    EXPECT_EQ(box.Width(), 80);
  }
  box.SetPrompt(">>> ");
  EXPECT_EQ(box.WrapWidth(), 76);
}

// A width of 12 less the prompt leaves 10 cells. Eleven two-cell characters fill lines of five,
// five and one, so three lines; 75 letters need eight, which a maximum of 8 just allows; 100
// letters need more than five and are clamped.
TEST(EditorCoreTest, HeightFollowsTheTextWrappedByCells) {
  const struct {
    int max_lines;
    std::string text;
    int want_height;
  } cases[] = {
      {0, "", 1},
      {0, std::string(9, 'x'), 1},
      {0, std::string(10, 'x'), 2},  // a full line: the cursor goes below it
      {0, "日本語日本語日本語日本", 3},  // 22 cells at 10
      {0, "😀😀😀😀😀😀", 2},
      {0, "a\nb\nc", 3},
      {0, std::string(100, 'x'), 5},  // 0 or less: five lines
      {-2, std::string(100, 'x'), 5},
      {3, "a\nb\nc\nd", 3},
      {8, std::string(75, 'x'), 8},
  };
  for (const auto& c : cases) {
    EditorCore box({.prompt = "> ", .max_lines = c.max_lines});
    box.SetValue(c.text);
    EXPECT_EQ(box.Textarea().Height(), 1) << c.text;  // no width: no fitting
    box.SetWidth(12);
    EXPECT_EQ(box.Textarea().Height(), c.want_height) << c.text;
    // The measured height must agree with the one the widget was fitted to.
    EXPECT_EQ(box.DesiredHeight(12), c.want_height) << c.text;
    box.ResetBuffer();
    EXPECT_EQ(box.Textarea().Height(), 1);
  }
}

TEST(EditorCoreTest, TextLinesAndRows) {
  EditorCore box({.placeholder = "Ask", .prompt = "> "});
  EXPECT_EQ(termui::StripAnsi(box.View()).substr(0, 5), "> Ask");
  box.SetValue("one\ntwo");
  // Also sets the width, which the height check at the end depends on.
  const std::vector<std::string> lines = box.Lines(20);
  ASSERT_EQ(lines.size(), 2u);  // the rows below the text are cut off
  // Compared by prefix, since just the last line has its trailing blanks cut.
  EXPECT_EQ(lines[0].substr(0, 5), "> one");
  EXPECT_EQ(lines[1], "> two");
  // SetValue left the cursor at the end, on the second of two logical lines.
  EXPECT_FALSE(box.CursorAtTopRow());
  EXPECT_TRUE(box.CursorAtBottomRow());
  (void)box.Focus();
  (void)box.PassThroughToTextarea(EditorKey(KeyType::kUp));
  EXPECT_TRUE(box.CursorAtTopRow());
  // Enter never types a newline by itself: the owner's keys or a paste do.
  (void)box.PassThroughToTextarea(EditorKey(KeyType::kEnter));
  EXPECT_EQ(box.Value(), "one\ntwo");
  box.InsertString("\n");
  // Up kept the cursor at column 3, the end of "one", so the newline opens an empty line between
  // the two words.
  EXPECT_EQ(box.Value(), "one\n\ntwo");
  EXPECT_EQ(box.Textarea().Height(), 3);
}

}  // namespace
}  // namespace zedod::cli::tui::core
