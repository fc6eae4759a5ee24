// The stored conversation shown again: when the session switches to a stored
// conversation (a resume at start-up, /resume, /fork, /rewind) the blocks
// are rebuilt from the stored messages. What the user typed and the model
// answered come back as their blocks, the wrappers the prompt path writes
// around local commands ("<local-command>", "<bash-input>", ...) as the
// command and shell blocks they stood for, tool results inside the blocks of
// their calls; reminders and the compacted part stay hidden. Stored text is
// outside text: every block sanitises it as the live path does.
//
// Called by the UI model (Model::RenderHistory) after the caller emptied the
// content state and reset the image counter; the resume and rewind panels
// use ExtractTagContent for their labels.
//
// THREAD-SAFETY: ReplayHistory changes the content state and belongs to the
// UI thread; ExtractTagContent is pure (any thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/core/state.h"
#include "message/message.h"

namespace zedod::cli::tui::core {

// The text between the first "<tag>" of `text` and the first "</tag>" after
// it; empty when either is missing. Nesting, attributes and white space are
// not looked at.
std::string ExtractTagContent(std::string_view text, std::string_view tag);

// Appends the blocks of `messages` (oldest first) to `content`:
//   - only the messages after the last compaction summary, under a note
//     counting the summarised ones;
//   - tool calls as done tool blocks, left in the pending-tool map, each
//     receiving its result's content; failures as error lines (none for the
//     bookkeeping tools and ExitPlanMode); consecutive Agent calls of one
//     message as one sub-agent group;
//   - the plan file of a conversation that ends in ExitPlanMode after a
//     Write or Edit of a file in `plans_dir` (empty: none), read again;
//   - `image_counter` raised by one for every stored image, so images
//     attached later are numbered after them.
// Prints nothing and starts nothing; has no failure (unreadable parts are
// left out).
void ReplayHistory(const std::vector<message::Message>& messages, std::string_view plans_dir,
                   ContentState& content, int& image_counter);

}  // namespace zedod::cli::tui::core
