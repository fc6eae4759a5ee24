// Test helpers for the sandbox package: a temporary folder removed at the
// end, and running a shell command (git) inside it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/paths/paths.h"

namespace zedod::sandbox::testing {

// The exec helper this build made.
inline std::string ExecHelper() { return testkit::ProgramDir() + "/zedod-sandbox-exec"; }

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sbx-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // The physical path, so expectations match what symlink resolution gives.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Runs `command` with bash in `dir`; its output and exit status.
struct ShellResult {
  int status = -1;
  std::string output;
};
inline ShellResult RunShell(const std::string& dir, const std::string& command) {
  const std::string full = "cd '" + dir + "' && { " + command + " ; } 2>&1";
  ShellResult out;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.output.append(buf, n);
  const int rc = ::pclose(pipe);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// git with a fixed identity and no user or system configuration.
inline std::string Git(const std::string& args) {
  return "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -c user.name=t -c user.email=t@t "
         "-c init.defaultBranch=main " +
         args;
}

// Makes the folders `names` one inside the other below `root`, each opened
// from the one above (no path of them is ever named whole), and a `.env` in
// the last (or a file named `leaf`); the path of that file.
inline std::string MakeChain(const std::string& root, const std::vector<std::string>& names,
                             const std::string& leaf = ".env") {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root;
  for (const std::string& n : names) {
    EXPECT_EQ(::mkdirat(dir, n.c_str(), 0755), 0) << path.size();
    const int next = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    path += "/" + n;
  }
  const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(dir);
  return path + "/" + leaf;
}

// Removes what MakeChain made (no whole path of it can be named).
inline void RemoveChain(const std::string& root, const std::string& first) {
  RunShell(root, "rm -rf -- '" + first + "'");
}

}  // namespace zedod::sandbox::testing
