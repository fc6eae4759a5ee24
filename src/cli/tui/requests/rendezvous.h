// This folder holds what the agent's threads ask the user and how they wait
// for the answer: the messages, the permission checker, the plan and
// question handlers and the texts their panels show.
//
// Rendezvous<Req, Ans>: where agent threads wait for the user. Any number of
// threads ask at once; their requests queue first in, first out, and only the
// head is shown. Each request gets a sequence number of its own, increasing,
// that the UI hands back with the answer, so an answer meant for a request
// that has since gone (its caller cancelled) never reaches the next one.
//
// The permission checker, the plan-approval handler and the question handler
// are each one of these with their own messages (permission_checker.h,
// request_handlers.h).
//
// Showing goes through `post`, given by the owner: called with the head to
// show, or with nullopt and the sequence of the withdrawn head when the queue
// empties by a cancellation. Posts happen with no lock held (posting may wait
// on a full UI queue), so two posts from different threads may arrive out of
// order; the UI uses the sequence numbers to ignore the older one (the head's
// number never decreases).
//
// THREAD-SAFETY: Ask from any thread, many at once; Respond from the UI
// thread (or any thread). `mu_` guards `queue_` and `next_seq_` only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::tui::core {

template <class Req>
struct QueuedRequest {
  uint64_t seq = 0;
  Req req;
};

template <class Req, class Ans>
class Rendezvous {
 public:
  // `head` set: show it. `head` empty: close the prompt of `withdrawn`.
  using Post = std::function<void(std::optional<QueuedRequest<Req>> head, uint64_t withdrawn)>;

  // Queues `req`, shows it when it is the head, and waits for its answer or
  // the end of `ctx` (then the context's error; the entry leaves the queue
  // and the next head, if it changed, is shown).
  base::Result<Ans> Ask(const base::Context& ctx, Req req, const Post& post) {
    auto answer = std::make_shared<base::Channel<Ans>>(1);
    uint64_t seq = 0;
    std::optional<QueuedRequest<Req>> show;
    {
      std::lock_guard lock(mu_);
      seq = ++next_seq_;
      queue_.push_back(Entry{seq, req, answer});
      if (queue_.size() == 1) show = QueuedRequest<Req>{seq, std::move(req)};
    }
    if (show && post) post(std::move(show), 0);
    if (std::optional<Ans> a = answer->Receive(ctx)) return std::move(*a);

    std::optional<QueuedRequest<Req>> next;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->seq != seq) continue;
        const bool head = it == queue_.begin();
        queue_.erase(it);
        if (head && !queue_.empty()) {
          next = QueuedRequest<Req>{queue_.front().seq, queue_.front().req};
        } else if (head) {
          closed = true;
        }
        break;
      }
    }
    if (post && (next || closed)) post(std::move(next), seq);
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }

  // Answers the head when its sequence is `seq` and returns the new head, if
  // any. A stale `seq` delivers nothing and returns the current head, to be
  // shown again; an empty queue returns nothing. Never waits: the answer
  // channel has room for the one answer even when its caller has given up.
  std::optional<QueuedRequest<Req>> Respond(uint64_t seq, Ans ans) {
    std::shared_ptr<base::Channel<Ans>> answer;
    std::optional<QueuedRequest<Req>> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return std::nullopt;
      if (queue_.front().seq != seq)
        return QueuedRequest<Req>{queue_.front().seq, queue_.front().req};
      answer = std::move(queue_.front().answer);
      queue_.pop_front();
      if (!queue_.empty()) next = QueuedRequest<Req>{queue_.front().seq, queue_.front().req};
    }
    answer->TrySend(std::move(ans));
    return next;
  }

  // The head, when one waits.
  std::optional<QueuedRequest<Req>> Head() const {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return QueuedRequest<Req>{queue_.front().seq, queue_.front().req};
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Entry {
    uint64_t seq;
    Req req;
    std::shared_ptr<base::Channel<Ans>> answer;
  };

  mutable std::mutex mu_;  // guards queue_ and next_seq_
  std::deque<Entry> queue_;
  uint64_t next_seq_ = 0;
};

}  // namespace zedod::cli::tui::core
