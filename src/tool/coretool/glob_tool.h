// The Glob tool: lists the files matching a glob pattern below a folder,
// newest first, one path a line, a page at a time. The matching is the file
// system's Glob; this tool checks the input, pages the list and shows paths
// relative to the agent's working folder.
//
// Registered by the agent whenever it has a file system. Calls may run on
// several threads at once: the tool holds no mutable state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "env/file_system.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kGlobToolName = "Glob";
inline constexpr int64_t kGlobDefaultPageSize = 100;

class GlobTool final : public tool::Tool,
                       public tool::PermissionedTool,
                       public tool::AutoClassifierInputProvider {
 public:
  GlobTool(std::shared_ptr<env::FileSystem> fs, std::string cwd)
      : fs_(std::move(fs)), cwd_(std::move(cwd)) {}

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // "pattern" and, when the path is not blank, "path" and "file_path".
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // The pattern, or "<pattern> in <path>".
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::FileSystem> fs_;
  std::string cwd_;
};

std::shared_ptr<GlobTool> NewGlobTool(std::shared_ptr<env::FileSystem> fs, std::string cwd);

// The fixed input schema.
const std::string& GlobInputSchema();

}  // namespace zedod::tool::coretool
