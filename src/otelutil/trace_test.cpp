#include "otelutil/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::otelutil {
namespace {

TEST(ClassifyLLMErrorTest, Classes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"operation was canceled", "cancelled"},
      {"request Cancelled by user", "cancelled"},
      {"status 429 after cancel", "cancelled"},
      {"Request Timeout", "timeout"},
      {"context deadline exceeded", "timeout"},
      {"status 401", "auth_error"},
      {"403 Forbidden", "auth_error"},
      {"Authentication failed", "auth_error"},
      {"UNAUTHORIZED", "auth_error"},
      {"Rate limit reached", "rate_limited"},
      {"error type rate_limit_error", "rate_limited"},
      {"status 429", "rate_limited"},
      {"529 Overloaded", "overloaded"},
      {"status 400: prompt is too long: 210000 tokens", "context_length_exceeded"},
      {"exceeds the context window", "context_length_exceeded"},
      {"This model's maximum context length is 8192", "context_length_exceeded"},
      {"Input is too long for requested model", "context_length_exceeded"},
      {"input length should be in the range of input length", "context_length_exceeded"},
      {"Input length exceeds the limit", "context_length_exceeded"},
      {"status 400", "invalid_request"},
      {"Invalid JSON in body", "invalid_request"},
      {"connection reset by peer", "llm_error"},
      {"", "llm_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLLMError(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zedod::otelutil
