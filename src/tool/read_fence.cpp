/*
 * Keeps a path predicate in a context under a file-private key and consults it on request.
 */
#include "tool/read_fence.h"

namespace zedod::tool {
namespace {

constexpr base::ContextKey<ReadFence> kReadFenceKey;

}  // namespace

base::Context WithReadFence(const base::Context& ctx, ReadFence fence) {
  return base::WithValue(ctx, kReadFenceKey, std::move(fence));
}

bool ReadFenced(const base::Context& ctx, std::string_view path) {
  const ReadFence* fence = ctx.Value(kReadFenceKey);
  // Calling an empty std::function throws, so the fence is tested first.
  return fence != nullptr && *fence && (*fence)(path);
}

}  // namespace zedod::tool
