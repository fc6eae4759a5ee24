// SchemaMemo: one conversion per distinct schema text, bounded in size.
#include "cli/llm/schema_memo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zedod::cli::llm {
namespace {

TEST(SchemaMemo, ConvertsEachDistinctTextOnce) {
  SchemaMemo<std::string> memo;
  int calls = 0;
  auto upper = [&](std::string_view s) {
    ++calls;
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  // The explicit length keeps the NUL and the x after the 7 characters of JSON. A key cut at the
  // NUL would match the first schema and return its value.
  const std::string with_nul("{\"a\":1}\0x", 9);
  EXPECT_EQ(memo.Get("{\"a\":1}", upper), "{\"A\":1}");
  EXPECT_EQ(memo.Get("{\"a\":1}", upper), "{\"A\":1}");
  EXPECT_EQ(memo.Get(with_nul, upper), std::string("{\"A\":1}\0X", 9));
  EXPECT_EQ(memo.Get("", upper), "");
  // Four calls, three conversions: only the repeated text is served from the memo.
  EXPECT_EQ(calls, 3);
}

TEST(SchemaMemo, RightUnderManyThreadsAcrossResets) {
  SchemaMemo<size_t> memo;
  auto size_of = [](std::string_view s) { return s.size(); };
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&memo, &size_of, t] {
      for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 1502, so the 1503 distinct schemas pass the limit of 1024 and
        // force clears while other threads are still looking up.
        std::string schema(static_cast<size_t>(i % 1500 + t), 's');
        ASSERT_EQ(memo.Get(schema, size_of), schema.size());
      }
    });
  }
}

}  // namespace
}  // namespace zedod::cli::llm
