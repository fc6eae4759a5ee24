// The cached copies of plugins, <plugins>/cache/<marketplace>/<plugin>/<version>:
// how a copy is put in place, known to be whole, and taken out, so that a
// process killed at any point leaves either a whole copy or none that an
// install would reuse.
//
// Beside each copy lies its record, .<version>.complete, naming how many
// entries and bytes the copy had when it was put in place; it is written
// last and removed first. A copy counts as whole only while its record is
// there and the folder still matches it. New copies are fetched into a work
// folder (".fetch-*") and swapped in with one rename; copies are taken out by
// a rename into a work folder (".remove-*") that is then deleted. A work
// folder is locked by the process using it; one found unlocked was left by a
// process that died, and is removed by the next install, uninstall or
// start-up cleanup.
//
// Called by the installer and start-up maintenance on the caller's thread.
// Any thread; the file system is the only shared state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::pluginio {

inline constexpr std::string_view kFetchFolderPrefix = ".fetch-";
inline constexpr std::string_view kRemoveFolderPrefix = ".remove-";

// A new, empty work folder in `parent` (made when missing), locked while
// this object lives and removed with its content when it is destroyed.
class WorkFolder {
 public:
  static base::Result<WorkFolder> Make(std::string_view parent, std::string_view prefix);
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder();

  const std::string& path() const { return path_; }

 private:
  WorkFolder(std::string path, platform::os::UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  platform::os::UniqueFd lock_;  // an open descriptor of the folder, locked
};

// Whether <parent>/<version> is a folder with a record that it still matches.
bool IsWholeCopy(std::string_view parent, std::string_view version);

// Puts the folder `fetched` (inside `work`) in place as <parent>/<version>:
// the old record goes, the folder is swapped in with one rename (an older
// copy lands in `work`, to be removed with it), then the new record is
// written.
base::Status PutCopyInPlace(const WorkFolder& work, const std::string& fetched,
                            std::string_view parent, std::string_view version);

// Takes the copy at `install_path` out of the cache: its record goes, then
// the folder is renamed into a work folder and removed. Refuses a path that
// is not strictly inside <plugins>/cache; nothing there is no error.
base::Status RemoveCopy(std::string_view plugins_dir, std::string_view install_path);

// Removes the work folders under <plugins>/cache/*/*/ that no living process
// holds. Failures are passed over.
void SweepStaleWorkFolders(std::string_view plugins_dir);

}  // namespace zedod::cli::pluginio
