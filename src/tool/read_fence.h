// The read fence of a tool call: which files the user's rules close to
// reading. The agent puts it into the call's context (from the permission
// engine's Read deny rules); the search tools (Glob, Grep) leave the files it
// closes out of what they list, whatever folder they searched. Called on the
// tool's thread while the call runs.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"

namespace zedod::tool {

// Whether a file (absolute path) is closed to reading.
using ReadFence = std::function<bool(std::string_view path)>;

// A context that carries `fence` for the call.
base::Context WithReadFence(const base::Context& ctx, ReadFence fence);

// Whether the context's fence closes `path`; false without a fence.
bool ReadFenced(const base::Context& ctx, std::string_view path);

}  // namespace zedod::tool
