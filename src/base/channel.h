// Channel<T>: a bounded, closable queue between threads.
//
// Send blocks while the queue is full; Receive blocks while it is empty. Both
// give up when the given context ends or the channel is closed. After Close,
// receivers drain what is queued and then get nullopt; senders fail at once.
// Share a channel between threads through std::shared_ptr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace zedod::base {

template <class T>
class Channel {
 public:
  // A capacity of 0 is treated as 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting for room. False when the channel is closed or the
  // context ended first (the value is then dropped).
  bool Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, lock, not_full_, [&] { return closed_ || queue_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Queues `value` only if there is room right now.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value, waiting for one. Nullopt when the channel is closed and
  // drained, or the context ended first.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, lock, not_empty_, [&] { return closed_ || !queue_.empty(); })) {
      return std::nullopt;
    }
    return PopLocked();
  }

  // The next value if one is queued right now.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // No more sends; wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // Waits on `cv` until `ready` holds; false when the context ended first.
  // The cancel callback is registered with the lock released, because it may
  // run at once on this thread, and it is unregistered (which waits for a
  // running callback) with the lock released too. Another thread may take the
  // item or the room in that window, so the condition is checked again under
  // the lock before returning.
  template <class Pred>
  bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, Pred ready) {
    for (;;) {
      if (ready()) return true;
      if (ctx.Done()) return false;
      lock.unlock();
      CancelRegistration reg = ctx.OnCancel([this] {
        std::lock_guard cb_lock(mu_);
        not_empty_.notify_all();
        not_full_.notify_all();
      });
      lock.lock();
      cv.wait(lock, [&] { return ready() || ctx.Done(); });
      lock.unlock();
      reg.Stop();
      lock.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace zedod::base
