// Test helper: the FileSystem contract over the real disk, enough of it for
// the loaders (listing, describing, reading, one-folder globs), plus a
// temporary folder tree that removes itself.
#pragma once

#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "env/file_system.h"

namespace zedod::testing {

// Methods that would change the disk, and Grep, return an error, so a test that reaches one sees a
// failure and not a silent success.
class DiskFileSystem : public env::FileSystem {
 public:
  base::Status AppendFile(std::string_view, std::string_view) override { return Unsupported(); }
  base::Status DeleteFile(std::string_view) override { return Unsupported(); }
  base::Result<std::vector<std::string>> Glob(std::string_view pattern,
                                              std::string_view folder) override {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    // When the folder cannot be opened, the iterator starts at its end and the loop body never
    // runs; the check of ec after the loop reports the failure.
    for (const auto& e : fs::directory_iterator(std::string(folder), ec)) {
      std::string name = e.path().filename().string();
      // The pattern is matched against the bare file name, and subfolders are not entered.
      if (e.is_regular_file() && fnmatch(std::string(pattern).c_str(), name.c_str(), 0) == 0) {
        found.emplace_back(e.last_write_time(), e.path().string());
      }
    }
    if (ec) return base::Fail(base::Errorf("glob {}: {}", folder, ec.message()));
    // Pairs compare by write time first and path second: oldest files come first, and files with
    // equal times still get a fixed order.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view, std::string_view,
                                                 const env::GrepOptions&) override {
    return Unsupported();
  }
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view path) override {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<env::DirEntry> out;
    for (const auto& e : fs::directory_iterator(std::string(path), ec)) {
      out.push_back({e.path().filename().string(), e.is_directory()});
    }
    if (ec) return base::Fail(base::Errorf("open {}: {}", path, ec.message()));
    // The system lists a folder in no particular order, so sorting by name keeps test results
    // repeatable.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
  }
  base::Result<std::string> ReadFile(std::string_view path) override {
    std::ifstream in{std::string(path), std::ios::binary};
    // Opening a folder as a stream can succeed on Linux, so folders are turned away by a separate
    // check.
    if (!in || std::filesystem::is_directory(std::string(path))) {
      return base::Fail(base::Errorf("open {}: cannot read", path));
    }
    std::stringstream s;
    // For an empty file this inserts nothing and sets the fail bit on s, but str() still returns
    // an empty string, which is the right content.
    s << in.rdbuf();
    return s.str();
  }
  base::Result<std::string> ReadFileBytes(std::string_view path) override { return ReadFile(path); }
  base::Result<env::FileInfo> Stat(std::string_view path) override {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Follows symbolic links: a link to a folder counts as a folder, and a link to nothing as not
    // found.
    auto status = fs::status(std::string(path), ec);
    if (ec || !fs::exists(status)) return base::Fail(base::Errorf("stat {}: not found", path));
    return env::FileInfo{.name = fs::path(std::string(path)).filename().string(),
                         .is_dir = fs::is_directory(status)};
  }
  base::Status WriteFile(std::string_view, std::string_view) override { return Unsupported(); }

 private:
  // Returning std::unexpected lets one helper serve methods with different result types, since it
  // converts to each of them.
  static std::unexpected<base::Error> Unsupported() {
    return base::Fail(base::Errorf("not supported in tests"));
  }
};

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zedod-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; root_
    // copies the finished path before tmpl goes away.
    root_ = mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    // This overload reports errors through ec instead of throwing, as an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would remove the same folder when it went out of scope, while the other object still
  // used it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Writes the file, creating its folders.
  void Write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content can be read back as
    // soon as Write returns. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << content;
  }
  void Mkdir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }

 private:
  std::string root_;
};

}  // namespace zedod::testing
