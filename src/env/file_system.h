// Files: the FileSystem contract and the records it exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zedod::env {

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;  // bytes
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;
  // Which file this is on its device; 0 where the file system does not say.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Whether two Stat results describe one unchanged file: the same file
// (device and inode) with the same size and modification time.
inline bool SameFileState(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mod_time == b.mod_time;
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct GrepOptions {
  bool case_insensitive = false;
  std::string include_pattern;  // glob limiting the files searched
  int max_results = 0;
  std::string output_mode;  // "content" (also when empty), "files_with_matches", "count"
  int before = 0;           // lines of context
  int after = 0;
  int context = 0;
  bool show_line_numbers = false;
  std::string file_type;  // a file-type name of the search tool
  int offset = 0;         // results to skip
  bool multiline = false;
};

struct GrepMatch {
  std::string file;
  int line = 0;  // 1-based; 0 when none
  std::string content;
  std::chrono::system_clock::time_point mod_time;  // the epoch when unreadable
  int count = 0;                                   // matches in the file, in "count" mode
};

// The agent's view of files. Paths are absolute or relative to the process's
// working folder; contents are byte strings. Implemented by the local file
// system; called by the file tools, the checkpoint tracker, the settings
// writer, the memory code and the skill loaders, from several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Status AppendFile(std::string_view path, std::string_view content) = 0;
  virtual base::Status DeleteFile(std::string_view path) = 0;
  // Paths matching `pattern` (relative to `folder` when one is given).
  virtual base::Result<std::vector<std::string>> Glob(std::string_view pattern,
                                                      std::string_view folder) = 0;
  virtual base::Result<std::vector<GrepMatch>> Grep(std::string_view pattern, std::string_view path,
                                                    const GrepOptions& options) = 0;
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) = 0;
  virtual base::Result<std::string> ReadFileBytes(std::string_view path) = 0;
  virtual base::Result<FileInfo> Stat(std::string_view path) = 0;
  // Creates or replaces the file.
  virtual base::Status WriteFile(std::string_view path, std::string_view content) = 0;
};

// Optional capability of a file system, derived from beside FileSystem:
// replacing a file all at once. Implemented by the local file system; callers
// (the settings writer) find it with dynamic_cast and use WriteFile without it.
class AtomicFileWriter {
 public:
  virtual ~AtomicFileWriter() = default;
  virtual base::Status WriteFileAtomic(std::string_view path, std::string_view content) = 0;
};

// The bound of a file a folder brings for the model to follow (an
// instruction file, an agent or skill definition): far above any text
// written for a model, far below what would hurt the process.
inline constexpr std::size_t kMaxDefinitionFileBytes = std::size_t{1} << 20;

// Optional capability of a file system, derived from beside FileSystem:
// reading such a file only when, after links, it is a regular file inside
// `root`, without blocking and at most `max_bytes`. Implemented by the local
// file system; callers go through ReadFolderFile.
class ConfinedReader {
 public:
  virtual ~ConfinedReader() = default;
  // nullopt when nothing is at the path; an error naming the file when it is
  // refused (outside the root, not a regular file, too large, unreadable).
  virtual base::Result<std::optional<std::string>> ReadFileWithin(std::string_view path,
                                                                  std::string_view root,
                                                                  std::size_t max_bytes) = 0;
};

// ReadFileWithin of `fs` when it has the capability; otherwise its ReadFile
// (nullopt when Stat finds nothing), refused above `max_bytes`.
base::Result<std::optional<std::string>> ReadFolderFile(FileSystem& fs, std::string_view path,
                                                        std::string_view root,
                                                        std::size_t max_bytes);

// The bound of a file of zedod's own data folder read whole (a memory file,
// a daily log, a review record).
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{16} << 20;

// A file of zedod's own data folder, read like ReadFolderFile without a
// folder to stay in: nullopt when nothing is at the path; an error naming
// the file when it is a FIFO, folder, link loop or device, larger than
// `max_bytes`, or unreadable. Never blocks on what took a file's place.
base::Result<std::optional<std::string>> ReadDataFile(FileSystem& fs, std::string_view path,
                                                      std::size_t max_bytes = kMaxDataFileBytes);

// Optional capability of a file system, found like AtomicFileWriter: a write
// that checks, at its last moment, that the file is still the one the new
// content was made from. Implemented by the local file system; used by the
// Write and Edit tools, so that another process changing the file between
// their read and their write is noticed instead of overwritten.
class CheckedFileWriter {
 public:
  virtual ~CheckedFileWriter() = default;
  // Writes like WriteFile; `check` runs right before the new content takes
  // the file's place, under an advisory lock on the existing file that other
  // checked writers take too. An error from `check` stops the write, leaves
  // the file as it was, and is returned unchanged.
  virtual base::Status WriteFileChecked(std::string_view path, std::string_view content,
                                        const std::function<base::Status()>& check) = 0;
};

// Whole-file writes made durable together (a rewind restoring many files).
// One thread at a time; what was not finished when it is destroyed is
// dropped, the files left as they were.
class FileWriteBatch {
 public:
  virtual ~FileWriteBatch() = default;
  // Writes like WriteFile, except that the new content takes the file's place
  // only at Finish (or earlier, when the batch flushes a share of its files
  // on its own). An error means nothing was written for this file.
  virtual base::Status Write(std::string_view path, std::string_view content) = 0;
  // Completes every write; the ones that failed after their Write, each as
  // its place among the Write calls (from 0) with the error.
  virtual std::vector<std::pair<std::size_t, base::Error>> Finish() = 0;
};

// Optional capability of a file system, found like AtomicFileWriter: writing
// many files for the cost of a few disk flushes instead of two each.
// Implemented by the local file system; the checkpoint tracker uses WriteFile
// without it.
class BatchFileWriter {
 public:
  virtual ~BatchFileWriter() = default;
  virtual std::unique_ptr<FileWriteBatch> BeginWriteBatch() = 0;
};

}  // namespace zedod::env
