// Test helpers for the telemetry uploaders' tests: the loopback collector
// (the fake gateway with a handler that records decoded bodies and can hold
// requests unanswered), gzip decoding, the upload log's lines, a fixed local
// time zone, and the fixture both uploaders' tests build on. Header-only; test binaries only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/ticker.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::telemetry::testing {

// The decoded bytes of a gzip body; fails the test on a broken stream.
inline std::string Gunzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "broken gzip body";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

// The loopback collector: answers each request through `answer` (200 "{}"
// when unset) and can hold every request unanswered until Release().
class Collector {
 public:
  using Answer = std::function<fakegateway::Response(const fakegateway::RecordedRequest&)>;

  Collector() {
    gw_.SetHandler([this](const fakegateway::RecordedRequest& r) {
      Answer answer;
      {
        std::unique_lock lock(mu_);
        ++arrived_;
        cv_.notify_all();
        // Held requests wait for Release(), at most a minute.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !holding_; });
        answer = answer_;
      }
      if (answer) return answer(r);
      return fakegateway::Response::Json("{}");
    });
  }
  ~Collector() {
    Release();
    gw_.Stop();
  }

  std::string BaseUrl() const { return gw_.BaseUrl(); }
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Leaves every request from now on unanswered until Release().
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until `n` requests have arrived, answered or not.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  std::vector<fakegateway::RecordedRequest> Requests() const { return gw_.Requests(); }
  fakegateway::FakeGateway& gateway() { return gw_; }

 private:
  fakegateway::FakeGateway gw_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  Answer answer_;
  bool holding_ = false;
  int arrived_ = 0;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Waits (bounded, polling) until `pred` holds; false after 30 s.
inline bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Puts the process in a fixed zone with a half-hour offset (+05:30, no
// summer time), so local times in log lines are known to the byte.
inline void UseFixedZone() {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
}

// 2026-03-04T05:06:07.25Z, which the fixed zone shows as below.
inline std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)) +
         std::chrono::milliseconds(250);
}
inline constexpr std::string_view kFixedLocal = "2026-03-04T10:36:07.25+05:30";

// A folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string templ = ::testing::TempDir() + "telemetry-XXXXXX";
    char* made = ::mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The fixture both uploaders' tests build on: the loopback collector, a
// private HOME, the fake clock at FixedNow() in the fixed zone, an
// environment of the test's own, a manual ticker and the warnings written.
class UploaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFixedZone();
    env_["HOME"] = home_.path();
  }

  // `o` (the tracker's or the sink's options) reading this environment,
  // clock, ticker and warnings.
  template <class Options>
  Options WithTestSeams(Options o) {
    o.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    o.clock = &clock_;
    o.new_ticker = [this] {
      auto t = std::make_unique<base::ManualTicker>();
      ticker_ = t.get();
      return t;
    };
    o.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
    return o;
  }

  // The messages of the upload log at `path`, each line's time checked and
  // cut off.
  static std::vector<std::string> LogMessagesOf(const std::string& path) {
    std::vector<std::string> out;
    std::string prefix = std::string(kFixedLocal) + " ";
    for (auto& line : Lines(ReadFileText(path))) {
      EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
      out.push_back(line.substr(std::min(prefix.size(), line.size())));
    }
    return out;
  }

  // The requests to `path`, in order.
  std::vector<fakegateway::RecordedRequest> RequestsTo(std::string_view path) const {
    std::vector<fakegateway::RecordedRequest> out;
    for (auto& r : collector_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Ticks and waits until the loop has handled it.
  void TickAndWait() {
    ASSERT_NE(ticker_, nullptr);
    ticker_->Tick();
    ASSERT_TRUE(ticker_->WaitIdle(std::chrono::seconds(60)));
  }

  Collector collector_;
  TempDir home_;
  base::FakeClock clock_{FixedNow()};
  std::map<std::string, std::string> env_;
  std::vector<std::string> warnings_;
  base::ManualTicker* ticker_ = nullptr;  // owned by the uploader
};

}  // namespace zedod::cli::telemetry::testing
