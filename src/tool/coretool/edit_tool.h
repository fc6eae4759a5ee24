// The Edit tool: replaces a piece of a file's text, found by the replacement
// engine (replace.h), under the file-time tracker's stale-write guard. It
// tells the checkpoint tracker before any check and the content tracker after
// a successful write, and reports line counts.
//
// Built by the agent runtime whenever the agent has a file system; the agent
// never runs two Edit calls at once, and with a tracker the check, the read,
// the replacement and the write of one path happen under its lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"
#include "tool/coretool/file_time.h"
#include "tool/coretool/trackers.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

class EditTool;
using EditOption = std::function<void(EditTool&)>;

EditOption WithEditFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker);
EditOption WithEditCheckpointTracker(std::shared_ptr<CheckpointTracker> tracker);
EditOption WithEditFileContentTracker(std::shared_ptr<FileContentTracker> tracker);

class EditTool final : public Tool, public PermissionedTool, public AutoClassifierInputProvider {
 public:
  explicit EditTool(std::shared_ptr<env::FileSystem> fs,
                    const std::vector<EditOption>& options = {});

  tool::Definition Definition() const override;
  // "Successfully edited <path>" with metadata {"additions","deletions"}.
  // Errors: "invalid input: ...", "file_path is required", the stale-file
  // message, "old_string not found in file in <path>", the file system's own.
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // "<file_path>: <new_string>".
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  // Execute without the memory release after it.
  base::Result<ToolResult> EditFile(std::string_view input);
  friend EditOption WithEditFileTimeTracker(std::shared_ptr<FileTimeTracker>);
  friend EditOption WithEditCheckpointTracker(std::shared_ptr<CheckpointTracker>);
  friend EditOption WithEditFileContentTracker(std::shared_ptr<FileContentTracker>);

  struct Edited {
    ToolResult result;
    std::string content_hash;  // ContentHash of what was written
  };
  // The read-modify-write of one edit.
  // Reads the file once, hands its content to `on_read`, then replaces and
  // writes it.
  base::Result<Edited> DoEditReturningHash(
      const std::string& path, std::string_view old_text, std::string_view new_text,
      bool replace_all, const std::function<void(std::string_view)>& on_read);

  std::shared_ptr<env::FileSystem> fs_;
  std::shared_ptr<FileTimeTracker> file_time_;
  std::shared_ptr<CheckpointTracker> checkpoint_;
  std::shared_ptr<FileContentTracker> content_tracker_;
};

std::shared_ptr<EditTool> NewEditTool(std::shared_ptr<env::FileSystem> fs,
                                      const std::vector<EditOption>& options = {});

}  // namespace zedod::tool::coretool
