// The sub-agent block: the runs the model started through the Agent tool,
// under one header that counts them ("○ 2 agents (1 running)", "● 2 agents
// finished"), two lines per run: its label with tool uses, tokens and
// duration, then what it is doing now (its latest tool call), or "Done".
//
// The UI model appends entries and fills them as the runs report; a block
// is complete once it has entries and every one is done. Nothing is cached:
// a block changes with every report while open.
//
// THREAD-SAFETY: UI thread only, like every block.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/conversation/message.h"

namespace zedod::cli::tui::conversation {

struct ToolCallLog {
  std::string summary;
};

struct SubAgentEntry {
  std::string agent_id;
  std::string agent_name;
  std::string description;
  std::string prompt;  // one line, at most 60 columns
  std::vector<ToolCallLog> tool_calls;
  int tool_count = 0;
  long long tokens = 0;
  std::chrono::milliseconds duration{0};
  bool done = false;
};

class SubAgentMessage final : public Message {
 public:
  bool IsComplete() const override;
  MessageKind Kind() const override { return MessageKind::kSubAgent; }
  std::string Render(const RenderContext& ctx) override;
  // The entry of `agent_id`, or null.
  SubAgentEntry* Find(std::string_view agent_id);
  // Marks every entry still running as done (a turn that ended under them).
  void FinishAll();

  std::vector<SubAgentEntry> entries;
};

struct AgentInfo {
  std::string subagent_type;
  std::string description;
  std::string prompt;  // on one line, cut to 60 columns
};
// The run an Agent call's arguments describe; empty when they are not a
// JSON object.
AgentInfo ExtractAgentInfo(std::string_view args_json);

// "999ms", "59s", "1m 5s", "75m 0s".
std::string FormatDuration(std::chrono::milliseconds d);
// "" for 0 or less, "999 tokens", "1.2k tokens".
std::string FormatTokens(long long tokens);

}  // namespace zedod::cli::tui::conversation
