/*
 * Builds contexts from two linked structures: nodes, which point up to their parents for value
 * lookup and do not change once built, and mutex-guarded cancel states, which value nodes share
 * with their parent. Cancel is the one way a state ends, whether reached from a cancel function,
 * an ended parent or the timer thread; its first call fixes the error and cause, wakes waiters,
 * then moves on to children and callbacks. A state's mutex is released before another state's or
 * the timer queue's is taken, so cancellation can travel up and down the tree without a lock
 * order.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zedod::base {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// Named rather than anonymous: Context::Node and CancelRegistration::State,
// which have external linkage, are built from these types.
namespace context_detail {

using Clock = Context::Clock;

// Longer waits are treated as "forever" so that now + timeout cannot overflow.
constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);

void SignalFd(int fd) {
  // An eventfd adds the 8-byte integer written to its counter, and a nonzero counter polls as
  // readable. Since nobody reads it back, the descriptor stays readable.
  const std::uint64_t one = 1;
  // A full counter (impossible here) or a closed descriptor leaves nothing to do.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// The cancellation state of one cancellable context. Parents hold their
// children weakly; a child removes itself from its parent when it is
// cancelled or destroyed, so a long-lived parent does not collect entries.
struct CancelState;

// The process-wide deadline timer: one thread, one queue ordered by time.
class TimerService {
 public:
  // The first armed deadline constructs the service and starts its thread; contexts that are only
  // cancelled by hand do not need it.
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  // The id is part of the key so that equal times do not collide: two deadlines at T with ids 4
  // and 5 are stored as (T, 4) and (T, 5). The target is weak, so a queued deadline does not keep
  // a dropped context alive.
  std::uint64_t Add(Clock::time_point at, std::weak_ptr<CancelState> target) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    queue_.emplace(Key{at, id}, std::move(target));
    cv_.notify_one();
    return id;
  }

  // An entry that Run has already taken is not found, which makes a late call harmless. The thread
  // is not notified: if the removed entry was the first, it wakes at that time, finds nothing due
  // and waits again.
  void Remove(Clock::time_point at, std::uint64_t id) {
    std::weak_ptr<CancelState> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = queue_.find(Key{at, id});
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  TimerService() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<CancelState>> queue_;
  std::uint64_t next_id_ = 1;
  std::jthread thread_;  // last: started once the rest exists, joined first
};

// One OnCancel callback, shared by its registration and the context.
struct Callback {
  // Run and Stop both leave kPending under `mu`, so just one of them wins: either kRunning then
  // kDone, or kStopped.
  enum class Phase { kPending, kRunning, kDone, kStopped };

  // Runs the callback unless it was stopped; called once by the canceller.
  void Run() {
    std::function<void()> fn_to_run;
    {
      std::lock_guard lock(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
      // Moved out so that it runs without `mu` held; otherwise a callback that stops its own
      // registration would lock the mutex twice.
      fn_to_run = std::move(fn);
    }
    fn_to_run();
    fn_to_run = nullptr;  // release what it captured before Stop() returns
    {
      std::lock_guard lock(mu);
      phase = Phase::kDone;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  std::function<void()> fn;
  // Weak, because the state's callback map owns this object and a strong pointer back would form a
  // cycle.
  std::weak_ptr<CancelState> owner;
  std::uint64_t id = 0;
};

struct CancelState {
  struct Timer {
    Clock::time_point at;
    std::uint64_t id;
  };

  ~CancelState();

  // Ends this context and its children. `remove_from_parent` is false when
  // the parent itself is cancelling (it has already let go of its children).
  void Cancel(const Error& why, const Error& cause, bool remove_from_parent);

  void RemoveChild(std::uint64_t id) {
    std::weak_ptr<CancelState> dropped;
    std::lock_guard lock(mu);
    auto it = children.find(id);
    if (it == children.end()) return;
    dropped = std::move(it->second);
    children.erase(it);
  }

  void RemoveCallback(std::uint64_t id);

  // Fixed at construction.
  std::optional<Clock::time_point> deadline;  // the earliest of this node's and its ancestors'
  std::weak_ptr<CancelState> parent;          // set once by Attach, before the node is shared
  std::uint64_t id_in_parent = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Timer> timer;
  // Numbers both children and callbacks. Ids only grow, so walking either map visits entries in
  // the order they were added.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::weak_ptr<CancelState>> children;
  std::map<std::uint64_t, std::shared_ptr<Callback>> callbacks;
  int fd = -1;
};

void TimerService::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    // Copied, because the wait below releases the lock and the entry may be erased meanwhile.
    const Clock::time_point first = queue_.begin()->first.first;
    if (Clock::now() < first) {
      // Wakes early only for an entry before `first`. When waiting for T+60s, an added T+10s ends
      // the wait so the loop can pick the new time, while an added T+90s does not.
      cv_.wait_until(lock, stop, first,
                     [&] { return queue_.empty() || queue_.begin()->first.first < first; });
      continue;
    }
    std::vector<std::weak_ptr<CancelState>> due;
    const Clock::time_point now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    lock.unlock();
    // Cancel (and possibly destroy the states) without holding the queue lock:
    // both may come back here through Remove.
    for (auto& weak : due) {
      // lock() yields null when the context was dropped after its entry was taken; there is
      // nothing left to end then.
      if (auto state = weak.lock()) state->Cancel(kDeadlineExceeded, kDeadlineExceeded, true);
    }
    due.clear();
    lock.lock();
  }
}

// Runs when the last node and cancel function holding the state are gone, so no lock is needed to
// read its fields.
CancelState::~CancelState() {
  if (fd >= 0) ::close(fd);
  if (timer) TimerService::Get().Remove(timer->at, timer->id);
  // An ended state was already let go of through Cancel, so only one dropped while still running
  // unlinks itself. The parent may be gone first, since a cancel function holds its own state but
  // not the ancestors.
  if (!done.load(std::memory_order_acquire)) {
    if (auto p = parent.lock()) p->RemoveChild(id_in_parent);
  }
}

void CancelState::RemoveCallback(std::uint64_t id) {
  std::shared_ptr<Callback> dropped;
  std::lock_guard lock(mu);
  auto it = callbacks.find(id);
  if (it == callbacks.end()) return;
  dropped = std::move(it->second);
  callbacks.erase(it);
}

// The first call wins; later ones return at the `done` check and leave the error and cause as they
// were. The outcome is recorded and the maps and timer are taken under the lock, but acted on
// after it is released, because children, callbacks and the timer queue can lead back to this
// state.
void CancelState::Cancel(const Error& why, const Error& cause_in, bool remove_from_parent) {
  std::map<std::uint64_t, std::weak_ptr<CancelState>> kids;
  std::map<std::uint64_t, std::shared_ptr<Callback>> fns;
  std::optional<Timer> armed;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    cause = cause_in;
    // Stored after `err` and `cause` and under the same lock, so a reader that sees `done` and
    // then locks `mu` finds both filled in.
    done.store(true, std::memory_order_release);
    kids.swap(children);
    fns.swap(callbacks);
    armed = std::exchange(timer, std::nullopt);
    // A descriptor created after this point is signalled by CancelFd itself.
    if (fd >= 0) SignalFd(fd);
  }
  cv.notify_all();
  if (armed) TimerService::Get().Remove(armed->at, armed->id);
  // Waiters were notified above, so they may return before the children have ended or the
  // callbacks have run. Children passed `false` do not call back to remove themselves from a map
  // that was already emptied.
  for (auto& [id, weak] : kids) {
    if (auto kid = weak.lock()) kid->Cancel(why, cause_in, false);
  }
  for (auto& [id, reg] : fns) reg->Run();
  if (remove_from_parent) {
    if (auto p = parent.lock()) p->RemoveChild(id_in_parent);
  }
}

// Links `child` under `parent` (either may be null), cancelling the child at
// once when the parent has already ended.
void Attach(const std::shared_ptr<CancelState>& parent, const std::shared_ptr<CancelState>& child) {
  if (!parent) return;
  std::optional<Error> why;
  std::optional<Error> cause;
  {
    std::lock_guard lock(parent->mu);
    // Checking and linking under one lock leaves no gap: a parent that ends earlier is seen here,
    // and one that ends later finds the child in its map.
    if (parent->done.load(std::memory_order_relaxed)) {
      why = parent->err;
      cause = parent->cause;
    } else {
      child->id_in_parent = parent->next_id++;
      child->parent = parent;
      parent->children.emplace(child->id_in_parent, child);
    }
  }
  if (why) child->Cancel(*why, *cause, false);
}

int NeverReadyFd() {
  // The counter starts at 0 and is not written to, so polling it never reports readable. One
  // descriptor serves all contexts without a cancel state.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace context_detail

using context_detail::Attach;
using context_detail::Callback;
using context_detail::CancelState;
using context_detail::Clock;
using context_detail::kForever;
using context_detail::NeverReadyFd;
using context_detail::SignalFd;
using context_detail::TimerService;

// Lets the context's map hold the object as a plain Callback while the header exposes only an
// opaque type.
struct CancelRegistration::State : Callback {};

struct Context::Node {
  std::shared_ptr<Node> parent;  // for value lookup; keeps ancestors' states alive
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // null for a context that never ends
};

// ---- CancelRegistration ----

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // The old callback must be stopped, or waited for, before its handle is overwritten.
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Stop(); }

bool CancelRegistration::Stop() {
  // Emptying the handle first makes a second Stop, or the destructor after it, return at once.
  std::shared_ptr<State> st = std::move(state_);
  if (!st) return false;
  std::unique_lock lock(st->mu);
  switch (st->phase) {
    case Callback::Phase::kPending: {
      st->phase = Callback::Phase::kStopped;
      // Held until after the unlock, so destructors of captured objects do not run under the
      // callback's mutex.
      std::function<void()> dropped = std::move(st->fn);
      lock.unlock();
      if (auto owner = st->owner.lock()) owner->RemoveCallback(st->id);
      return true;
    }
    case Callback::Phase::kRunning:
      // From inside the callback itself, waiting would never end.
      if (st->runner != std::this_thread::get_id()) {
        st->cv.wait(lock, [&] { return st->phase == Callback::Phase::kDone; });
      }
      return false;
    case Callback::Phase::kDone:
    case Callback::Phase::kStopped:
      return false;
  }
  return false;
}

// ---- Context ----

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

bool Context::Done() const {
  // The acquire pairs with the release store in Cancel, so polling needs no lock.
  return node_->cancel && node_->cancel->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  CancelState* s = node_->cancel.get();
  if (s == nullptr) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->err;
}

std::optional<Error> Context::Cause() const {
  CancelState* s = node_->cancel.get();
  if (s == nullptr) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_->cancel ? node_->cancel->deadline : std::nullopt;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  CancelState* s = node_->cancel.get();
  // 100 years is about 3.15e18 ns, below the signed 64-bit limit of about 9.22e18, so shorter
  // timeouts can still be added to the current time.
  if (timeout >= kForever) {
    Wait();
    return true;
  }
  if (s == nullptr) {
    if (timeout > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_for(lock, timeout, [&] { return s->done.load(std::memory_order_relaxed); });
}

void Context::Wait() const {
  CancelState* s = node_->cancel.get();
  if (s == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done.load(std::memory_order_relaxed); });
}

int Context::CancelFd() const {
  CancelState* s = node_->cancel.get();
  if (s == nullptr) return NeverReadyFd();
  std::lock_guard lock(s->mu);
  if (s->fd < 0) {
    s->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Cancel has already passed its own signalling step, so a descriptor created after the end
    // must be made readable here.
    if (s->fd >= 0 && s->done.load(std::memory_order_relaxed)) SignalFd(s->fd);
  }
  return s->fd;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  const std::shared_ptr<CancelState>& s = node_->cancel;
  if (!s) return {};
  auto reg = std::make_shared<CancelRegistration::State>();
  reg->fn = std::move(fn);
  reg->owner = s;
  bool registered = false;
  {
    std::lock_guard lock(s->mu);
    // Decided under the lock that Cancel takes, so the callback either lands in the map before
    // Cancel empties it or runs below, not both.
    if (!s->done.load(std::memory_order_relaxed)) {
      reg->id = s->next_id++;
      s->callbacks.emplace(reg->id, reg);
      registered = true;
    }
  }
  CancelRegistration out;
  if (registered) {
    out.state_ = std::move(reg);
  } else {
    // Runs after the lock is released, so `fn` may call methods of this same context.
    reg->Run();
  }
  return out;
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node wins, so an inner value hides an outer one with the same key. Nodes without
    // a value have a null key, which no ContextKey address equals.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

// ---- derived contexts ----

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  // Copied for Deadline() only; no timer is armed, as the ancestor that owns the deadline ends
  // this state through the tree.
  state->deadline = parent.Deadline();
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  Attach(parent.node_->cancel, state);
  CancelCauseFunc cancel = [state](std::optional<Error> cause) {
    state->Cancel(kCanceled, cause.value_or(kCanceled), true);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  return {std::move(ctx), [cancel_cause] { cancel_cause(std::nullopt); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  // The parent ends first or at the same moment, so a second timer would add nothing.
  if (auto earlier = parent.Deadline(); earlier && *earlier <= at) return WithCancel(parent);
  auto state = std::make_shared<CancelState>();
  state->deadline = at;
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  Attach(parent.node_->cancel, state);
  if (at <= Context::Clock::now()) {
    state->Cancel(kDeadlineExceeded, kDeadlineExceeded, true);
  } else if (!state->done.load(std::memory_order_acquire)) {
    const std::uint64_t id = TimerService::Get().Add(at, state);
    bool armed = false;
    {
      // The timer may fire, or the parent may end, between Add and this lock. Cancel then saw no
      // timer to remove, so `armed` stays false and the entry is removed below.
      std::lock_guard lock(state->mu);
      if (!state->done.load(std::memory_order_relaxed)) {
        state->timer = CancelState::Timer{at, id};
        armed = true;
      }
    }
    if (!armed) TimerService::Get().Remove(at, id);
  }
  CancelFunc cancel = [state] { state->Cancel(kCanceled, kCanceled, true); };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  const auto now = Context::Clock::now();
  // Compares with the room left on the clock instead of adding first, which could overflow. A
  // timeout that does not fit adds no deadline, though the parent's still applies.
  const auto limit = Context::Clock::time_point::max() - now;
  if (timeout >= limit) return WithCancel(parent);
  return WithDeadline(parent, now + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  // Linking the node but leaving `cancel` null keeps value lookup working while cutting off the
  // deadline, the error and cancellation.
  node->parent = parent.node_;
  return Context(std::move(node));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  // Shares the parent's state instead of attaching a new one, so both end in the same step and
  // return the same CancelFd().
  node->cancel = parent.node_->cancel;
  return Context(std::move(node));
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  // Err() can be dereferenced here, as both conditions are true only once Cancel has stored the
  // error.
  if (ctx.Done() || ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace zedod::base
