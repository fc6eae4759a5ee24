// Command normalisation: taking off what runs in front of the real command
// (safe environment assignments, every leading assignment, and the wrappers
// `timeout`, `time`, `nice`, `stdbuf` and `nohup`).
//
// The text forms serve rule matching and the command sandbox, which compare
// command text; SafeWrapperWordCount serves the read-only and cd/git checks,
// which judge a command's real argument vector. Pure functions over
// process-wide read-only tables: safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zedod::permission::bashperm {

// `text` without its leading assignments of harmless variables (LANG, TZ,
// NODE_ENV, ...) with plain unquoted values, and the blanks after them.
std::string StripSafeEnvVars(std::string_view text);

// `text` without any leading `NAME=value` assignments (quoted values too), each
// followed by blanks; an assignment that runs to the end of the text stays.
std::string StripAllEnvVars(std::string_view text);

// `text` without its leading safe assignments and then its leading wrappers.
std::string StripSafeWrappers(std::string_view text);

// How many leading words of an argument vector are safe wrappers with their
// options (`timeout -s KILL 5`, `nice -n 5`, `time`, ...), by the same patterns.
size_t SafeWrapperWordCount(std::span<const std::string> words);

// Whether `name` is one of the harmless variables StripSafeEnvVars removes.
bool IsSafeEnvVar(std::string_view name);

// Whether an assignment written as `text` is safe to ignore: a harmless
// variable given a plain unquoted value.
bool IsSafeAssignment(std::string_view text);

}  // namespace zedod::permission::bashperm
