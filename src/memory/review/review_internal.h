// Helpers shared by the project and the cross-project review: the model call
// with its span, whole-file replacement, modification times and local dates.
// Private to this package.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "env/file_system.h"
#include "provider/provider.h"
#include "provider/router.h"

namespace zedod::memory::review::detail {

struct ReviewCall {
  provider::ChatParams preset;  // lane, site and max tokens
  std::string_view system_text_name;
  std::string_view span_prefix;  // "memory_review/"
  std::string_view feature;      // "review"
  std::string input;             // the rendered template
};

// One call over the chain with fallback; the answer's first text, trimmed.
base::Result<std::string> CallModel(const base::Context& ctx, provider::Router& router,
                                    const std::vector<std::string>& chain, ReviewCall call);

// Replaces the file whole where the file system can, else writes it.
base::Status ReplaceFile(env::FileSystem& fs, std::string_view path, std::string_view content);

// The file's modification time; the epoch when it cannot be had.
std::chrono::system_clock::time_point ModTime(env::FileSystem& fs, std::string_view path);

// The memory file's content; "" when nothing is at the path. A file that is
// there but cannot be read (a FIFO, a folder, too large) is an error naming
// it: a review must not write its answer over what it never saw.
base::Result<std::string> ReadOrEmpty(env::FileSystem& fs, std::string_view path);

// The local date `days` calendar days before the local date of `t`.
std::string LocalDateDaysBefore(std::chrono::system_clock::time_point t, int days);

}  // namespace zedod::memory::review::detail
