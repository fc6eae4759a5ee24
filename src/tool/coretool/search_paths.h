// What the Glob and Grep tools share: the check of a search path, the
// relative form of the paths they list, and the paging of their listings.
// Pure functions apart from ValidateSearchPath's Stat; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "env/file_system.h"

namespace zedod::tool::coretool {

// A blank path passes. Otherwise "UNC/network paths are not supported: %s",
// "path does not exist: %s" (Stat failed) or, when `directory_required`,
// "path is not a directory: %s", each with the path as given.
base::Status ValidateSearchPath(env::FileSystem& fs, std::string_view path,
                                bool directory_required);

// Whether the path names a network location: it begins with two
// backslashes, "/\", "\/", or "//" without holding "://", or its lower-case
// form holds "@ssl@" or "/davwwwroot/".
bool IsUNCPath(std::string_view path);

// `path` relative to `cwd` when that can be worked out lexically and does
// not begin with ".."; otherwise `path` as it is.
std::string ToRelativePath(std::string_view cwd, std::string_view path);

// A listed path as the model sees it: ToRelativePath, shown by
// base::ShowPath (quoted when it holds control characters or bytes that are
// not UTF-8), so that the file tools take it back.
std::string ListedPath(std::string_view cwd, std::string_view path);

// One page of `total` items: [begin, end).
struct Page {
  size_t begin = 0;
  size_t end = 0;
  bool truncated = false;  // items remain after `end`
};

// The offset is lowered to `total` when larger; a page size of 0 or below
// takes every remaining item.
Page Paginate(size_t total, int64_t offset, int64_t page_size);

// "[Results limited to %d entries. Use offset=%d to see more.]"
std::string TruncationHint(int64_t page_size, int64_t next_offset);

}  // namespace zedod::tool::coretool
