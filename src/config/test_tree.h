// Test helper of package config: a private temporary home and project folder
// with the local file system over them, removed with their contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cli/localenv/filesystem.h"
#include "config/settings.h"

namespace zedod::config::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "config-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(project());
    env_.fs = std::make_shared<cli::localenv::FS>();
    env_.home_dir = home();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string project() const { return root_ + "/project"; }
  Env& env() { return env_; }

  // Writes `text` to `path`, creating its folders.
  static void Write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }

 private:
  std::string root_;
  Env env_;
};

}  // namespace zedod::config::testing
