// The composer's key rules: a fixed, ordered table that every key press
// passes (after a CSI-u report became an ordinary key) before the UI
// model's own keys. The table holds the keys of the prompt box and its
// modes: taking the last queued message back for editing, an open panel's
// keys, the image selection, pastes and clipboard pictures, voice, the
// input mode, Tab for queueing and completion, bash mode and the tip
// digits. The first rule that consumes a key ends its handling.
//
// Model::Update calls Model::ApplyComposerKeyRules for every key; the
// table is built once and never changes.
//
// THREAD-SAFETY: UI thread only, inside the update step. The id counter
// of queued messages is process-wide and atomic.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

class Model;

// What a rule's action did: its command (possibly none) and whether the
// key stops here.
struct ComposerRuleOutcome {
  platform::termui::Cmd cmd;
  bool consumed = false;
};

struct ComposerKeyRule {
  std::string_view name;
  // Reads the model and the key; changes nothing.
  bool (*match)(const Model& m, const platform::termui::KeyMsg& key);
  ComposerRuleOutcome (*apply)(Model& m, const platform::termui::KeyMsg& key);
};

// The outcome of the whole table for one key: the consuming rule's
// command, or (not consumed) the commands rules returned without consuming.
struct ComposerKeyResult {
  platform::termui::Cmd cmd;
  bool consumed = false;
  std::vector<platform::termui::Cmd> others;
};

// The fifteen rules, in order.
std::span<const ComposerKeyRule> ComposerKeyRules();

// The next id of a message queued for the next turn: "tui-queued-1",
// "tui-queued-2", ... for the life of the process.
std::string NextQueuedMessageID();

// The composer's text with surrounding white space removed.
std::string TrimmedComposer(const Model& m);

// Tab on an empty, idle box with a next-action suggestion: the suggestion
// becomes the box's text (one beginning with "!" switches to bash mode
// without it). False when suggestions are off, none is shown or the box
// is not empty.
bool TransitionAcceptAISuggestion(Model& m);

// A digit answering the shown tip during a turn: clears the tip and
// returns the chosen action (handled); (none, false) when the key is not
// an answer.
struct TipKeyOutcome {
  std::function<void()> action;
  bool handled = false;
};
TipKeyOutcome TransitionDismissTipForKey(Model& m, const platform::termui::KeyMsg& key);

}  // namespace zedod::cli::tui::core
