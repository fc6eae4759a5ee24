/*
 * Saves each tool result in its own file and hands back the path. Persist checks both ids before
 * touching the disk, gets the folder from EnsureSessionDir, then creates the file with O_EXCL, so
 * the file system decides which of several callers writes. The mutex covers only the set of known
 * sessions, not the file work.
 */
#include "cli/localenv/tool_result_store.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/path.h"
#include "base/strconv.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {

base::Result<std::string> ToolResultStore::EnsureSessionDir(std::string_view session_id) {
  std::string dir = base::path::Join(base_dir_, session_id);
  {
    std::lock_guard lock(mu_);
    if (created_.contains(std::string(session_id))) return dir;
  }
  // Two threads may both get here; making an existing folder is no error.
  if (auto st = platform::os::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "create tool-results dir"));
  }
  // Recorded only once the folder exists, so after a failed MkdirAll the next call tries again.
  std::lock_guard lock(mu_);
  created_.insert(std::string(session_id));
  return dir;
}

base::Result<std::string> ToolResultStore::Persist(std::string_view session_id,
                                                   std::string_view tool_use_id,
                                                   std::string_view content) {
  if (session_id.empty()) return base::Fail(base::Error("tool result store: empty sessionID"));
  if (tool_use_id.empty()) return base::Fail(base::Error("tool result store: empty toolUseID"));
  if (!platform::os::IsPlainFileName(session_id)) {
    return base::Fail(
        base::Errorf("tool result store: invalid sessionID {}", base::Quote(session_id)));
  }
  if (!platform::os::IsPlainFileName(tool_use_id)) {
    return base::Fail(
        base::Errorf("tool result store: invalid toolUseID {}", base::Quote(tool_use_id)));
  }
  auto dir = EnsureSessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  std::string path = base::path::Join(*dir, std::string(tool_use_id) + ".txt");
  auto fd = platform::os::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    // The file may come from an earlier run too; its content is not compared with the new one.
    if (platform::os::Errno(fd.error()) == EEXIST) return path;  // the first result saved stays
    return base::Fail(base::Wrap(fd.error(), "create tool-result file"));
  }
  if (auto st = platform::os::WriteAll(fd->get(), content, path); !st) {
    // A partial file left behind would answer the next attempt with EEXIST and pass for a saved
    // result.
    fd->Reset();
    ::unlink(path.c_str());
    return base::Fail(base::Wrap(st.error(), "write tool-result file"));
  }
  fd->Reset();  // a failed close loses nothing that was written
  return path;
}

}  // namespace zedod::cli::localenv
