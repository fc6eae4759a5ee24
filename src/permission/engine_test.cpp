#include "permission/engine.h"

#include <gtest/gtest.h>

namespace zedod::permission {
namespace {
TEST(Engine, Placeholder) {
  Engine e(std::nullopt, {}, "/tmp", "/root", nullptr);
  EXPECT_EQ(e.GetMode(), "default");
}
}  // namespace
}  // namespace zedod::permission
