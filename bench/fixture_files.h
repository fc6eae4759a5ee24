// Writing the files of a benchmark's temporary tree, and the text a model's
// large Write brings. Header-only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace zedod::bench {

// Writes `text` to `path`, creating the folders above it.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// `bytes` of text lines, each different, with quotes and tabs to escape, as
// the content of a large Write.
inline std::string ReportLines(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 100);
  for (long n = 0; text.size() < bytes; ++n) {
    text += "line " + std::to_string(n) + " of the \"report\":\tvalue " +
            std::to_string(n * 7919 % 100003) + "\n";
  }
  text.resize(bytes);
  return text;
}

}  // namespace zedod::bench
