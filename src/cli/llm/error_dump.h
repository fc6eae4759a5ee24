// Error dumps: one file per failed model call under
// ~/.zedod/error-dumps/request-<YYYYMMDD-HHMMSS>.json holding the request
// and, when there was one, the response, for later diagnosis.
//
// Dumps hold whole conversations, so the folder is made 0700 and each file
// 0600; without a known home folder nothing is written. Writing never fails
// the call: every problem is ignored. Called by the model clients on the
// thread that saw the failure; concurrent dumps in the same second share one
// name and the last one wins.
//
// The folder is bounded: after each dump the newest 20 dumps are kept as long
// as they hold at most 100 MiB together (the newest one always), and older
// ones are removed, so a run that fails with a huge prompt cannot fill the
// disk.
#pragma once

#include <cstdint>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace zedod::cli::llm {

struct ErrorDump {
  std::string_view request_body;
  // Absent for a failure without a response.
  std::optional<std::string_view> response_body;
  std::string_view trace_id;  // "" when none
  int status = 0;             // 0 when there was no response
  std::string_view url;
};

// Writes the dump under $HOME; skips it when HOME is unset or empty.
void DumpRequestOnError(const ErrorDump& dump, const base::Clock& clock = base::SystemClock());

inline constexpr std::size_t kErrorDumpsKept = 20;
inline constexpr std::uint64_t kErrorDumpsMaxBytes = std::uint64_t{100} << 20;

// Removes the dumps of `dir` ("request-*.json" regular files) beyond the
// newest `keep` or beyond `max_bytes` in all, newest first by modification
// time (then by name); the newest dump stays whatever its size. Other files
// are left alone; errors are ignored.
void PruneErrorDumps(const std::string& dir, std::size_t keep = kErrorDumpsKept,
                     std::uint64_t max_bytes = kErrorDumpsMaxBytes);

// The dump's text, with `now` as its time.
std::string FormatErrorDump(const ErrorDump& dump, std::chrono::system_clock::time_point now);

// Go's json.Indent with no prefix and two spaces: valid JSON re-indented with
// its strings and numbers as written, empty objects and arrays kept as {} and
// [], leading white space dropped and trailing white space kept; nullopt when
// `text` is not one valid JSON value.
std::optional<std::string> IndentJSON(std::string_view text);

}  // namespace zedod::cli::llm
