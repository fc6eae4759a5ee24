/*
 * Runs the Write and Edit tools on real files in a temporary folder and checks what is left on
 * disk, what the trackers were told and what the model gets to read. The fixture gives both tools
 * the same time tracker and the same journal, so a write by one tool renews the record the other
 * is checked against. Cases the plain fixture cannot produce get their own setup: a forked child
 * with a file size limit, a file system that swaps the file after a read, and a checkpoint tracker
 * that fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"
#include "tool/coretool/edit_tool.h"
#include "tool/coretool/write_tool.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::ModeOf;
using cli::localenv::testing::Slurp;
using cli::localenv::testing::Spit;
using cli::localenv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Paths and contents go through the JSON writer, so newlines and quotes in them reach the tool as
// escapes and do not break the input object.
std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

std::string WriteInput(const std::string& path, std::string_view content) {
  return R"({"file_path":)" + Quoted(path) + R"(,"content":)" + Quoted(content) + "}";
}

// The replace_all field is written even when false, so these inputs never exercise its default.
std::string EditInput(const std::string& path, std::string_view old_text, std::string_view new_text,
                      bool all = false) {
  return R"({"file_path":)" + Quoted(path) + R"(,"old_string":)" + Quoted(old_text) +
         R"(,"new_string":)" + Quoted(new_text) + R"(,"replace_all":)" + (all ? "true" : "false") +
         "}";
}

// Gives 0 when the file cannot be examined.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The calls the trackers saw, in order, as "track <path>" and "record <path> <content>".
struct Journal : CheckpointTracker, FileContentTracker {
  base::Status TrackWrite(std::string_view path) override {
    calls.push_back("track " + std::string(path));
    return base::Ok();
  }
  // Given the content the tool read, so the file is not read again.
  base::Status TrackWriteOf(std::string_view path, std::string_view content) override {
    // A copy is kept, since the view need not outlive the call and the tests look at it after the
    // tool has returned.
    kept = content;
    return TrackWrite(path);
  }
  void RecordWrite(std::string_view path, std::string_view content) override {
    calls.push_back("record " + std::string(path) + " " + std::string(content));
  }
  // A digest handed over with the content must be the content's own.
  void RecordWriteHashed(std::string_view path, std::string_view content,
                         std::string_view hash) override {
    // The mismatch is noted as an extra entry, which makes an ElementsAre check of the calls fail.
    // The record entry still follows it, so a look at calls.back() alone does not show it.
    if (hash != ContentHash(content)) calls.push_back("wrong hash for " + std::string(path));
    RecordWrite(path, content);
  }
  std::vector<std::string> calls;
  std::string kept;  // the content last handed over with a track call
};

class WriteEditTest : public ::testing::Test {
 protected:
  // Each call goes through the tool's JSON input, as a call from the model would, and with a
  // context that is never cancelled.
  base::Result<ToolResult> Write(const std::string& path, std::string_view content) {
    return write_.Execute(base::Context::Background(), WriteInput(path, content));
  }
  base::Result<ToolResult> Edit(const std::string& path, std::string_view old_text,
                                std::string_view new_text, bool all = false) {
    return edit_.Execute(base::Context::Background(), EditInput(path, old_text, new_text, all));
  }
  // What the model saw: the Read tool records the file's content.
  void Saw(const std::string& path) { tracker_->RecordReadContent(path, Slurp(path)); }
  // Someone else changes the file a while after the model saw it.
  void ChangedOutside(const std::string& path, std::string_view content) {
    Spit(path, content);
    // Setting the time an hour ahead makes it differ from the recorded one even if the change
    // comes within the same clock tick of the file system. The path stands in single quotes for
    // the shell, so it must not contain one. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    const std::string cmd = "touch -d '+1 hour' '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Members are initialised in the order they are declared: the tools need the file system and
  // both trackers, so those come first.
  std::shared_ptr<cli::localenv::FS> fs_ = std::make_shared<cli::localenv::FS>();
  std::shared_ptr<FileTimeTracker> tracker_ = std::make_shared<FileTimeTracker>(fs_);
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  WriteTool write_{fs_,
                   {WithWriteFileTimeTracker(tracker_), WithWriteCheckpointTracker(journal_),
                    WithWriteFileContentTracker(journal_)}};
  EditTool edit_{fs_,
                 {WithEditFileTimeTracker(tracker_), WithEditCheckpointTracker(journal_),
                  WithEditFileContentTracker(journal_)}};
  TempDir dir_;
  // Must come after dir_, from which it is built. It is only a path; no file exists there until a
  // test writes one.
  std::string file_ = dir_ / "f.txt";
};

// Follows one path from a new file through a renewed record to a refused stale write, then repeats
// the write with a tool that has no trackers.
TEST_F(WriteEditTest, WriteCreatesGuardsAndTells) {
  // Neither "new" nor "new/folders" exists yet, so the write below has to make both.
  const std::string deep = dir_ / "new/folders/g.txt";
  auto request = write_.PermissionRequest(WriteInput(deep, "hi\n"));
  ASSERT_TRUE(request);
  // A new file has no diff; the person asked sees what it will hold.
  EXPECT_EQ(request->params, (tool::Params{{"file_path", deep}, {"content", "hi\n"}}));
  auto wrote = Write(deep, "hi\n");
  ASSERT_TRUE(wrote) << wrote.error().What();
  EXPECT_EQ(wrote->Output(), "Successfully wrote to " + deep);
  EXPECT_TRUE(wrote->metadata.empty());
  EXPECT_EQ(Slurp(deep), "hi\n");
  EXPECT_EQ(ModeOf(deep), 0644u);
  // The order matters: the checkpoint is told while the old state is still on disk, and the
  // content is recorded only once it has been written.
  EXPECT_THAT(journal_->calls, ElementsAre("track " + deep, "record " + deep + " hi\n"));

  request = write_.PermissionRequest(WriteInput(deep, "hi\nthere\n"));
  ASSERT_TRUE(request);
  // The last line of the diff is a lone space because both texts end in a newline: split at
  // newlines, "hi\n" gives "hi" and "", and that empty piece is shown as an unchanged line.
  EXPECT_EQ(request->params["diff"], "--- a/" + deep + "\n+++ b/" + deep + "\n hi\n+there\n \n");
  EXPECT_EQ(request->description, "Write file");

  // Written, then edited at once: the write renewed the record.
  ChangedOutside(file_, "old\n");
  // Without this the tracker would not know the bytes just put there. The edit two lines on has no
  // such call, so it passes only if the write renewed the record.
  Saw(file_);
  ASSERT_TRUE(Write(file_, "one\n"));
  ASSERT_TRUE(Edit(file_, "one", "two"));
  EXPECT_EQ(Slurp(file_), "two\n");

  ChangedOutside(file_, "someone else's\n");
  // Cleared so that the check below sees only the calls of the refused write: a track entry and no
  // record entry.
  journal_->calls.clear();
  auto stale = Write(file_, "mine\n");
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().What(), StartsWith("file has been modified since last read: " + file_));
  EXPECT_EQ(Slurp(file_), "someone else's\n");
  EXPECT_THAT(journal_->calls, ElementsAre("track " + file_)) << "told before, not after";

  // With no time tracker there is no record to compare with, so this tool may overwrite the
  // outside change that the tool above refused to touch.
  WriteTool bare(fs_);
  ASSERT_TRUE(bare.Execute(base::Context::Background(), WriteInput(file_, "")));
  EXPECT_EQ(Slurp(file_), "");
  // The content field may be left out; the call still succeeds.
  ASSERT_TRUE(bare.Execute(base::Context::Background(), R"({"file_path":")" + file_ + R"("})"));
}

// Replacing a file by renaming a new one over it would lose its mode, turn a link into a plain
// file and part hard links, so each of these is checked by itself.
TEST_F(WriteEditTest, ReplacingKeepsLinksModesAndOtherNames) {
  // A script keeps its mode.
  const std::string script = dir_ / "run.sh";
  Spit(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_TRUE(Write(script, "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(ModeOf(script), 0755u);
  ASSERT_TRUE(Edit(script, "hi", "there"));
  EXPECT_EQ(ModeOf(script), 0755u);
  EXPECT_EQ(Slurp(script), "#!/bin/sh\necho there\n");

  // A symbolic link stays a link; its target gets the content.
  const std::string target = dir_ / "real.txt";
  const std::string link = dir_ / "link.txt";
  Spit(target, "before\n");
  std::filesystem::create_symlink(target, link);
  // If the link itself were replaced, real.txt would still hold "before" and link.txt would be a
  // regular file.
  ASSERT_TRUE(Write(link, "after\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Slurp(target), "after\n");
  ASSERT_TRUE(Edit(link, "after", "again"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Slurp(target), "again\n");

  // A file with another name is written in place, so both names see it.
  const std::string other = dir_ / "hard.txt";
  Spit(file_, "shared\n");
  std::filesystem::create_hard_link(file_, other);
  // An unchanged inode shows the file was rewritten in place. A rename would give f.txt a new
  // inode and leave hard.txt with "shared".
  const ino_t inode = InodeOf(file_);
  ASSERT_TRUE(Write(file_, "both\n"));
  EXPECT_EQ(InodeOf(file_), inode);
  EXPECT_EQ(Slurp(other), "both\n");

  // Nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("f.txt", "hard.txt", "link.txt", "real.txt", "run.sh"));
}

TEST_F(WriteEditTest, AWriteFailingHalfwayLeavesTheOldFileWhole) {
  // At 10,005 bytes the old file is itself longer than the child's limit of 4096, so a tool that
  // truncated it and started over could not put it back.
  const std::string old_content = "head " + std::string(10000, 'o');
  Spit(file_, old_content);
  ::chmod(file_.c_str(), 0640);
  // The first pass writes and the second edits. Both start from the same file, since a pass that
  // goes well leaves it untouched.
  for (bool edit : {false, true}) {
    // The limit is set in a child because it holds for the whole process and, once the hard limit
    // is lowered, an ordinary process cannot raise it again. The child leaves through _exit, so it
    // neither runs the fixture's destructors, which the parent still needs to run, nor goes on
    // with the remaining tests.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child may write files of at most 4096 bytes.
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit fails with an error the tool can report; by
      // default the signal would kill the child.
      const struct rlimit limit = {4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // One MiB, far past 4096 bytes. The edit swaps only "head" for it, so its result is longer
      // still: 1,048,576 + 10,001 bytes.
      const std::string big(1 << 20, 'n');
      auto result = edit ? Edit(file_, "head", big) : Write(file_, big);
      // The exit code carries the verdict to the parent: 3 when the error names the file and the
      // cause, 1 when the call succeeded or failed in another way.
      const bool named = !result && result.error().What().find(
                                        "write " + file_ + ": file too large") != std::string::npos;
      ::_exit(named ? 3 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal is caught here, before its exit code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << (edit ? "edit" : "write");
    EXPECT_EQ(Slurp(file_), old_content);
    EXPECT_EQ(ModeOf(file_), 0640u);
    // One entry in the folder means that no half-written temporary file stayed behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(WriteEditTest, EditGuardsAndCounts) {
  Spit(file_, "a\nb\nc\nd\n");
  auto edited = Edit(file_, "b\nc\nd", "X");
  ASSERT_TRUE(edited) << "never read is fine: " << edited.error().What();
  EXPECT_EQ(edited->Output(), "Successfully edited " + file_);
  // The counts are the net change in lines: three lines, "b", "c" and "d", become one, so 0 are
  // added and 2 deleted.
  EXPECT_EQ(edited->metadata, (tool::Metadata{{"additions", 0}, {"deletions", 2}}));
  EXPECT_EQ(Slurp(file_), "a\nX\n");
  EXPECT_EQ(journal_->kept, "a\nb\nc\nd\n") << "the checkpoint keeps what the edit read";
  ASSERT_TRUE(Edit(file_, "X", "Y")) << "the first edit renewed the record";
  // The bytes are the same and only the time is newer. The edit that follows passes, so a newer
  // time alone does not make a file stale.
  ChangedOutside(file_, "a\nY\n");
  ASSERT_TRUE(Edit(file_, "Y", "X")) << "touched, but the bytes the last edit wrote";
  EXPECT_EQ(journal_->calls.back(), "record " + file_ + " a\nX\n");

  // Here the bytes differ too, so the edit is refused until Saw records the new content.
  ChangedOutside(file_, "a\nZ\n");
  journal_->calls.clear();
  auto stale = Edit(file_, "Z", "W");
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().What(), StartsWith("file has been modified since last read: "));
  EXPECT_EQ(Slurp(file_), "a\nZ\n");
  EXPECT_THAT(journal_->calls, ElementsAre("track " + file_));
  Saw(file_);
  ASSERT_TRUE(Edit(file_, "Z", "W"));
  EXPECT_EQ(journal_->calls.back(), "record " + file_ + " a\nW\n");

  Spit(file_, "x-x-x\n");
  Saw(file_);
  edited = Edit(file_, "x", "y\nz", true);
  ASSERT_TRUE(edited);
  EXPECT_EQ(Slurp(file_), "y\nz-y\nz-y\nz\n");
  // The counts compare old_string with new_string once, whatever the number of matches: "x" is one
  // line and "y\nz" two, hence 1 added, although three replacements took the file from one line to
  // four.
  EXPECT_EQ(edited->metadata, (tool::Metadata{{"additions", 1}, {"deletions", 0}}));

  auto miss = Edit(file_, "nothing like it", "q");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().What(), "old_string not found in file in " + file_);

  const std::string empty = dir_ / "empty";
  Spit(empty, "");
  // An empty old_string is accepted for an empty file, and the new text becomes its whole content.
  ASSERT_TRUE(Edit(empty, "", "filled"));
  EXPECT_EQ(Slurp(empty), "filled");
  // Equal old and new strings are not an error; the file keeps its content.
  ASSERT_TRUE(Edit(empty, "filled", "filled"));
  EXPECT_EQ(Slurp(empty), "filled");

  std::filesystem::remove(empty);
  auto gone = Edit(empty, "filled", "x");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().What(), HasSubstr("no such file or directory"));
  EXPECT_EQ(journal_->calls.back(), "track " + empty) << "told even when the edit fails";
}

// The file system of a run whose file another process replaces right after
// the tool has read it: the real local file system, with the other writer's
// rename done between the read and the write.
class RacedFS final : public env::FileSystem, public env::CheckedFileWriter {
 public:
  RacedFS(std::shared_ptr<cli::localenv::FS> fs, std::string path, std::string other)
      : fs_(std::move(fs)), path_(std::move(path)), other_(std::move(other)) {}
  // The old content is read first and the swap follows, so the tool goes on with text that is no
  // longer on disk. The new file is written beside the old one and renamed over it, which leaves
  // no extra name in the folder. Emptying other_ makes the swap happen once; later reads see the
  // other writer's file.
  base::Result<std::string> ReadFile(std::string_view path) override {
    auto content = fs_->ReadFile(path);
    if (path == path_ && !other_.empty()) {
      Spit(path_ + ".other", other_);
      std::filesystem::rename(path_ + ".other", path_);
      other_.clear();
    }
    return content;
  }
  // Only ReadFile sets off the swap; a read through this method leaves the file as it is.
  base::Result<std::string> ReadFileBytes(std::string_view path) override {
    return fs_->ReadFileBytes(path);
  }
  base::Status WriteFile(std::string_view path, std::string_view content) override {
    return fs_->WriteFile(path, content);
  }
  // The caller's check is handed on unchanged, so it runs at the point where the real file system
  // would call it.
  base::Status WriteFileChecked(std::string_view path, std::string_view content,
                                const std::function<base::Status()>& check) override {
    return fs_->WriteFileChecked(path, content, check);
  }
  base::Status AppendFile(std::string_view path, std::string_view content) override {
    return fs_->AppendFile(path, content);
  }
  base::Status DeleteFile(std::string_view path) override { return fs_->DeleteFile(path); }
  base::Result<env::FileInfo> Stat(std::string_view path) override { return fs_->Stat(path); }
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view path) override {
    return fs_->ReadDir(path);
  }
  base::Result<std::vector<std::string>> Glob(std::string_view pattern,
                                              std::string_view folder) override {
    return fs_->Glob(pattern, folder);
  }
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view pattern, std::string_view path,
                                                 const env::GrepOptions& options) override {
    return fs_->Grep(pattern, path, options);
  }

 private:
  std::shared_ptr<cli::localenv::FS> fs_;
  std::string path_;
  std::string other_;  // what the other writer puts there, once
};

// Another process's change that lands after the tool read the file and
// before it replaces it is never overwritten: the edit fails as stale, with
// or without a tracker, and the other change stays.
TEST_F(WriteEditTest, AChangeBetweenReadAndReplaceFailsTheEditAsStale) {
  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "with a tracker" : "without a tracker");
    Spit(file_, "line 1\nline 2\n");
    // Made anew in each pass, since a RacedFS swaps the file only once; the line above likewise
    // puts the original text back.
    auto raced = std::make_shared<RacedFS>(fs_, file_, "line 1\nline 2 by the other run\n");
    std::vector<EditOption> options;
    // The tracker reads through the raced file system as well, so it and the tool share one view
    // of the file. In the second pass the edit has no tracker and must still notice the change.
    if (tracked)
      options.push_back(WithEditFileTimeTracker(std::make_shared<FileTimeTracker>(raced)));
    EditTool edit(raced, options);
    auto st = edit.Execute(base::Context::Background(), EditInput(file_, "line 1", "LINE 1"));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(),
                MatchesRegex("file has been modified since last read: .*f\\.txt \\(read at .*, "
                             "modified at .*\\)"));
    EXPECT_EQ(Slurp(file_), "line 1\nline 2 by the other run\n");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"f.txt"}) << "no temporary file is left";
  }
}

// A backup that fails does not stop the write, and the result says both.
TEST_F(WriteEditTest, AFailedBackupIsReportedWithTheResult) {
  struct Failing : CheckpointTracker {
    // The tracker fails on its own account, without any real lack of space, so the tools' writes
    // can succeed and only the backup is reported.
    base::Status TrackWrite(std::string_view) override {
      return base::Fail(base::Error("checkpoint: backup x@v1: no space left on device"));
    }
  };
  auto failing = std::make_shared<Failing>();
  WriteTool write(fs_, {WithWriteFileTimeTracker(tracker_), WithWriteCheckpointTracker(failing)});
  EditTool edit(fs_, {WithEditFileTimeTracker(tracker_), WithEditCheckpointTracker(failing)});
  // The same warning is expected after the success line of both tools. The result still counts as
  // a success, and the edit's metadata is what it would be without the warning.
  const std::string warning = "\n\nWarning: could not back up " + file_ +
                              " for rewind (checkpoint: backup x@v1: no space left on device); a "
                              "rewind will leave this file as it is.";
  auto wrote = write.Execute(base::Context::Background(), WriteInput(file_, "a\nb\n"));
  ASSERT_TRUE(wrote) << wrote.error().What();
  EXPECT_EQ(wrote->Output(), "Successfully wrote to " + file_ + warning);
  auto edited = edit.Execute(base::Context::Background(), EditInput(file_, "a\nb", "c"));
  ASSERT_TRUE(edited) << edited.error().What();
  EXPECT_EQ(edited->Output(), "Successfully edited " + file_ + warning);
  // "a\nb" is two lines and "c" is one, so one line is deleted on balance.
  EXPECT_EQ(edited->metadata, (tool::Metadata{{"additions", 0}, {"deletions", 1}}));
  EXPECT_EQ(Slurp(file_), "c\n");
}

TEST_F(WriteEditTest, EditKeepsLineEndingsAndOtherBytes) {
  // The file mixes endings: two lines end in "\r\n" and the middle one in a bare "\n". An
  // old_string with "\n" still matches, and the newline between "2" and "3" is written as "\r\n",
  // although the one it replaces was bare.
  Spit(file_, "one\r\ntwo\nthree\r\n");
  ASSERT_TRUE(Edit(file_, "two\nthree", "2\n3"));
  EXPECT_EQ(Slurp(file_), "one\r\n2\r\n3\r\n");
  const std::string latin1 = dir_ / "latin1.txt";
  // The length is given because the text holds a NUL, at which a plain C string would end: 4 bytes
  // before it, the NUL, and 6 after it make 11. The byte 0xE9 followed by NUL is not valid UTF-8,
  // so the edit must carry it over as it is.
  Spit(latin1, std::string("caf\xe9\0 = 1;\n", 11));
  ASSERT_TRUE(Edit(latin1, "1;", "2;"));
  EXPECT_EQ(Slurp(latin1), std::string("caf\xe9\0 = 2;\n", 11));
}

TEST_F(WriteEditTest, InputsRequestsAndDefinitions) {
  // These are, in turn, no JSON, a cut-off object, an array, a path of the wrong type and a flag
  // of the wrong type. For Write a complaint about the missing path is accepted too, as the last
  // input gives it no path.
  for (const std::string input : {"", "{", "[]", R"({"file_path":1})", R"({"replace_all":"y"})"}) {
    auto e = edit_.Execute(base::Context::Background(), input);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().What(), StartsWith("invalid input: ")) << input;
    auto w = write_.Execute(base::Context::Background(), input);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().What(), ::testing::AnyOf(StartsWith("invalid input: "),
                                                   ::testing::Eq("file_path is required")))
        << input;
  }
  // A JSON null is treated like an empty object here, so all three inputs end at the same
  // complaint about the path. Edit is asked through Execute and Write through its permission
  // request, so both entrances are covered.
  for (const std::string input : {"null", "{}", R"({"file_path":""})"}) {
    EXPECT_EQ(edit_.Execute(base::Context::Background(), input).error().What(),
              "file_path is required");
    EXPECT_EQ(write_.PermissionRequest(input).error().What(), "file_path is required");
  }
  EXPECT_TRUE(journal_->calls.empty()) << "nothing is told before the input is good";
  // A NUL byte cannot sneak a shorter path past the system calls.
  const std::string nul = dir_.path() + "/a\\u0000b/c.txt";
  const std::string nul_input = R"({"file_path":")" + nul + R"(","content":"x"})";
  auto w = write_.Execute(base::Context::Background(), nul_input);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().What(), HasSubstr("invalid argument"));
  auto e = edit_.Execute(base::Context::Background(),
                         R"({"file_path":")" + nul + R"(","old_string":"","new_string":"x"})");
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().What(), HasSubstr("invalid argument"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  // No file /p is needed: the expected diff holds just the two strings. Its headers read "a//p"
  // because "a/" is put before a path that already begins with a slash.
  auto request = edit_.PermissionRequest(EditInput("/p", "a", "b"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tool_name, "Edit");
  EXPECT_EQ(request->description, "Edit file");
  // The person asked sees the lines replaced and their replacement.
  EXPECT_EQ(request->params,
            (tool::Params{{"file_path", "/p"}, {"diff", "--- a//p\n+++ b//p\n-a\n+b\n"}}));
  // The classifier gets the path and the text to be written; for an edit that is new_string alone,
  // without the text it replaces.
  EXPECT_EQ(*edit_.AutoClassifierInput(EditInput("/p", "a", "b")), base::json::Json("/p: b"));
  EXPECT_EQ(*write_.AutoClassifierInput(WriteInput("/p", "c")), base::json::Json("/p: c"));
  EXPECT_EQ(edit_.Definition().name, "Edit");
  EXPECT_EQ(write_.Definition().name, "Write");
  EXPECT_FALSE(edit_.Definition().supports_parallel);
  EXPECT_FALSE(write_.Definition().supports_parallel);
  auto schema = base::json::Parse(edit_.Definition().input_schema.text);
  ASSERT_TRUE(schema);
  // The schema is parsed and not compared as text, so its layout may change as long as the default
  // and the number of required fields stay.
  EXPECT_EQ((*schema)["properties"]["replace_all"]["default"], false);
  EXPECT_EQ((*schema)["required"].size(), 3u);
}

}  // namespace
}  // namespace zedod::tool::coretool
