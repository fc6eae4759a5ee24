// Writing the files of a benchmark's temporary tree. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace zedod::bench {

// Writes `text` to `path`, creating the folders above it.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zedod::bench
