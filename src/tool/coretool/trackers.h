// What Write and Edit tell others about the files they change.
//
// CheckpointTracker is implemented by the file-checkpoint tracker of rewind;
// FileContentTracker by the agent's record of the files it wrote. Both are
// handed to the tools by the agent runtime and called on the thread running
// the tool call; implementations guard their own state. Header only, so an
// implementer needs no link to this package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::tool::coretool {

class CheckpointTracker {
 public:
  virtual ~CheckpointTracker() = default;
  // Called before a file may change: the tracker saves what it needs to
  // restore (or remove) the path later. Called once per write or edit, also
  // for one that then fails. An error says the file's content could not be
  // kept; the write goes ahead and its result says so (NoteBackupFailure).
  virtual base::Status TrackWrite(std::string_view path) = 0;
  // TrackWrite for a caller that has just read the file's whole `content`:
  // the tracker keeps that content instead of reading the file again.
  virtual base::Status TrackWriteOf(std::string_view path, std::string_view content) {
    (void)content;
    return TrackWrite(path);
  }
};

// `text`, the result of a write, followed by a warning when the checkpoint
// backup taken before it failed: a rewind will not bring the file back.
inline std::string NoteBackupFailure(std::string text, std::string_view path,
                                     const base::Status& backup) {
  if (backup) return text;
  text += "\n\nWarning: could not back up ";
  text += path;
  text += " for rewind (";
  text += backup.error().What();
  text += "); a rewind will leave this file as it is.";
  return text;
}

class FileContentTracker {
 public:
  virtual ~FileContentTracker() = default;
  // Called after a successful write with the file's whole new content.
  virtual void RecordWrite(std::string_view path, std::string_view content) = 0;
  // RecordWrite for a caller that has the content's ContentHash (`hash`,
  // file_time.h) at hand already, so that a large file is not digested
  // twice.
  virtual void RecordWriteHashed(std::string_view path, std::string_view content,
                                 std::string_view hash) {
    (void)hash;
    RecordWrite(path, content);
  }
};

}  // namespace zedod::tool::coretool
