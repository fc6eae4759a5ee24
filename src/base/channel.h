// Channel<T>: a bounded, closable queue between threads.
//
// Send blocks while the queue is full; Receive blocks while it is empty. Both
// give up when the given context ends or the channel is closed. After Close,
// receivers drain what is queued and then get nullopt; senders fail at once.
// ReceiveAll takes everything queued at once, so a reader woken for one value
// handles a whole burst before it sleeps again. Share a channel between
// threads through std::shared_ptr.
//
// Wake-ups are kept to the transitions that matter: a receiver is woken only
// when the queue goes from empty to non-empty, a sender only when it goes from
// full to not full, and always after the lock is released, so the woken thread
// does not run straight into a held mutex. A woken thread that leaves work
// behind (values still queued, room still free) passes the wake-up on to the
// next waiter of its kind, so no waiter sleeps while it could proceed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
    Wakes wakes;
    {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, lock, not_full_, senders_waiting_,
                     [&] { return closed_ || queue_.size() < capacity_; })) {
        return false;
      }
      if (closed_) return false;
      wakes = PushLocked(std::move(value));
    }
    Notify(wakes);
    return true;
  }

  // Queues `value` only if there is room right now.
  bool TrySend(T value) {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      wakes = PushLocked(std::move(value));
    }
    Notify(wakes);
    return true;
  }

  // The next value, waiting for one. Nullopt when the channel is closed and
  // drained, or the context ended first.
  std::optional<T> Receive(const Context& ctx) {
    std::optional<T> value;
    Wakes wakes;
    {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, lock, not_empty_, receivers_waiting_,
                     [&] { return closed_ || !queue_.empty(); })) {
        return std::nullopt;
      }
      wakes = PopLocked(value);
    }
    Notify(wakes);
    return value;
  }

  // The next value if one is queued right now.
  std::optional<T> TryReceive() {
    std::optional<T> value;
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      wakes = PopLocked(value);
    }
    Notify(wakes);
    return value;
  }

  // Waits for at least one value, then moves every queued value, in order,
  // into `out` (which is cleared first). False, with `out` empty, when the
  // channel is closed and drained, or the context ended first.
  bool ReceiveAll(const Context& ctx, std::vector<T>& out) {
    out.clear();
    bool room;
    {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, lock, not_empty_, receivers_waiting_,
                     [&] { return closed_ || !queue_.empty(); })) {
        return false;
      }
      if (queue_.empty()) return false;
      room = queue_.size() == capacity_ && senders_waiting_ > 0;
      out.reserve(queue_.size());
      for (T& value : queue_) out.push_back(std::move(value));
      queue_.clear();
    }
    if (room) not_full_.notify_one();
    return true;
  }

  // No more sends; wakes every waiter. Idempotent. Rare, so it wakes under
  // the lock: a waiter may drop the channel as soon as it sees it closed.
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
  // Whom to wake once the lock is released.
  struct Wakes {
    bool receiver = false;
    bool sender = false;
  };

  void Notify(Wakes wakes) {
    if (wakes.receiver) not_empty_.notify_one();
    if (wakes.sender) not_full_.notify_one();
  }

  // A receiver is woken when the queue was empty; a sender (passing the room
  // on) when room is left after this value.
  Wakes PushLocked(T value) {
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(value));
    return Wakes{.receiver = was_empty && receivers_waiting_ > 0,
                 .sender = queue_.size() < capacity_ && senders_waiting_ > 0};
  }

  // A sender is woken when the queue was full; a receiver (passing the values
  // on) when values are left after this one.
  Wakes PopLocked(std::optional<T>& out) {
    if (queue_.empty()) return {};
    const bool was_full = queue_.size() == capacity_;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    return Wakes{.receiver = !queue_.empty() && receivers_waiting_ > 0,
                 .sender = was_full && senders_waiting_ > 0};
  }

  // Waits on `cv` until `ready` holds; false when the context ended first.
  // `waiting` counts the threads asleep on `cv`, so that the other side wakes
  // only a thread that is there. The cancel callback is registered with the
  // lock released, because it may run at once on this thread, and it is
  // unregistered (which waits for a running callback) with the lock released
  // too. Another thread may take the item or the room in that window, so the
  // condition is checked again under the lock before returning.
  template <class Pred>
  bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, std::size_t& waiting, Pred ready) {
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
      ++waiting;
      cv.wait(lock, [&] { return ready() || ctx.Done(); });
      --waiting;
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
  std::size_t receivers_waiting_ = 0;
  std::size_t senders_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace zedod::base
