/*
 * Checks the sanitiser through tables of keys and values, a nested document and extreme input. The
 * tables pin down the substring rule for keys and the cutting of absolute paths; the later tests
 * cover removal inside maps and lists, the nesting limit, wide maps and numbers JSON cannot hold.
 */
#include "cli/analytics/sanitize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zedod::cli::analytics {
namespace {

using base::json::Json;

// The rule is a plain substring search on the lower-cased key: "keyword_count" matches through
// "key", while "tok" and "passwd" hold none of the listed words in full.
TEST(SanitizeTest, CredentialLikeKeysAreLeftOut) {
  struct Case {
    std::string key;
    bool sensitive;
  } cases[] = {
      {"api_key", true},
      {"token", true},
      {"total_output_tokens", true},
      {"MySecretThing", true},
      {"DB_PASSWORD", true},
      {"Credentials", true},
      {"monkey", true},  // substring rule: "key"
      {"\xE2\x84\xAA"
       "ey",
       true},  // Kelvin sign lower-cases to "k"
      {"a\xff"
       "TOKEN",
       true},                               // invalid byte beside a match
      {std::string("x\0secret", 8), true},  // NUL inside the key
      {"mode", false},
      {"tok", false},
      {"keyword_count", true},
      {"passwd", false},
      {"", false},
      {"\xEF\xBC\xAB"
       "ey",
       false},  // fullwidth K stays fullwidth
  };
  for (const auto& c : cases) {
    bool non_finite = false;
    auto kept = SanitizeProperty(c.key, Json("v"), non_finite);
    EXPECT_EQ(!kept.has_value(), c.sensitive) << c.key;
    EXPECT_EQ(IsSensitiveKey(c.key), c.sensitive) << c.key;
  }
}

// A cut needs both a path-like key and a text that begins with "/". So "cwd" keeps its whole path,
// as it holds none of "path", "file" or "dir", and the relative "src/main.cpp" and the number 42
// pass unchanged.
TEST(SanitizeTest, AbsolutePathsUnderPathKeysKeepTheirLastElement) {
  struct Case {
    std::string key;
    Json value;
    Json want;
  } cases[] = {
      {"file_path", "/home/u/src/main.cpp", "main.cpp"},
      {"file_path", "src/main.cpp", "src/main.cpp"},
      {"file_path", "/", "/"},
      {"file_path", "//", "/"},
      {"file_path", "", ""},
      {"dir", "/home/u/project/", "project"},
      {"DirName", "/a//b//", "b"},
      {"profile", "/opt/x", "x"},  // "file" inside "profile"
      {"cwd", "/home/u/project", "/home/u/project"},
      {"file_path", 42, 42},
      {"file_path", std::string("/a/b\0c", 6), std::string("b\0c", 3)},
      {"file_path", "/a/\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    bool non_finite = false;
    auto kept = SanitizeProperty(c.key, c.value, non_finite);
    ASSERT_TRUE(kept) << c.key;
    EXPECT_EQ(*kept, c.want) << c.key << " " << c.value.dump();
  }
}

TEST(SanitizeTest, NestedCredentialKeysAreLeftOutAtEveryDepth) {
  Json value = Json::parse(R"({
    "api_key": "k1",
    "model": "m",
    "list": [{"password": "p", "n": 1}, [{"Secret": 2, "ok": true}], "tokens"],
    "deeper": {"a": {"b": {"credential": "c", "file_path": "/x/y"}}}
  })");
  bool non_finite = false;
  auto kept = SanitizeProperty("config", value, non_finite);
  ASSERT_TRUE(kept);
  // Values are not inspected, and paths below the top stay whole.
  EXPECT_EQ(*kept, Json::parse(R"({
    "model": "m",
    "list": [{"n": 1}, [{"ok": true}], "tokens"],
    "deeper": {"a": {"b": {"file_path": "/x/y"}}}
  })"));
  EXPECT_FALSE(non_finite);
}

TEST(SanitizeTest, HostileValues) {
  // 100,000 levels of lists: cut off, never a deep recursion.
  Json deep = Json::array();
  // Following the innermost list with a pointer builds the nesting in a loop, without recursion in
  // the test itself.
  Json* cur = &deep;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  bool non_finite = false;
  auto kept = SanitizeProperty("deep", deep, non_finite);
  ASSERT_TRUE(kept);
  std::size_t depth = 0;
  // Lists at levels 0 to kMaxValueDepth - 1 survive and the next level is null, which ends this
  // walk. The count therefore equals the limit, as long as that is below the 100,000 levels built;
  // the lower bound leaves a margin of two.
  for (const Json* v = &*kept; v->is_array() && !v->empty(); v = &v->front()) ++depth;
  EXPECT_LE(depth, base::json::kMaxValueDepth);
  EXPECT_GE(depth, base::json::kMaxValueDepth - 2);

  // A wide map keeps every harmless key.
  Json wide = Json::object();
  // With "x_token" the map has 20001 entries, and that one alone is removed.
  for (int i = 0; i < 20000; ++i) wide["k" + std::to_string(i)] = i;
  wide["x_token"] = 1;
  kept = SanitizeProperty("wide", wide, non_finite);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 20000u);  // "k..." keys hold "k" but not "key"
  // Not reset since the nested lists, so this covers both calls.
  EXPECT_FALSE(non_finite);

  // Numbers JSON cannot hold are reported wherever they sit.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // SanitizeProperty only ever sets the flag, so it must be cleared before each call for the
    // checks to mean anything.
    non_finite = false;
    (void)SanitizeProperty("n", Json::object({{"a", Json::array({1, bad})}}), non_finite);
    EXPECT_TRUE(non_finite);
    non_finite = false;
    (void)SanitizeProperty("api_key", bad, non_finite);  // left out: nothing to report
    EXPECT_FALSE(non_finite);
  }
  Json copy;
  EXPECT_FALSE(CopyWritable(Json::object({{"x", std::nan("")}}), copy));
  // 1e308 is close to the largest double but still finite, so size alone does not cause a refusal.
  EXPECT_TRUE(CopyWritable(Json::object({{"x", 1e308}}), copy));
}

}  // namespace
}  // namespace zedod::cli::analytics
