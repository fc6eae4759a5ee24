/*
 * Builds shell errors, settling the text first and attaching cause and payload afterwards.
 */
#include "env/shell.h"

#include <utility>

namespace zedod::env {

std::string ShellError::Error() const {
  if (err) return err->What();
  if (!reason.empty()) return reason;
  return "shell execution failed";
}

base::Error NewShellError(ShellError shell_error) {
  base::Error error(shell_error.Error());
  // The text is already the cause's, so in_text=false keeps it from appearing twice.
  if (shell_error.err) error = error.WithCause(*shell_error.err, /*in_text=*/false);
  return error.WithPayload(std::move(shell_error));
}

}  // namespace zedod::env
