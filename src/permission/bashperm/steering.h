// Options that take a command somewhere else: the ways the package managers
// and build tools name another project folder (`npm --prefix`, `pnpm -C`,
// `yarn --cwd`, `make -C`, `cargo --manifest-path`, `go -C`, `git -C`),
// another program to run (`npm --script-shell`, `go test -exec`,
// `git rebase --exec`, `bun --preload`), or configuration that names one
// (`cargo --config`, `git -c`, `make CC=prog`).
//
// A Bash allow rule such as `npm test:*` approves the command as it runs in
// the project; one of these options, where the rule leaves it to a wildcard,
// takes the command out of the rule's reach (rule matching, bash_subject.h).
// The options are those CommandReach (reach.h) finds to start a program, so
// git's subcommands, find, sort, tar and the rest count as well. Pure
// functions over read-only tables; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zedod::permission::bashperm {

// Whether a word of `command` (one command's text: a name, its arguments and
// perhaps leading wrappers such as `timeout 5`) that ends past byte
// `approved` is an option of the command's program that names another folder
// or program. The words within the first `approved` bytes are the ones a
// rule spelled out. Words are split at blanks and read with quotes and
// backslashes removed, which can only find more options than bash would.
bool SteersBeyond(std::string_view command, size_t approved);

}  // namespace zedod::permission::bashperm
