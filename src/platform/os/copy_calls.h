// The seam under CopyContents (fsutil.h): the reading calls it makes, which
// tests replace to fail a copy part-way. Any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string_view>

#include "base/error.h"

namespace zedod::platform::os {

struct CopyCalls {
  ssize_t (*copy_file_range)(int, off64_t*, int, off64_t*, size_t, unsigned) = ::copy_file_range;
  ssize_t (*read)(int, void*, size_t) = ::read;
};

// CopyContents through `calls`.
base::Status CopyContentsWith(const CopyCalls& calls, int from, std::string_view from_path, int to,
                              std::string_view to_path);

}  // namespace zedod::platform::os
