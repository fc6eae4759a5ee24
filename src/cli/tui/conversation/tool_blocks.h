// Tool call blocks: one per call the model makes, made by NewToolMessage
// (blocks.h) from the tool's name. The call line ("○ Bash(ls -la)", "●"
// once done) follows the streamed arguments; the body shows the first lines
// of the streamed output or the result in grey, cut to the width, with
// "… +N lines" for the rest. Which argument the call line names and what
// the body shows depends on the tool (ToolBlockKind).
//
// The model's arguments and the tool's output are outside text: both pass
// through termui::Sanitize before they are cut, so escape sequences show in
// caret form and cut widths stay exact.
//
// Once done, the call line, the body (per width) and the counts are kept;
// a running block is drawn afresh on every frame, from what it has read of
// the arguments so far: each piece is read once as it comes (StreamedArgs),
// so neither a piece nor a frame costs the whole input.
//
// THREAD-SAFETY: UI thread only, like every block.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/tui/conversation/message.h"

namespace zedod::cli::tui::conversation {

enum class ToolBlockKind {
  kRead,
  kWrite,
  kEdit,
  kGlob,
  kGrep,
  kBash,
  kAskUserQuestion,
  kWeixinReply,
  kFallback,
};

// The block kind for a tool name, compared exactly.
ToolBlockKind ToolBlockKindFor(std::string_view tool_name);

// The output line width for a render width: width - 8 when that is between
// 1 and 199, else 200.
int OutputLineWidth(int width);

// The number of "question" entries the (possibly incomplete) arguments of
// an AskUserQuestion call hold.
int CountQuestions(std::string_view args_json);

// Whether a Read call's arguments name a task output file
// (".../.zedod/tasks/.../<id>.out").
bool IsTaskOutputReadPath(std::string_view args_json);

}  // namespace zedod::cli::tui::conversation
