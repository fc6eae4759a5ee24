// The agent events of a turn as UI messages, for the test host: what the
// interactive application's event bridge does in the program. Each event is
// translated and posted through `post`; a tool call's argument pieces are
// gathered so every message carries the whole argument text so far; the
// Agent tool's own call shows as a sub-agent entry rather than a tool block;
// a sub-agent's events count towards its entry.
//
// THREAD-SAFETY: Post may be called from several threads at once (the
// streaming thread, tool threads, sub-agents); one lock guards the state.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "event/event.h"
#include "platform/termui/msg.h"

namespace zedod::tuitest {

class EventBridge {
 public:
  using PostFn = std::function<void(platform::termui::Msg)>;
  explicit EventBridge(PostFn post) : post_(std::move(post)) {}

  void Post(const event::Event& e);

 private:
  struct SubAgent {
    int tool_count = 0;
    long long tokens = 0;
    int64_t started_ms = 0;
  };

  PostFn post_;
  std::mutex mu_;                            // guards args_, agent_calls_, sub_agents_
  std::map<std::string, std::string> args_;  // tool-call id: argument text so far
  std::set<std::string> agent_calls_;        // ids of Agent tool calls
  std::map<std::string, SubAgent> sub_agents_;
};

}  // namespace zedod::tuitest
