/*
 * Draws 4000 ids on four threads at once and checks that each has the version-4 form and that none
 * occurs twice.
 */
#include "cli/analytics/event_id.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace zedod::cli::analytics {
namespace {

TEST(EventIDTest, VersionFourUUIDsNeverRepeatAcrossThreadsAndDraws) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::mutex mu;
  std::set<std::string> seen;
  {
    // The block ends the lifetime of these jthreads, which joins them, so the final count is read
    // after the last insert.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        std::vector<std::string> mine;
        for (int i = 0; i < 1000; ++i) mine.push_back(NewEventID());  // several draws each
        std::lock_guard lock(mu);
        for (auto& id : mine) {
          EXPECT_TRUE(std::regex_match(id, form)) << id;
          EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        }
      });
    }
  }
  EXPECT_EQ(seen.size(), 4000u);
}

}  // namespace
}  // namespace zedod::cli::analytics
