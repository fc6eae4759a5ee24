#include "provider/error.h"

#include <string>
#include <utility>

namespace zedod::provider {

const base::Error kErrContextLengthExceeded = base::Error::Sentinel("context length exceeded");

base::Error NewAPIError(int status_code, base::Error cause) {
  APIError payload{status_code, cause};
  return base::Error(std::to_string(status_code))
      .WithCause(std::move(cause))
      .WithStatus(status_code)
      .WithPayload(std::move(payload));
}

base::Error NewContextLengthExceededError(std::optional<base::Error> cause) {
  ContextLengthExceededError payload{cause};
  if (!cause) return kErrContextLengthExceeded.WithPayload(std::move(payload));
  // A sentinel's own text cannot change, so the outer layer carries the
  // cause's text and a hidden copy of the sentinel links to the cause.
  base::Error marker = kErrContextLengthExceeded.WithCause(*cause, /*in_text=*/false);
  return base::Error(cause->What())
      .WithCause(std::move(marker), /*in_text=*/false)
      .WithPayload(std::move(payload));
}

base::Error MarkContextLengthExceeded(base::Error err) {
  if (base::Is(err, kErrContextLengthExceeded)) return err;
  return NewContextLengthExceededError(std::move(err));
}

const base::Error kErrRequestNotSendable = base::Error::Sentinel("request cannot be sent");

base::Error MarkRequestNotSendable(base::Error err) {
  if (base::Is(err, kErrRequestNotSendable)) return err;
  base::Error marker = kErrRequestNotSendable.WithCause(err, /*in_text=*/false);
  return base::Error(err.What()).WithCause(std::move(marker), /*in_text=*/false);
}

}  // namespace zedod::provider
