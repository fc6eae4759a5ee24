// Cancellation contexts.
//
// A Context is a cheap, copyable handle to a node in a cancellation tree. A
// child ends when its parent ends, when its own cancel function is called, or
// when its deadline passes. Once ended, Err() names why (kCanceled or
// kDeadlineExceeded) and Cause() gives the cause given to the cancel function
// (or Err() when none was). Contexts also carry typed values, and a detached
// form keeps the values but none of the cancellation.
//
// Everything that blocks takes a Context: waits use Wait/SleepFor, poll loops
// watch CancelFd(), and cleanup hooks register with OnCancel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace zedod::base {

// Sentinels, with Go's texts: "context canceled", "context deadline exceeded".
extern const Error kCanceled;
extern const Error kDeadlineExceeded;

// A typed key for context values; its identity is its address, so declare keys
// as namespace-scope or static objects: `inline constexpr ContextKey<Foo> kFooKey;`.
template <class T>
struct ContextKey {};

class Context;

// Unregisters a cancel callback when destroyed (or on Stop()). Returns whether
// the callback was removed before it ran.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  // Waits for a callback that is running on another thread to finish, so
  // what it uses may be destroyed afterwards.
  bool Stop();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<State> state_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, has no values.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Why it ended (kCanceled or kDeadlineExceeded), or nullopt while it runs.
  std::optional<Error> Err() const;
  // The cause given to the cancel function, else Err(); nullopt while it runs.
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // A file descriptor that becomes readable when the context ends, for poll().
  // Owned by the context; valid while any copy of this context lives. Do not
  // read from it. -1 when no descriptor could be created.
  int CancelFd() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended; otherwise on the cancelling thread, which for a deadline is
  // the shared timer thread: keep callbacks short). Keep the registration
  // alive for as long as the callback may run. On a context that can never
  // end this registers nothing.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  struct Node;  // implementation detail, shared with context.cpp

 private:
  friend std::pair<Context, std::function<void(std::optional<Error>)>> WithCancelCause(
      const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  friend Context WithValueErased(const Context&, const void*, std::shared_ptr<const void>);

  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<Node> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(std::optional<Error>)>;

// A child that ends when `cancel` is called or the parent ends. Calling cancel
// more than once is harmless. Drop the child by calling cancel when done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A context that keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for `d`, waking at once when the context ends; returns the context's
// error in that case.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace zedod::base
