#include "platform/os/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {

base::Status MakePrivateDir(std::string_view path) {
  if (auto made = MkdirAll(path, 0700); !made) return made;
  // Judge the folder itself, never what a link there points to: a link (a
  // user's ~/.zedod kept elsewhere) or another user's folder is left as it is.
  auto fd = OpenFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::Ok();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return base::Ok();
  const mode_t want = st.st_mode & 0700;
  if ((st.st_mode & 07777) != want && ::fchmod(fd->get(), want) != 0) {
    return base::Fail(PathError("chmod", path, errno));
  }
  return base::Ok();
}

}  // namespace zedod::platform::os
