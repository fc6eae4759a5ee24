// A gate for calls into an object that can go before the threads that call
// it: each call passes while the gate is open and holds its pass until it
// returns; Close keeps later calls out and waits for the passes out to come
// back. The owner closes the gate before the object goes.
//
// Used by bindings handed to other threads (the background launcher's
// parent). Any thread may pass; a call may pass again from inside another
// (passes are counted, not locked). Close must not be called from inside a
// pass of the same gate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace zedod::base {

class CallGate {
 public:
  // One call's leave to use the object; empty when the gate was closed.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        Release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Pass() { Release(); }

    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    explicit Pass(CallGate* gate) : gate_(gate) {}
    void Release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave();
    }

    CallGate* gate_ = nullptr;
  };

  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // A pass for one call, or an empty one once the gate is closed.
  Pass Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return Pass();
    ++inside_;
    return Pass(this);
  }

  // Keeps every later call out and waits until the calls inside have left.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    left_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inside_ == 0) left_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable left_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace zedod::base
