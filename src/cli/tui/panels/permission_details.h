// What a permission request would send or change, as the permission panel
// shows it under the title: an MCP call's arguments, the lines an edit or a
// write changes, the head of a new file's content. Called by the panel once,
// when it is built; the text is raw (the panel makes it displayable).
//
// A long text is cut to its head, the cut said in a last line of its own
// ("… 120 more lines"), so nothing is left out unannounced.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "permission/types.h"

namespace zedod::cli::tui::core {

struct PermissionDetails {
  std::string label_key;  // the catalogue key of the label before the first line
  std::string text;
};

// The details of `req`: "arguments" for a tool of an MCP server (its whole
// input as indented JSON), "changes" for a request carrying a diff, "content"
// for one carrying the content of a new file; none otherwise.
std::optional<PermissionDetails> RequestDetails(const permission::Request& req);

// The changed lines of a diff that lists every line of both texts ("-", "+"
// or " " before each, under "---" and "+++" headers), each run of changes
// with up to `context` unchanged lines on either side and "…" where
// unchanged lines are left out. The headers are dropped.
std::string CompactDiff(std::string_view diff, int context);

// At most `max_lines` lines and `max_bytes` bytes of `text` (cut at a
// character's start), then "… N more lines" when anything was left out.
std::string HeadOf(std::string_view text, size_t max_lines, size_t max_bytes);

}  // namespace zedod::cli::tui::core
