// The vetoes the bash analyser applies to each simple command it extracted,
// and the git global-option test shared with the read-only check. Internal to
// the package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "permission/bashperm/ast.h"

namespace zedod::permission::bashperm {

// Whether the command is unsafe to judge automatically: a jq program calling
// system(, a command name holding `$`, a backquote, a space or a line feed,
// a builtin that evaluates names or arithmetic (`test -v`, `printf -v`, `read`,
// `let`, the declaration family, ...) given an argument holding `$`, a
// backquote or a bracket, jq reading its program from a file, an
// unquoted expansion or glob in the text, dangerous git options, or a line of
// the text that is a comment.
bool HasUnsafeCommandSemantics(const SimpleCommand& command);

// For `git ...` vectors: whether a global option before the subcommand is -c,
// -c=..., --exec-path... or --config-env... ("--" ends git's own options). The
// files a subcommand's options write (`--output`) are the Bash check's to
// judge, where they land.
bool HasDangerousGitFlags(std::span<const std::string> argv);

// Whether one line of `text`, trimmed, begins with "#".
bool HasHiddenCommandComment(std::string_view text);

}  // namespace zedod::permission::bashperm
