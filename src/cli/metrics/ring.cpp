/*
 * Keeps the newest samples in a circular buffer: head_ marks the oldest, and the next free slot is
 * size_ places after it, modulo the capacity.
 */
#include "cli/metrics/ring.h"

#include <utility>

namespace zedod::cli::metrics {

SampleRing::SampleRing() : slots_(kRingCapacity) {}

void SampleRing::Push(Sample sample) {
  std::lock_guard lock(mu_);
  if (size_ == kRingCapacity) {
    // `sample` leaves with the oldest one, freed after the lock is released.
    std::swap(slots_[head_], sample);
    // The slot just overwritten now holds the newest sample, so the one after it is the oldest.
    head_ = (head_ + 1) % kRingCapacity;
    ++dropped_;
    return;
  }
  slots_[(head_ + size_) % kRingCapacity] = std::move(sample);
  ++size_;
}

std::vector<Sample> SampleRing::Drain() {
  std::vector<Sample> out;
  // Allocated before locking, so recording threads do not wait for it.
  out.reserve(kRingCapacity);
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < size_; ++i) {
    Sample& slot = slots_[(head_ + i) % kRingCapacity];
    out.push_back(std::move(slot));
    slot = Sample{};
  }
  head_ = 0;
  size_ = 0;
  return out;
}

SampleRing::Stats SampleRing::GetStats() const {
  std::lock_guard lock(mu_);
  return {size_, dropped_};
}

void SampleRing::AddDropped(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  dropped_ += n;
}

}  // namespace zedod::cli::metrics
