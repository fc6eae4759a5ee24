// Helpers for this package's tests: private temporary folders, file modes,
// helper processes (this test binary run again with one test selected), and
// a look at /proc for the live members of a process group.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cli/localenv/process.h"
#include "testkit/proc.h"

namespace zedod::cli::localenv::testing {

// A context that never ends, for calls whose cancellation is not under test.
inline const base::Context kCtx = base::Context::Background();

// A fresh folder under the test temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "localio-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Starts this test binary running only `test` (a "Suite.Name" whose body
// acts only when ZEDOD_HELPER is set), with `env` added.
inline ChildProcess StartHelper(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> full = CurrentEnvironment();
  full.push_back("ZEDOD_HELPER=1");
  full.insert(full.end(), env.begin(), env.end());
  auto child = Spawn({.program = "/proc/self/exe",
                      .args = {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
                      .env = full});
  EXPECT_TRUE(child.has_value()) << child.error().What();
  return std::move(*child);
}

// Whether this process is a helper started by StartHelper.
inline bool IsHelper() { return std::getenv("ZEDOD_HELPER") != nullptr; }

// The exit status of a helper (its output is discarded).
inline int WaitHelper(ChildProcess& child) {
  auto status = Reap(child.pid);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

using testkit::LiveGroupMembers;

// Waits up to `limit` for the group to have no live member; whether it has none.
inline bool WaitGroupGone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!LiveGroupMembers(pgid).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zedod::cli::localenv::testing
