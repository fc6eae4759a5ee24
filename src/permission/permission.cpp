/*
 * Defines the permission errors and stores per-call values in a context. Each error constructor
 * ties a payload to a sentinel, so callers can both match the kind and read the details. Each
 * setter derives a child context under a private key, and the matching getter reads it back. The
 * action and the conversation are stored as functions, which run only when their getter is called.
 */
#include "permission/permission.h"

#include <utility>

namespace zedod::permission {
namespace {

// Private keys: only the setters and getters below reach these values.
inline constexpr base::ContextKey<std::string> kPlanModeDirKey;
inline constexpr base::ContextKey<AutoClassifierActionSource> kActionKey;
inline constexpr base::ContextKey<AutoClassifierHistory> kMessagesKey;
inline constexpr base::ContextKey<AutoClassifierTools> kToolsKey;

}  // namespace

// A reference, not a second sentinel, so an identity test matches refusals raised under either
// name.
const base::Error& kErrPermissionDenied = tool::kErrPermissionDenied;
const base::Error kErrPermissionAborted =
    base::Error::Sentinel("aborted: permission flow terminated");
const base::Error kErrInterrupted =
    base::Error::Sentinel("interrupted: waiting for user confirmation");

base::Error NewAbortedError(std::string message) {
  // The payload copies the text before the message is moved into the error below.
  AbortedError payload{message};
  if (message.empty()) return kErrPermissionAborted.WithPayload(std::move(payload));
  // Keeping the cause out of the text makes "limit reached" read exactly so, while the cause chain
  // still matches kErrPermissionAborted.
  return base::Error(std::move(message))
      .WithCause(kErrPermissionAborted, /*in_text=*/false)
      .WithPayload(std::move(payload));
}

base::Error NewInterruptedError(Request request) {
  return kErrInterrupted.WithPayload(InterruptedError{std::move(request)});
}

base::Context WithPlanModeDir(const base::Context& ctx, std::string dir) {
  return base::WithValue(ctx, kPlanModeDirKey, std::move(dir));
}
std::optional<std::string> PlanModeDirFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(kPlanModeDirKey);
  // Presence depends on the key, not the content: a stored empty string comes back as an empty
  // string, not as nullopt.
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

base::Context WithAutoClassifierAction(const base::Context& ctx,
                                       AutoClassifierActionSource source) {
  return base::WithValue(ctx, kActionKey, std::move(source));
}
base::Context WithAutoClassifierAction(const base::Context& ctx, AutoClassifierAction action) {
  // Wraps a ready action so that both overloads share one key and one getter. The closure returns
  // a copy, so repeated reads give the same action.
  return WithAutoClassifierAction(
      ctx, AutoClassifierActionSource([action = std::move(action)] { return action; }));
}
std::optional<AutoClassifierAction> AutoClassifierActionFromContext(const base::Context& ctx) {
  const AutoClassifierActionSource* source = ctx.Value(kActionKey);
  // Covers a missing value and an empty function; calling the latter would throw
  // std::bad_function_call.
  if (source == nullptr || !*source) return std::nullopt;
  return (*source)();
}

base::Context WithAutoClassifierMessages(const base::Context& ctx, AutoClassifierHistory history) {
  return base::WithValue(ctx, kMessagesKey, std::move(history));
}
std::optional<std::vector<message::Message>> AutoClassifierMessagesFromContext(
    const base::Context& ctx) {
  const AutoClassifierHistory* history = ctx.Value(kMessagesKey);
  if (history == nullptr || !*history) return std::nullopt;
  return (*history)();
}

base::Context WithAutoClassifierTools(const base::Context& ctx, AutoClassifierTools tools) {
  return base::WithValue(ctx, kToolsKey, std::move(tools));
}
const AutoClassifierTools* AutoClassifierToolsFromContext(const base::Context& ctx) {
  // Hands out the context's own pointer instead of copying the map; it is null when no tools were
  // attached, so test it before use.
  return ctx.Value(kToolsKey);
}

}  // namespace zedod::permission
