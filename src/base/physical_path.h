// The path the kernel reaches for a path as written: the one place where a
// path is turned into what will really be opened, so that what the
// permission engine judges and what the file system writes are the same.
//
// A ".." after a symbolic link leaves the link's target, not the link: the
// text "a/link/../b" reaches "<target's parent>/b". Cleaning ".." before the
// links are followed (as base::path::Clean does) therefore judges a different
// file from the one opened. Resolve follows the links of the existing part
// component by component and applies each ".." to what was reached so far.
//
// Used by the permission engine's path forms and the local file system's
// writers. Touches the file system (lstat, readlink); stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedod::base {

// `path` joined to the process's working folder when relative, without
// cleaning (so "a/../b" keeps its "..").
std::string AbsoluteUncleaned(std::string_view path);

// The physical form of the absolute `path`: every symbolic link along the
// existing part followed (dangling links included), "." dropped, ".." applied
// to the folder reached so far, the part that does not exist kept as written;
// the result is clean and absolute. nullopt when `path` is relative, holds a
// NUL byte, or its links loop (more than 40 followed).
std::optional<std::string> ResolvePhysicalPath(std::string_view path);

}  // namespace zedod::base
