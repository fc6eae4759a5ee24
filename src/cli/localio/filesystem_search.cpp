// Glob and Grep of the local file system. They run ripgrep through the runner
// in ripgrep.h and fall back to a walk of their own; until that lands they
// report that searching is not available here.
#include "cli/localio/filesystem.h"

namespace zedod::cli::localio {

base::Result<std::vector<std::string>> FS::Glob(std::string_view, std::string_view) {
  return base::Fail(base::Error("glob: not available in this build"));
}

base::Result<std::vector<aio::GrepMatch>> FS::Grep(std::string_view, std::string_view,
                                                   const aio::GrepOptions&) {
  return base::Fail(base::Error("grep: not available in this build"));
}

}  // namespace zedod::cli::localio
