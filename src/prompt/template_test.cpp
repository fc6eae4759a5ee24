#include "prompt/template.h"

#include <gtest/gtest.h>

namespace zedod::prompt {
namespace {
TEST(Template, Smoke) {
  auto t = Template::Parse("t", "a {{.X}} b");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Value::Of("T", {{"X", "1"}}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a 1 b");
}
}  // namespace
}  // namespace zedod::prompt
