// What Write and Edit tell others about the files they change.
//
// CheckpointTracker is implemented by the file-checkpoint tracker of rewind;
// FileContentTracker by the agent's record of the files it wrote. Both are
// handed to the tools by the agent runtime and called on the thread running
// the tool call; implementations guard their own state. Header only, so an
// implementer needs no link to this package.
#pragma once

#include <string_view>

namespace zedod::tool::coretool {

class CheckpointTracker {
 public:
  virtual ~CheckpointTracker() = default;
  // Called before a file may change: the tracker saves what it needs to
  // restore (or remove) the path later. Called once per write or edit, also
  // for one that then fails.
  virtual void TrackWrite(std::string_view path) = 0;
};

class FileContentTracker {
 public:
  virtual ~FileContentTracker() = default;
  // Called after a successful write with the file's whole new content.
  virtual void RecordWrite(std::string_view path, std::string_view content) = 0;
};

}  // namespace zedod::tool::coretool
