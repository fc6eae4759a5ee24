/*
 * Answers each workspace lookup with the same fixed error, whatever the selector or token source,
 * and prints nothing to the descriptor it is given.
 */
#include "cli/headless/seams.h"

namespace zedod::cli::headless {

base::Result<int64_t> ResolveWorkspace(const std::string& selector,
                                       const auth::TokenSource& token_source, int stderr_fd) {
  (void)selector;
  (void)token_source;
  (void)stderr_fd;
  return base::Fail(base::Error(
      "the backend gateway is not available in this build (no account API); use --anthropic "
      "with ANTHROPIC_API_KEY"));
}

}  // namespace zedod::cli::headless
