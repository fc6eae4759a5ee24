// Running the handlers of one event occurrence: the executor contract, the
// trust seam for handlers that come with the project's files, and RunGroup.
//
// The agent runtime calls RunGroup on its turn thread (or a tool's thread)
// with the handlers Settings::FindHandlersForInput chose; RunGroup runs them
// on threads of its own, all at once, and returns when every one has
// finished. An Executor and a TrustGate must be safe to call from several
// threads at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hook/hook.h"

namespace zedod::hook {

// Runs one handler on one input, honouring the context's cancellation and
// deadline. Implemented by the local hook executor; a failure is an error
// value with an empty output.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<Output> Execute(const base::Context& ctx, const Handler& handler,
                                       const Input& input) = 0;
};

// Whether the user trusts a project folder to run the hooks its own files
// declare (its settings files, skills and agents). Filled by the front end
// with the user's folder-trust decision (cli/localenv/folder_trust.h: a
// record in the trust store, or ZEDOD_TRUST_WORKSPACE=1 for one run).
// Called once per folder per RunGroup.
class TrustGate {
 public:
  virtual ~TrustGate() = default;
  virtual bool Trusted(std::string_view folder) = 0;
};

// Trusts every folder.
class TrustAll final : public TrustGate {
 public:
  bool Trusted(std::string_view) override { return true; }
};

// The error of a handler whose folder is not trusted; it did not run.
extern const base::Error kErrUntrustedFolder;

// The outcome of one handler of a group.
struct HandlerResult {
  Handler handler;  // a copy of the handler
  Output output;    // empty when it failed
  std::optional<base::Error> err;
};

// Runs `handlers` on `input` at once and returns one result per handler, in
// handler order. Identical command handlers (type "command" or empty, same
// command) and identical http handlers (same URL) run once: the first leads,
// the others share its output and error, or get the context's error when it
// ends while they wait. A handler that needs trust and whose folder `trust`
// refuses does not run and never leads. No executor, or no handlers: empty.
std::vector<HandlerResult> RunGroup(const base::Context& ctx, Executor* executor,
                                    const std::vector<Handler>& handlers, const Input& input,
                                    TrustGate& trust);

// One executor call; an exception escaping it becomes the error
// "hook panic: <what>" with an empty output.
base::Result<Output> SafeExecute(const base::Context& ctx, Executor& executor,
                                 const Handler& handler, const Input& input);

}  // namespace zedod::hook
