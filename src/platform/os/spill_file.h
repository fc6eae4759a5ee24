// A file of our own, with no name, for texts the process keeps for a later
// comparison rather than for use: a large one then costs no memory and no
// compression, only the kernel's copy into the file, and is read back
// whole when asked for. Nothing names the file and no child inherits it:
// it is gone when the process ends, however it ends, and space a dropped
// text held goes back to the file system at once.
//
// THREAD-SAFETY: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/fsutil.h"

namespace zedod::platform::os {

class SpillFile {
 public:
  // Where one text lies in the file.
  struct Extent {
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  // A new file in `dir`, readable only by its owner: an unnamed one where
  // the file system offers it, else a named one removed at once.
  static base::Result<std::shared_ptr<SpillFile>> Create(std::string_view dir);
  // The process's own file, in $TMPDIR (or /tmp), made on first use; an
  // error when it could not be made, asked again each time.
  static base::Result<std::shared_ptr<SpillFile>> Shared();

  explicit SpillFile(UniqueFd fd) : fd_(std::move(fd)) {}

  // Appends `text`; the extent it now occupies.
  base::Result<Extent> Put(std::string_view text);
  // The text at `extent`, as it was put.
  base::Result<std::string> Get(const Extent& extent) const;
  // Gives the extent's space back; once no text is left, the file is
  // emptied.
  void Drop(const Extent& extent);

  // Bytes of texts put and not dropped.
  uint64_t live() const;

 private:
  UniqueFd fd_;
  mutable std::mutex mu_;  // guards end_ and live_
  uint64_t end_ = 0;       // where the next text goes, page-aligned
  uint64_t live_ = 0;
};

}  // namespace zedod::platform::os
