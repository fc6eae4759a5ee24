/*
 * Checks that bounded reading stops at the smaller of body size and limit, and that a failure part
 * way keeps the bytes already read. The first test uses in-memory bodies, the second a body that
 * hands out small pieces and then breaks.
 */
#include "platform/http/read_up_to.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zedod::platform::http {
namespace {

// Gives `bytes` a few at a time, then fails.
class FailingBody : public Body {
 public:
  explicit FailingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (bytes_.empty()) return base::Fail(base::Error("connection reset"));
    // Five bytes come as 3, then 2; the third read fails.
    const std::size_t n = std::min({buf.size(), bytes_.size(), std::size_t{3}});
    std::memcpy(buf.data(), bytes_.data(), n);
    bytes_.erase(0, n);
    return n;
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  void Close() override {}

 private:
  std::string bytes_;
};

TEST(ReadUpToTest, StopsAtTheLimitOrTheEnd) {
  // Larger than the 64 KiB read buffer, so the 70000 limit takes at least two reads.
  const std::string big(200 * 1024, 'x');
  struct Case {
    std::size_t size, limit, want;
  } cases[] = {{0, 10, 0}, {5, 10, 5}, {10, 10, 10}, {11, 10, 10}, {big.size(), 70000, 70000},
               {big.size(), 0, 0}};
  for (const Case& c : cases) {
    auto body = MemoryBody(big.substr(0, c.size));
    auto got = ReadUpTo(*body, c.limit);
    EXPECT_FALSE(got.err) << c.size << " " << c.limit;
    EXPECT_EQ(got.bytes.size(), c.want) << c.size << " " << c.limit;
  }
}

TEST(ReadUpToTest, AFailureKeepsWhatCameBeforeIt) {
  // The explicit length keeps the NUL inside the string.
  FailingBody body(std::string("ab\0cd", 5));
  auto got = ReadUpTo(body, 100);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.bytes, std::string("ab\0cd", 5));
}

}  // namespace
}  // namespace zedod::platform::http
