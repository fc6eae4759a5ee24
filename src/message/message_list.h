// MessageList: a conversation's messages, shared between copies until one of
// them changes. Copying a list is a reference count, so handing the whole
// history to a model call (ChatParams::messages) costs nothing however long
// the session is; a change to a list that is shared copies it first, and a
// change to one that is not (the agent appending to its own history once the
// call has let go of it) happens in place.
//
// Reads like a const std::vector<Message> and converts to one by reference,
// so readers written against the vector take a list unchanged.
//
// THREAD-SAFETY: like std::vector: any number of threads may read one list,
// a list being changed is its writer's alone. Distinct lists that share their
// messages may be used from different threads freely (the shared messages
// are never changed while shared).
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "message/message.h"

namespace zedod::message {

class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using const_iterator = std::vector<Message>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::vector<Message>::const_reverse_iterator;
  using const_reference = const Message&;
  using reference = const Message&;

  MessageList() = default;
  MessageList(std::vector<Message> messages)  // NOLINT: a vector is a list
      : list_(messages.empty() ? nullptr
                               : std::make_shared<std::vector<Message>>(std::move(messages))) {}
  MessageList(std::initializer_list<Message> messages)
      : MessageList(std::vector<Message>(messages)) {}

  // The messages as a vector, by reference (valid until this list changes).
  const std::vector<Message>& vec() const { return list_ ? *list_ : Empty(); }
  operator const std::vector<Message>&() const { return vec(); }  // NOLINT

  std::size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Message& operator[](std::size_t i) const { return (*list_)[i]; }
  const Message& at(std::size_t i) const { return vec().at(i); }
  const Message& front() const { return list_->front(); }
  const Message& back() const { return list_->back(); }
  const_iterator begin() const { return vec().begin(); }
  const_iterator end() const { return vec().end(); }
  const_reverse_iterator rbegin() const { return vec().rbegin(); }
  const_reverse_iterator rend() const { return vec().rend(); }

  // Whether another list shares these messages (a change would copy them).
  bool shared() const { return list_ && list_.use_count() > 1; }

  // The messages to change in place, copied first when shared.
  std::vector<Message>& Mutable() {
    if (!list_) {
      list_ = std::make_shared<std::vector<Message>>();
    } else if (!Alone()) {
      list_ = std::make_shared<std::vector<Message>>(*list_);
    }
    return *list_;
  }
  void push_back(Message m) { Mutable().push_back(std::move(m)); }
  template <class... Args>
  Message& emplace_back(Args&&... args) {
    return Mutable().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(std::size_t n) { Mutable().reserve(n); }
  void clear() { list_.reset(); }
  // The messages as a vector of their own: moved out when this list held
  // them alone, copied when shared. The list is left empty.
  std::vector<Message> Take() {
    std::vector<Message> out;
    if (list_ && Alone()) {
      out = std::move(*list_);
    } else if (list_) {
      out = *list_;
    }
    list_.reset();
    return out;
  }

  friend bool operator==(const MessageList& a, const MessageList& b) {
    return a.list_ == b.list_ || a.vec() == b.vec();
  }
  friend bool operator==(const MessageList& a, const std::vector<Message>& b) {
    return a.vec() == b;
  }

 private:
  // Whether this list holds its messages alone. The last other holder may
  // have let go on another thread just now: the fence orders its reads of
  // the messages before any change made here.
  bool Alone() const {
    if (list_.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  static const std::vector<Message>& Empty() {
    static const std::vector<Message> empty;
    return empty;
  }

  std::shared_ptr<std::vector<Message>> list_;
};

}  // namespace zedod::message
