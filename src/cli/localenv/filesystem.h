// The local file system: the FileSystem contract (and AtomicFileWriter) on the
// host's files, with the rights of the process. Paths are absolute or
// relative to the working folder; the calling tools check them. WriteFile and
// AppendFile open the path's physical form (base/physical_path.h), the form
// the permission engine judged: links followed, each ".." applied after the
// link before it, and missing folders created only along that form.
//
// Built once by each front end with the search-ignore patterns of the merged
// settings and shared by every tool; manifest loaders build a bare one. The
// record is fixed after construction, so any thread may call it.
//
// Errors are the operating system's, unchanged (os_error.h): "open /x: no
// such file or directory".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"

namespace zedod::cli::localenv {

class FS final : public env::FileSystem,
                 public env::AtomicFileWriter,
                 public env::CheckedFileWriter,
                 public env::ConfinedReader,
                 public env::BatchFileWriter {
 public:
  FS() = default;
  explicit FS(std::vector<std::string> exclude_patterns)
      : exclude_patterns_(std::move(exclude_patterns)) {}
  // Searches run `rg_program` rather than the ripgrep FindRg() finds; an
  // empty program stands for none, so every search walks the tree itself.
  FS(std::vector<std::string> exclude_patterns, std::string rg_program)
      : exclude_patterns_(std::move(exclude_patterns)), rg_program_(std::move(rg_program)) {}

  // The search-ignore patterns that Glob and Grep honour.
  const std::vector<std::string>& ExcludePatterns() const { return exclude_patterns_; }

  // The file's bytes as they are.
  base::Result<std::string> ReadFile(std::string_view path) override;
  base::Result<std::string> ReadFileBytes(std::string_view path) override;
  // A file a folder brings, read as platform::os::ReadFileWithin does
  // (confined_read.h): after links a regular file inside `root`.
  base::Result<std::optional<std::string>> ReadFileWithin(std::string_view path,
                                                          std::string_view root,
                                                          std::size_t max_bytes) override;
  // Creates missing folders (0755), then creates the file (0644) or replaces
  // its content as platform::os::ReplaceFileContent does (replace_file.h):
  // through a temporary file and a rename, so an existing file keeps its mode
  // and is never left cut short, and a new one appears whole or not at all.
  base::Status WriteFile(std::string_view path, std::string_view content) override;
  // WriteFile with `check` run under the file's lock right before the
  // replacement (replace_file.h).
  base::Status WriteFileChecked(std::string_view path, std::string_view content,
                                const std::function<base::Status()>& check) override;
  // Writes each file as WriteFile does (its physical form, missing folders
  // made at once), through platform::os::ReplaceBatch (replace_file.h): the
  // files are flushed to the disk together at Finish.
  std::unique_ptr<env::FileWriteBatch> BeginWriteBatch() override;
  // Replaces the file in one step through ".<name>.tmp-<pid>-<digits>" in the same
  // folder; the result has mode 0600 and nothing is left behind on failure.
  base::Status WriteFileAtomic(std::string_view path, std::string_view content) override;
  // Creates missing folders (0755) and the file (0644), then appends.
  base::Status AppendFile(std::string_view path, std::string_view content) override;
  // Removes a file or an empty folder; a missing path is no error.
  base::Status DeleteFile(std::string_view path) override;
  // Follows symbolic links; fills the device and inode too.
  base::Result<env::FileInfo> Stat(std::string_view path) override;
  // Entries sorted by name (byte order); IsDir is the entry's own type, so a
  // link to a folder is not a folder here.
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view path) override;

  // The searches (filesystem_search.cpp): ripgrep when there is one, else a
  // walk of the tree. Both list paths newest first (equal times by path).
  base::Result<std::vector<std::string>> Glob(std::string_view pattern,
                                              std::string_view folder) override;
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view pattern, std::string_view path,
                                                 const env::GrepOptions& options) override;

 private:
  // The ripgrep program the searches run.
  std::string RgProgram() const;

  std::vector<std::string> exclude_patterns_;
  std::optional<std::string> rg_program_;  // nullopt: the one FindRg() finds
};

}  // namespace zedod::cli::localenv
