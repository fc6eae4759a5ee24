// Helpers for the Glob and Grep tool tests: files with set modification times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/localenv/test_util.h"

namespace zedod::tool::coretool::testing {

// Writes `path` (folders made) with a modification time `second` seconds
// after a fixed moment.
inline void PutTimed(const std::string& path, std::string_view text, int second) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  cli::localenv::testing::Spit(path, text);
  const struct timespec times[2] = {{1700000000 + second, 0}, {1700000000 + second, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace zedod::tool::coretool::testing
