// Messages and commands of the toolkit's model/update/view runtime.
//
// A Msg is any value, type-erased and shared (copying a Msg never copies the
// value); Update tells messages apart by type with As<T>(). A Cmd is a
// nullable function that the program runs on a worker thread and whose
// result, when not empty, is delivered to Update on the UI thread.
//
// Values are immutable once wrapped, so a Msg may cross threads freely.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zedod::platform::termui {

class Msg {
 public:
  Msg() = default;
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Msg>)
      Msg(T&& value)  // NOLINT(google-explicit-constructor): any value is a message
      : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))),
        type_(&typeid(std::decay_t<T>)) {}

  explicit operator bool() const { return value_ != nullptr; }

  // The value when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  // The value's type; typeid(void) for an empty message.
  const std::type_info& type() const { return type_ == nullptr ? typeid(void) : *type_; }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// A deferred operation run on a worker thread; its message (when not empty)
// goes to Update. An empty Cmd does nothing.
using Cmd = std::function<Msg()>;

// The terminal's size in cells: sent at start and whenever it changes.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A control sequence the input decoder does not know (CSI-u key reports of
// the kitty keyboard protocol among them), as the raw bytes that arrived.
struct UnknownCsiMsg {
  std::string bytes;
};

}  // namespace zedod::platform::termui
