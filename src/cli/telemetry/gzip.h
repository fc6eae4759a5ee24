// gzip compression of upload bodies (zlib, default level). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::cli::telemetry {

// `data` as one gzip member; fails only when zlib does.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace zedod::cli::telemetry
