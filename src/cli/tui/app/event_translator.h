// EventTranslator: the agent's events as UI messages, without threads or
// queues. The event bridge (event_bridge.h) runs one under its lock and
// posts what Translate returns; tests feed it directly.
//
// Per event it returns zero or more messages (agent_msgs.h, seal_msgs.h,
// async_inputs.h) and keeps what a single event does not carry: the name
// and streamed argument text of every open tool call, whether a call has
// streamed output, and the tool count, tokens and start time of every
// running sub-agent. It decides what stays off the screen: a sub-agent's
// own text, reasoning and tool blocks (they only count towards its entry),
// the bookkeeping task tools, the Agent tool's own call, the silent
// Explore-shadow agent and the events the terminal does not show.
//
// Every entry of a tool call is removed by its result, so a session's maps
// hold only the calls still running.
//
// THREAD-SAFETY: none; one thread at a time (the bridge's lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "event/event.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::app {

// The one-line summary of a sub-agent's tool call: "Glob <pattern>",
// "Search <pattern> in <path>", "Ran <command>", "Read <path>" (paths made
// relative to `cwd` when inside it); other tools' names unchanged. An empty
// result posts nothing. Undecodable arguments give the bare label.
std::string FormatSubAgentToolCall(std::string_view tool_name, std::string_view args_json,
                                   std::string_view cwd);

class EventTranslator {
 public:
  struct Options {
    std::string cwd;  // shortens the paths of sub-agent summaries
    // The agent's pending summary window (a deferred switch to a smaller
    // model); none: 0.
    std::function<int64_t()> pending_summary_window;
    const base::Clock* clock = nullptr;  // null: the system clock
  };

  explicit EventTranslator(Options options);

  // The UI messages for `e`, in the order they are to be posted.
  std::vector<platform::termui::Msg> Translate(const event::Event& e);
  // Forgets every open tool call and running sub-agent (a conversation
  // switch).
  void Clear();
  // Entries held for open tool calls and running sub-agents, all maps
  // together.
  std::size_t OpenEntries() const;

 private:
  struct SubAgent {
    int tool_count = 0;
    long long tokens = 0;
    std::chrono::steady_clock::time_point start;
  };

  std::string NameOf(const std::string& id) const;
  void OnToolCallEnd(const event::ToolCallEndEvent& e, std::vector<platform::termui::Msg>& out);
  void OnToolCallResult(const event::ToolCallResultEvent& e,
                        std::vector<platform::termui::Msg>& out);

  Options options_;
  std::map<std::string, std::string> names_;         // tool-call id: tool name
  std::map<std::string, std::string> args_;          // id: argument text so far
  std::map<std::string, std::string> last_display_;  // id: whole arguments, end to result
  std::set<std::string> has_output_;                 // ids whose output was posted
  std::map<std::string, SubAgent> sub_agents_;       // sub-agent id: its counters
};

}  // namespace zedod::cli::tui::app
