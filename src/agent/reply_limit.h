// The bound on one streamed model reply: a reply that grows past the largest
// record the session log keeps (env::kMaxSessionRecordBytes) could never be
// stored, so the agent stops reading it there.
#pragma once

#include "base/error.h"

namespace zedod::agent {

// "model reply too large": the call stopped reading a reply past the bound.
// It fails as a whole (its tool calls do not run) and is not retried.
extern const base::Error kErrReplyTooLarge;

}  // namespace zedod::agent
