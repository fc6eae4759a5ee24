// Golden files: the expected text of a screen, an output or a request,
// kept under tests/e2e/golden/ and compared byte for byte. With
// ZEDOD_UPDATE_GOLDEN set in the environment the comparison writes the file
// instead, for a change that means the text to change.
//
// Header only; for the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "testkit/paths/paths.h"

namespace zedod::e2e {

// The golden file `name` (a path below tests/e2e/golden/).
inline std::string GoldenPath(const std::string& name) {
  return testkit::SourceDir() + "/tests/e2e/golden/" + name;
}

// Expects `actual` to be the golden file `name` byte for byte.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = GoldenPath(name);
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, Slurp(path)) << "golden " << name;
}

}  // namespace zedod::e2e
