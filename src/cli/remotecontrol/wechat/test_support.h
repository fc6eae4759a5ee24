// Test helpers of the WeChat channel's tests: a private temporary state
// folder and a fake clock whose sleeps move it instead of waiting.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/remotecontrol/wechat/timing.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::remotecontrol::wechat::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wechat-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // The channel's folder inside, not yet created.
  std::string State() const { return path_ + "/channels/weixin"; }

 private:
  std::string path_;
};

inline std::string ReadText(const std::string& path) {
  auto text = platform::os::ReadWholeFile(path);
  return text ? *text : std::string("<missing>");
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fake clock and a sleep that moves it by the time asked, recording each.
class FakeTime {
 public:
  explicit FakeTime(
      std::chrono::system_clock::time_point now =
          std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)))
      : clock_(now) {}

  base::FakeClock& clock() { return clock_; }
  Timing timing() {
    return Timing{.clock = &clock_,
                  .sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
                    {
                      std::lock_guard lock(mu_);
                      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                    }
                    clock_.Advance(d);
                    return !ctx.Done();
                  }};
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  base::FakeClock clock_;
  std::mutex mu_;  // guards sleeps_
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace zedod::cli::remotecontrol::wechat::testing
