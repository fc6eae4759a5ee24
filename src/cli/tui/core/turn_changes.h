// What each prompt's turn did to the files, for the rewind panel's
// checkpoint list: ComputeTurnChanges replays the Edit, Write and Read calls
// of every turn from the conversation's messages alone (the file system is
// never read) and counts the lines added and removed per file;
// FormatTurnChanges makes the one-line summary drawn under a checkpoint.
//
// Called by the rewind panel's opener, once, when the panel opens. Pure
// functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/snapshot.h"
#include "message/message.h"

namespace zedod::cli::tui::core {

struct LineDelta {
  int added = 0;
  int removed = 0;
  friend bool operator==(const LineDelta&, const LineDelta&) = default;
};

// One turn's changes: per file (by its display name) and summed.
struct TurnChangeInfo {
  std::map<std::string, LineDelta> file_deltas;
  int total_added = 0;
  int total_removed = 0;
  friend bool operator==(const TurnChangeInfo&, const TurnChangeInfo&) = default;
};

// One result per snapshot, in the snapshots' order. A turn runs from its
// snapshot's message up to the next snapshot's message (or the end); a
// snapshot whose message is not among `messages` gets an empty result.
// Tool inputs that are not valid JSON or name no file are skipped.
std::vector<TurnChangeInfo> ComputeTurnChanges(const std::vector<message::Message>& messages,
                                               const std::vector<checkpoint::Snapshot>& snapshots,
                                               std::string_view cwd);

// "no file changed", "<name> +A -R" or "<n> files changed +A -R", the
// counts in green and red.
std::string FormatTurnChanges(const TurnChangeInfo& info);

// How a file is named in the summary: its path relative to `cwd` when it
// lies inside it ("src/main.ts"), an absolute path outside it without its
// leading "/" ("etc/hosts"), and otherwise (a relative path, `cwd` itself,
// no `cwd`) its last element. `cwd` only counts as a prefix up to a "/":
// with /srv/app, /srv/app2/x is outside ("srv/app2/x").
std::string DisplayBaseName(std::string_view path, std::string_view cwd);

// Lines of a text: 0 when empty; a final line break ends the last line
// rather than starting another.
int ContentLines(std::string_view text);

// The file text behind the Read tool's numbered output ("<n>\t<line>"):
// the numbered lines' texts joined by line breaks, other lines (notices)
// dropped; none when no line is numbered.
std::optional<std::string> ParseReadToolResultContent(std::string_view result);

}  // namespace zedod::cli::tui::core
