// A scratch tree for this package's tests, made of real folders and links:
//   <root>/home                 the home folder
//   <root>/home/.ssh            a credentials folder
//   <root>/outside              a folder outside the project
//   <root>/proj                 the project (working) folder
//   <root>/proj/src/a.txt, <root>/proj/lib/src/b.txt
//   <root>/proj/link  -> <root>/outside
//   <root>/proj/.zedod/plans -> <root>/home/.ssh
//   <root>/proj/.ziruva/plans   a real plans folder
//   <root>/Proj                 a sibling differing from the project only in case
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zedod::permission::testing {

class ScratchTree {
 public:
  ScratchTree() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "perm-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
    home_ = root_ + "/home";
    proj_ = root_ + "/proj";
    outside_ = root_ + "/outside";
    for (const char* dir : {"/home/.ssh", "/outside", "/proj/src", "/proj/lib/src", "/proj/.zedod",
                            "/proj/.ziruva/plans", "/Proj"}) {
      std::filesystem::create_directories(root_ + dir);
    }
    Touch("/proj/src/a.txt");
    Touch("/proj/lib/src/b.txt");
    Touch("/outside/existing.txt");
    std::filesystem::create_directory_symlink(root_ + "/outside", root_ + "/proj/link");
    std::filesystem::create_directory_symlink(root_ + "/home/.ssh", root_ + "/proj/.zedod/plans");
  }
  ~ScratchTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  void Touch(const std::string& rel) const { std::ofstream(root_ + rel) << "x"; }

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& proj() const { return proj_; }
  const std::string& outside() const { return outside_; }
  // A path below the root.
  std::string operator()(std::string_view rel) const { return root_ + std::string(rel); }

 private:
  std::string root_, home_, proj_, outside_;
};

}  // namespace zedod::permission::testing
