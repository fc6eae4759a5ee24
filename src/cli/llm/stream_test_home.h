// A private HOME for one test, so that error dumps land in a temporary
// folder; the old value is restored afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zedod::cli::llm::testing {

class ScopedHome {
 public:
  ScopedHome() {
    char tmpl[] = "/tmp/llm-client-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", dir_.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  // Forgets the error dumps written so far.
  void ClearDumps() const {
    std::filesystem::remove_all(std::filesystem::path(dir_) / ".zedod" / "error-dumps");
  }

  // The texts of the error dumps written so far.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    std::filesystem::path dir = std::filesystem::path(dir_) / ".zedod" / "error-dumps";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

}  // namespace zedod::cli::llm::testing
