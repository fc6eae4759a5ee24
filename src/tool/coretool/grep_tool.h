// The Grep tool: searches file contents with a regular expression and
// answers with the matching files, the matching lines or the number of
// matches per file, a page at a time. The search is the file system's Grep;
// this tool reads its loosely typed input, checks the path, and pages and
// formats what comes back, with paths relative to the agent's working folder.
//
// Registered by the agent whenever it has a file system. Calls may run on
// several threads at once: the tool holds no mutable state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kGrepToolName = "Grep";
inline constexpr int64_t kGrepDefaultPageSize = 250;

class GrepTool final : public tool::Tool,
                       public tool::PermissionedTool,
                       public tool::AutoClassifierInputProvider {
 public:
  GrepTool(std::shared_ptr<env::FileSystem> fs, std::string cwd)
      : fs_(std::move(fs)), cwd_(std::move(cwd)) {}

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The whole input as parameters, with "file_path" beside a non-empty "path".
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // The pattern, or "<pattern> in <path>".
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::FileSystem> fs_;
  std::string cwd_;
};

std::shared_ptr<GrepTool> NewGrepTool(std::shared_ptr<env::FileSystem> fs, std::string cwd);

// The fixed input schema.
const std::string& GrepInputSchema();

// The answer's text for the entries found, by output mode ("content",
// "files_with_matches", "count"; anything else is content).
std::string FormatGrepOutput(const std::vector<env::GrepMatch>& matches, std::string_view mode,
                             std::string_view cwd, int64_t offset, int64_t page_size,
                             bool show_line_numbers);

}  // namespace zedod::tool::coretool
