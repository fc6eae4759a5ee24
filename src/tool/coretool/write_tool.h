// The Write tool: replaces a file's whole content with the model's text,
// creating the file (and its folders) when it does not exist. It runs under
// the file-time tracker's stale-write guard, tells the checkpoint tracker
// before it writes and the content tracker after, and its permission request
// carries a line diff of the current content against the new one.
//
// Built by the agent runtime whenever the agent has a file system; the agent
// never runs two Write calls at once, and the tracker's path lock keeps a
// guarded write whole even if it did.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "env/file_system.h"
#include "tool/coretool/file_time.h"
#include "tool/coretool/trackers.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

class WriteTool;
using WriteOption = std::function<void(WriteTool&)>;

WriteOption WithWriteFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker);
WriteOption WithWriteCheckpointTracker(std::shared_ptr<CheckpointTracker> tracker);
WriteOption WithWriteFileContentTracker(std::shared_ptr<FileContentTracker> tracker);

class WriteTool final : public Tool, public PermissionedTool, public AutoClassifierInputProvider {
 public:
  explicit WriteTool(std::shared_ptr<env::FileSystem> fs,
                     const std::vector<WriteOption>& options = {});

  tool::Definition Definition() const override;
  // "Successfully wrote to <path>". Errors: "invalid input: ...",
  // "file_path is required", the stale-file message, the file system's own.
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // Params {"file_path"} plus "diff" when the current file can be read.
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // "<file_path>: <content>".
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  friend WriteOption WithWriteFileTimeTracker(std::shared_ptr<FileTimeTracker>);
  friend WriteOption WithWriteCheckpointTracker(std::shared_ptr<CheckpointTracker>);
  friend WriteOption WithWriteFileContentTracker(std::shared_ptr<FileContentTracker>);

  std::shared_ptr<env::FileSystem> fs_;
  std::shared_ptr<FileTimeTracker> file_time_;
  std::shared_ptr<CheckpointTracker> checkpoint_;
  std::shared_ptr<FileContentTracker> content_tracker_;
};

std::shared_ptr<WriteTool> NewWriteTool(std::shared_ptr<env::FileSystem> fs,
                                        const std::vector<WriteOption>& options = {});

}  // namespace zedod::tool::coretool
