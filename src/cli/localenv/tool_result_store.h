// Keeps tool results too large for the conversation in files of their own, at
// <tool-results>/<session id>/<tool-use id>.txt, so the conversation can carry
// a preview and the path. The interactive application builds one per
// process; the agent's result budget calls Persist, from several threads at
// once for parallel tool calls.
//
// The tool-use id comes from the model, so it must be one plain file-name
// component. Results hold conversation content: folders are made 0700 and
// files 0600.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "env/env.h"

namespace zedod::cli::localenv {

class ToolResultStore final : public env::ToolResultStore {
 public:
  // `base_dir`: the project's tool-results folder.
  explicit ToolResultStore(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  // Writes `content` exactly as given to a new file and returns its path. The
  // first content saved for a tool-use id is kept: a later call returns the
  // same path and writes nothing. A failed write removes its file.
  base::Result<std::string> Persist(std::string_view session_id, std::string_view tool_use_id,
                                    std::string_view content) override;

 private:
  // The session's folder, made once per process.
  base::Result<std::string> EnsureSessionDir(std::string_view session_id);

  const std::string base_dir_;
  std::mutex mu_;                  // guards created_
  std::set<std::string> created_;  // sessions whose folder this process made
};

}  // namespace zedod::cli::localenv
