// The read-only decision: whether one simple command only reads, so that the
// Bash permission check may run it without asking.
//
// The decision judges the command's real argument vector (quotes and escapes
// removed as bash does), never a re-split of its text: fixed tables of command
// prefixes, per-flag configurations for commands whose flags can write or run
// programs, and vetoes for git's configuration options and output files.
// Leading assignments other than harmless ones, and anything the analyser
// rejects, make a command not read-only. Pure functions over process-wide
// read-only tables: safe on any thread.
#pragma once

#include <string_view>

#include "permission/bashperm/ast.h"

namespace zedod::permission::bashperm {

// Whether `command`, analysed on its own, is exactly one simple command that
// only reads: no output redirection (input from a file is fine, a connection
// through /dev/tcp or /dev/udp is not) and a vector that IsReadOnlyCommand
// accepts.
bool IsReadOnly(std::string_view command);

// Whether an analysed simple command only reads, judged on its leading
// assignments and argument vector (its redirects are the caller's to judge).
bool IsReadOnlyCommand(const SimpleCommand& command);

// Whether bash opens a network connection for the redirect: a target under
// /dev/tcp/ or /dev/udp/, which bash itself connects to for any operator.
bool IsNetworkRedirect(const Redirect& redirect);

}  // namespace zedod::permission::bashperm
