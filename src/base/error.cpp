/*
 * Keeps each error in a shared, immutable Rep, so copying an Error copies only a pointer. Adding a
 * status, cause or payload goes through Modified(), which clones the Rep and changes the clone
 * before it is shared, so existing values keep their old state. A cause is itself an Error inside
 * the Rep, and Status() and Is() walk that chain from the outermost layer inwards.
 */
#include "base/error.h"

#include <functional>
#include <optional>

namespace zedod::base {

struct Error::Rep {
  std::string message;
  std::optional<Error> cause;
  bool cause_in_text = true;
  const void* identity = nullptr;  // set for sentinels; survives copies
  int status = 0;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
};

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

Error::Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

Error Error::Sentinel(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // The Rep's own address is the mark. Modified() copies the pointer, so a sentinel given a status
  // still matches the original.
  rep->identity = rep.get();
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

std::string Error::What() const {
  if (rep_->cause && rep_->cause_in_text) {
    // An empty message adds no ": ", so Wrap(cause, "") reads just like the cause.
    if (rep_->message.empty()) return rep_->cause->What();
    return rep_->message + ": " + rep_->cause->What();
  }
  return rep_->message;
}

const std::string& Error::Message() const { return rep_->message; }

const Error* Error::Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

int Error::Status() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost non-zero status wins: 502 wrapped around 404 gives 502.
    if (e->rep_->status != 0) return e->rep_->status;
  }
  return 0;
}

Error Error::Modified(const std::function<void(Rep&)>& change) const {
  auto rep = std::make_shared<Rep>(*rep_);
  change(*rep);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithStatus(int status) const {
  return Modified([&](Rep& r) { r.status = status; });
}

Error Error::WithCause(Error cause, bool in_text) const {
  return Modified([&](Rep& r) {
    r.cause = std::move(cause);
    r.cause_in_text = in_text;
  });
}

Error Error::AttachPayload(std::shared_ptr<const void> payload, const std::type_info& type) const {
  return Modified([&](Rep& r) {
    r.payload = std::move(payload);
    r.payload_type = &type;
  });
}

const void* Error::PayloadIf(const std::type_info& type) const {
  // The type must match exactly, because the caller casts the untyped pointer straight back to T.
  if (rep_->payload_type != nullptr && *rep_->payload_type == type) return rep_->payload.get();
  return nullptr;
}

bool Error::SameIdentity(const Error& other) const {
  // Errors without an identity match only when they share a Rep; equal messages are not enough.
  if (rep_ == other.rep_) return true;
  return rep_->identity != nullptr && rep_->identity == other.rep_->identity;
}

Error Wrap(Error cause, std::string_view context) {
  return Error(std::string(context)).WithCause(std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

}  // namespace zedod::base
