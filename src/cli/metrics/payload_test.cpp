/*
 * Pins the payload bytes, the tag format and the ring's overwrite behaviour without a sink or a
 * network. The payload tests build samples by hand and compare whole strings, so key order,
 * escaping and number format are all fixed by them. The ring test uses rising values, which makes
 * the survivors and their order readable from the numbers.
 */
#include "cli/metrics/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/metrics/ring.h"

namespace zedod::cli::metrics {
namespace {

Sample MakeSample(std::string name, MetricType type, double value, provider::MetricTags tags,
                  int64_t ts = 1772600767) {
  return Sample{std::move(name), type, value, std::move(tags), ts};
}

TEST(PayloadTest, SeriesAndDistributionBytes) {
  std::vector<Sample> series = {
      MakeSample("zedod.requests", MetricType::kCount, 1,
                 {{"os", "linux"}, {"arch", "amd64"}, {"empty", ""}, {"q", "a\"b<c> d:e"}}),
      MakeSample("zedod.tokens", MetricType::kGauge, 0.5, {}),
      MakeSample("zedod.big", MetricType::kGauge, 1e21, {{"empty", ""}}),
  };
  auto body = BuildPayload(series);
  ASSERT_TRUE(body) << body.error().What();
  EXPECT_EQ(
      *body,
      R"({"series":[)"
      R"({"metric":"zedod.requests","type":1,"points":[{"timestamp":1772600767,"value":1}],"tags":["arch:amd64","os:linux","q:a\"b\u003cc\u003e d:e"]},)"
      R"({"metric":"zedod.tokens","type":3,"points":[{"timestamp":1772600767,"value":0.5}]},)"
      R"({"metric":"zedod.big","type":3,"points":[{"timestamp":1772600767,"value":1e+21}]}]})");

  std::vector<Sample> dist = {
      MakeSample("zedod.latency", MetricType::kDistribution, 12.25, {{"b", "2"}, {"a", "1"}}),
      MakeSample("zedod.latency", MetricType::kDistribution, -3, {}, -5),
  };
  body = BuildDistributionPayload(dist);
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"series":[)"
      R"({"metric":"zedod.latency","type":"distribution","points":[[1772600767,[12.25]]],"tags":["a:1","b:2"]},)"
      R"({"metric":"zedod.latency","type":"distribution","points":[[-5,[-3]]]}]})");

  EXPECT_EQ(*BuildPayload({}), R"({"series":[]})");
}

TEST(PayloadTest, TagsAreSortedByBytesAndNeverRewritten) {
  provider::MetricTags tags = {
      {"\xc3\xa9", "e"}, {"Z", "upper"}, {"a", ""}, {"b", "x\xff\x00y"}, {"", "novalue-key"}};
  // Set again with an explicit length, because the literal in the list above ends at its NUL byte
  // when read as a C string.
  tags["b"] = std::string("x\xff\0y", 4);
  auto got = FormatTags(tags);
  // Byte order puts the empty key first, then Z (0x5A), b (0x62) and the two-byte key starting
  // with 0xC3.
  std::vector<std::string> want = {":novalue-key", "Z:upper", std::string("b:x\xff\0y", 6),
                                   "\xc3\xa9:e"};
  EXPECT_EQ(got, want);
}

TEST(PayloadTest, NumbersJsonCannotHoldFailTheWriter) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::vector<Sample> s = {MakeSample("m", MetricType::kGauge, bad, {})};
    EXPECT_FALSE(BuildPayload(s));
    s[0].type = MetricType::kDistribution;
    EXPECT_FALSE(BuildDistributionPayload(s));
  }
}

TEST(SampleRingTest, TheNewestTakesTheOldestSlot) {
  SampleRing ring;
  // 501 pushes into 500 slots displace the value 1, leaving 2 to 501, so entry i holds i + 2.
  for (int i = 1; i <= 501; ++i) ring.Push(MakeSample("m", MetricType::kCount, i, {}));
  auto stats = ring.GetStats();
  EXPECT_EQ(stats.size, 500u);
  EXPECT_EQ(stats.dropped, 1);
  auto drained = ring.Drain();
  ASSERT_EQ(drained.size(), 500u);
  for (std::size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i].value, double(i + 2));
  EXPECT_TRUE(ring.Drain().empty());

  // After a drain the ring fills from the start again, wrapping as it goes.
  for (int i = 0; i < 1250; ++i) ring.Push(MakeSample("m", MetricType::kCount, i, {}));
  // 1250 pushes displace the first 750, so 750 to 1249 remain.
  drained = ring.Drain();
  ASSERT_EQ(drained.size(), 500u);
  EXPECT_EQ(drained.front().value, 750);
  EXPECT_EQ(drained.back().value, 1249);
  ring.AddDropped(-1);
  ring.AddDropped(0);
  // 1 from the first round plus 750 from the second; the -1 and 0 added nothing.
  EXPECT_EQ(ring.GetStats().dropped, 751);
}

}  // namespace
}  // namespace zedod::cli::metrics
