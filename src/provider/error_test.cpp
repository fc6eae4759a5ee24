/*
 * Checks that wrapping a provider failure loses nothing a caller may look for: its text, its HTTP
 * status, its payload and the sentinels beneath it. Each test builds a chain from the inside out,
 * then queries the outermost error.
 */
#include "provider/error.h"

#include <gtest/gtest.h>

namespace zedod::provider {
namespace {

// Stands at the bottom of the chains, so a match on it proves that the links down to the original
// cause survived.
const base::Error kVendorSentinel = base::Error::Sentinel("vendor says no");

TEST(APIErrorTest, PrintsStatusAndCauseAndKeepsTheChain) {
  // Each layer adds one piece in front: "upstream", then the status 503, then "llm". The payload's
  // own cause starts below the status, so its text lacks the first two.
  base::Error err = base::Wrap(NewAPIError(503, base::Wrap(kVendorSentinel, "upstream")), "llm");
  EXPECT_EQ(err.What(), "llm: 503: upstream: vendor says no");
  EXPECT_EQ(err.Status(), 503);
  const APIError* api = base::As<APIError>(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 503);
  EXPECT_EQ(api->err.What(), "upstream: vendor says no");
  EXPECT_TRUE(base::Is(err, kVendorSentinel));
}

TEST(ContextLengthTest, MarkKeepsTheTextAndBothIdentities) {
  base::Error vendor = NewAPIError(400, base::Wrap(kVendorSentinel, "prompt is too long"));
  base::Error marked = MarkContextLengthExceeded(vendor);
  EXPECT_EQ(marked.What(), "400: prompt is too long: vendor says no");
  EXPECT_TRUE(base::Is(marked, kErrContextLengthExceeded));
  EXPECT_TRUE(base::Is(marked, kVendorSentinel));
  // Marking sets no status of its own; 400 is found through the hidden marker that links to the
  // vendor's failure.
  EXPECT_EQ(marked.Status(), 400);
  const ContextLengthExceededError* payload = base::As<ContextLengthExceededError>(marked);
  ASSERT_NE(payload, nullptr);
  ASSERT_TRUE(payload->err.has_value());
  EXPECT_TRUE(payload->err->SameIdentity(vendor));

  // Already marked, also through a wrapper: returned unchanged.
  base::Error wrapped = base::Wrap(marked, "llm chat");
  // Marking twice must not add a layer, so identity is compared rather than text, which would be
  // equal either way.
  EXPECT_TRUE(MarkContextLengthExceeded(wrapped).SameIdentity(wrapped));
  EXPECT_TRUE(
      MarkContextLengthExceeded(kErrContextLengthExceeded).SameIdentity(kErrContextLengthExceeded));
}

// With no vendor failure to quote, the result is built on the sentinel itself and keeps its text.
TEST(ContextLengthTest, WithoutCauseItPrintsTheSentinelText) {
  base::Error err = NewContextLengthExceededError(std::nullopt);
  EXPECT_EQ(err.What(), "context length exceeded");
  EXPECT_TRUE(base::Is(err, kErrContextLengthExceeded));
}

}  // namespace
}  // namespace zedod::provider
