// Replacing a file's whole content so that a failure halfway (disk full, a
// file-size limit) or a crash never leaves the old file cut short or empty:
// the new content goes to a temporary file in the same folder, is flushed to
// the disk, renamed over the file, and the folder is flushed after it. Used by
// the local file system (Write, Edit and the settings writer), the
// credentials and the schedule store. Stateless; any thread.
//
// Temporary files are named ".<name>.tmp-<pid>-<digits>" after the file they
// replace and the process writing them, so that one left by a killed process
// can be told apart and removed (RemoveStaleTempFiles).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zedod::platform::os {

// Called right before new content takes a file's place; an error stops the
// write, leaves the file as it was, and is returned unchanged.
using ReplaceCheck = std::function<base::Status()>;

// Writes `content` as the whole of the file at `path`, whose folder exists.
// An existing regular file is replaced through a temporary file in its folder
// and a rename: it keeps its mode and group, a symbolic link keeps pointing
// at it (the link's target is what gets replaced), and on failure it stays as
// it was with no temporary file left. A new file is made the same way (mode
// 0644 less the umask), so it appears whole or not at all. Written in place
// instead (truncated): a file that is not regular, one with other hard links
// or another owner, a dangling link's target, and a file in a folder where no
// temporary file may be created. Errors name `path`.
//
// `check`, when given, runs at the last moment before the replacement while
// an advisory lock is held on the existing file (waiting up to ten seconds
// for another holder, then "lock <path>: ..."), so two writers that both
// check this way cannot both replace one version of a file.
base::Status ReplaceFileContent(std::string_view path, std::string_view content,
                                const ReplaceCheck& check = {});

// Many replacements of the ReplaceFileContent kind (without a check) made
// durable together, for restoring a set of files: flushing each file and its
// folder one at a time costs two disk flushes a file. Add writes the content
// into its temporary file at once (or writes it in place, as
// ReplaceFileContent would); Commit flushes all of them, renames each over
// its file in the order added, then flushes each folder once. So
// each file still ends up with its old or its new content in whole, never a
// part, also after a crash. Every kMaxPending files are committed early,
// bounding the open descriptors. One thread at a time; what was added but
// not committed when the batch is destroyed is dropped (temporary files
// removed, the files left as they were).
struct StagedReplacement;  // replace_file.cpp

class ReplaceBatch {
 public:
  static constexpr std::size_t kMaxPending = 128;

  ReplaceBatch();
  ~ReplaceBatch();
  ReplaceBatch(const ReplaceBatch&) = delete;
  ReplaceBatch& operator=(const ReplaceBatch&) = delete;

  // An error here (naming `path`) means nothing was written for it.
  base::Status Add(std::string_view path, std::string_view content);
  // The files whose replacement failed after their Add, each as its place
  // among the Add calls (from 0) with the error ("sync <path>: ...",
  // "rename <path>: ...", or the folder's "sync <dir>: ..." for each file
  // renamed into it).
  std::vector<std::pair<std::size_t, base::Error>> Commit();

 private:
  void Flush();

  std::vector<StagedReplacement> pending_;
  std::vector<std::pair<std::size_t, base::Error>> failures_;
  std::size_t added_ = 0;
};

// Writes `content` as the whole of the file at `path` (whose folder exists)
// through a new temporary file beside it with `mode`, flushed, then renamed
// over `path`, and the folder flushed: afterwards the file holds the old or
// the new content in whole, never a part. A symbolic link at `path` is
// replaced, not followed. On failure no temporary file is left; a failed
// rename is "rename <temp> <path>: ..." carrying the system error.
base::Status WriteFileAtomically(std::string_view path, std::string_view content, mode_t mode);

// Removes from the folder `dir` the temporary files of the two writers above
// that belong to processes no longer running: names of the form
// ".<name>.tmp-<pid>-<digits>", regular files owned by this user, whose pid is
// not a live process. Looks at no more than the folder's first 4096 entries;
// failures are ignored (the files stay for a later sweep). The writers above
// sweep each folder they write into once per process, after their first
// replacement there.
void RemoveStaleTempFiles(std::string_view dir);

// Flushes the entries of the folder `dir` (a rename into it) to the disk;
// "sync <dir>: ...".
base::Status SyncDir(std::string_view dir);

}  // namespace zedod::platform::os
