// The Read tool: one path's content for the model. A text file as numbered
// lines, an image as an image block, a PDF as the text of chosen pages, a
// folder as a sorted listing. It feeds the file-time tracker with the text it
// shows, which lets Write and Edit refuse files that changed behind the
// model's back.
//
// Built by the agent runtime whenever the agent has a file system; calls may
// run in parallel on the agent's worker threads. The tool holds no state of
// its own: recording goes through the tracker's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"
#include "tool/coretool/file_time.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

class ReadTool;
using ReadOption = std::function<void(ReadTool&)>;

// Attaches the agent's tracker; without one nothing is recorded.
ReadOption WithReadFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker);

class ReadTool final : public Tool, public PermissionedTool, public AutoClassifierInputProvider {
 public:
  explicit ReadTool(std::shared_ptr<env::FileSystem> fs,
                    const std::vector<ReadOption>& options = {});

  tool::Definition Definition() const override;
  // Errors: "invalid input: ...", "file_path is required", the file system's
  // own errors, the Git LFS and PDF messages. A binary file is the ordinary
  // result "Binary file, cannot display".
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // The file_path string.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  friend ReadOption WithReadFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker);

  std::shared_ptr<env::FileSystem> fs_;
  std::shared_ptr<FileTimeTracker> file_time_;
};

std::shared_ptr<ReadTool> NewReadTool(std::shared_ptr<env::FileSystem> fs,
                                      const std::vector<ReadOption>& options = {});

// The media type of an image path's extension ("image/png" for "a/B.PNG"), or
// "" when the extension is not an image's.
std::string_view ImageTypeForPath(std::string_view path);

// The lines of `text` from `offset` (1-based; 0 or absent is the first) on,
// `limit` of them (below 1: all), each as "%6d\t%s\n" with lines over 2000
// bytes cut and marked "...". Stops after 2,000 lines, or before the output
// passes 50,000 bytes, with a note that names the limit, the lines shown, the
// file's line count and the offset to read on from:
// "\n[Content truncated: exceeded 50KB byte limit; showing lines 1-877 of
// 4001, continue with offset 878]".
struct NumberedLines {
  std::string text;
  bool truncated = false;  // the window was cut short; `text` ends with the note
};
NumberedLines RenderNumberedLines(std::string_view text, double offset, double limit);

}  // namespace zedod::tool::coretool
