// Errors as values.
//
// An Error is an immutable, cheap-to-copy value: a message, an optional wrapped
// cause, an optional sentinel identity, an optional HTTP status and an optional
// typed payload. Wrap() adds a context prefix ("load session: <cause>"), Is()
// compares sentinel identity through the whole cause chain, and As<T>() finds a
// typed payload anywhere in the chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace zedod::base {

class Error {
 public:
  // An error whose whole text is `message`.
  explicit Error(std::string message);

  // A new sentinel: a distinguished condition that callers test for with Is().
  // Every copy of the returned value shares its identity.
  static Error Sentinel(std::string message);

  // The full text: this error's message followed by ": " and the cause's text
  // when the cause is part of the text.
  std::string What() const;

  // This layer's own message, without the cause.
  const std::string& Message() const;

  // The wrapped cause, or nullptr.
  const Error* Cause() const;

  // The HTTP status of an API failure, found anywhere in the chain; 0 if none.
  int Status() const;

  // Copies with one more property. WithCause(cause, false) keeps the cause for
  // Is/As but leaves it out of What() (for errors that format their own text).
  Error WithStatus(int status) const;
  Error WithCause(Error cause, bool in_text = true) const;
  template <class T>
  Error WithPayload(T payload) const;

  // The payload of this layer if it is a T (not searching the chain).
  template <class T>
  const T* OwnPayload() const;

  // Whether two values are the same sentinel (or the same error instance).
  bool SameIdentity(const Error& other) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep);
  Error Modified(const std::function<void(Rep&)>& change) const;
  const void* PayloadIf(const std::type_info& type) const;
  Error AttachPayload(std::shared_ptr<const void> payload, const std::type_info& type) const;

  std::shared_ptr<const Rep> rep_;
};

// The outcome of an operation that can fail: a std::expected that must not be
// dropped. Status is Result<void>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

// Formats a new error: Errorf("unknown content block type: {}", type).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// std::unexpected(err), for `return Fail(...)` in functions returning Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// "context: cause", keeping the cause for Is and As.
Error Wrap(Error cause, std::string_view context);

// Whether `err` or any cause in its chain is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain of `err`, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = e->OwnPayload<T>()) return p;
  }
  return nullptr;
}

// Ok() for functions returning Status.
inline Status Ok() { return {}; }

template <class T>
Error Error::WithPayload(T payload) const {
  return AttachPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
}

template <class T>
const T* Error::OwnPayload() const {
  return static_cast<const T*>(PayloadIf(typeid(T)));
}

}  // namespace zedod::base

template <>
struct fmt::formatter<zedod::base::Error> : fmt::formatter<std::string_view> {
  auto format(const zedod::base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.What(), ctx);
  }
};
