// Test helpers for the agent's tests: a session store that keeps what is
// appended, and a harness that wires an agent to a scripted model.
#pragma once
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "provider/router.h"
#include "testkit/event_recorder.h"
#include "testkit/recording_metric_sink.h"
#include "testkit/scripted_llm.h"

namespace zedod::agent::testing {

// Keeps every appended message in order; Load resolves the active chain the
// way the log's reader does (without checkpoints). `fail_append_at` makes the
// n-th Append (1-based) fail.
class MemorySessionStore final : public env::SessionStore {
 public:
  // The call is counted before anything is stored, so a failed call uses up its number too: with
  // `fail_append_at` = 2 the first message is kept, the second is refused and leaves no record,
  // and the third is kept again. The count runs across all session ids.
  base::Status Append(const base::Context&, std::string_view session_id,
                      const message::Message& m) override {
    std::lock_guard lock(mu_);
    ++appends_;
    if (appends_ == fail_append_at) return base::Fail(base::Error("disk full"));
    records_.push_back({std::string(session_id), m});
    if (!jsonl_path.empty()) {
      auto line = message::MarshalJSON(m);
      if (!line) return base::Fail(line.error());
      // Opened in append mode and closed at the end of the statement, so the line is in the file
      // by the time Append returns.
      std::ofstream(jsonl_path, std::ios::app) << *line << "\n";
    }
    return base::Ok();
  }
  base::Status AppendRaw(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  // Reports success but stores nothing: after a compaction Load still resolves the chain from the
  // appended messages, not from a compacted list.
  base::Status Checkpoint(const base::Context&, std::string_view,
                          const std::vector<message::Message>&, std::string_view, std::string_view,
                          std::string_view) override {
    return base::Ok();
  }
  // Takes no lock itself, because Of does and `mu_` is not recursive; the chain is resolved on a
  // copy.
  base::Result<std::vector<message::Message>> Load(const base::Context&,
                                                   std::string_view session_id) override {
    return message::ResolveActiveChain(Of(session_id));
  }
  base::Result<std::vector<env::HistoryNode>> LoadFull(const base::Context&,
                                                       std::string_view session_id) override {
    std::vector<env::HistoryNode> nodes;
    for (auto& m : message::ResolveActiveChain(Of(session_id))) {
      env::HistoryNode n;
      // Fills just the message part of the node; the node's own fields stay as constructed.
      static_cast<message::Message&>(n) = std::move(m);
      nodes.push_back(std::move(n));
    }
    return nodes;
  }
  base::Result<std::vector<base::json::RawJson>> LoadRaw(const base::Context&, std::string_view,
                                                         std::string_view) override {
    return std::vector<base::json::RawJson>{};
  }

  // Returns what was appended under this id, in order, before any chain is resolved, so messages
  // off the active chain are included. An unknown id gives an empty list.
  std::vector<message::Message> Of(std::string_view session_id) const {
    std::lock_guard lock(mu_);
    std::vector<message::Message> out;
    for (const auto& [id, m] : records_) {
      if (id == session_id) out.push_back(m);
    }
    return out;
  }

  // The default 0 fails nothing, since the count is already 1 at the first comparison.
  int fail_append_at = 0;
  // When set, every appended message is also written there as one JSON line.
  std::string jsonl_path;

 private:
  mutable std::mutex mu_;
  int appends_ = 0;
  std::vector<std::pair<std::string, message::Message>> records_;
};

// Records the waits between retries instead of sleeping, unless the context
// has ended.
struct RecordingSleeper {
  // Shared with the functions Fn hands out, so a test can read the waits here after the sleeper
  // has gone into a config.
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  Sleeper Fn() {
    auto w = waits;
    return [w](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
      // Noted before the context is checked, so a wait that an ended context refuses is in the
      // list as well.
      w->push_back(d);
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Ok();
    };
  }
};

using message::ContentBlock;
using provider::StreamEvent;
using testkit::ScriptedReply;
using testkit::ScriptStep;

inline constexpr std::string_view kModel = "anthropic/model-a";

struct Harness {
  std::shared_ptr<testkit::ScriptedLLM> llm = std::make_shared<testkit::ScriptedLLM>();
  std::shared_ptr<provider::Router> router = provider::NewRouter();
  std::shared_ptr<testing::MemorySessionStore> store =
      std::make_shared<testing::MemorySessionStore>();
  std::shared_ptr<testkit::RecordingMetricSink> metrics =
      std::make_shared<testkit::RecordingMetricSink>();
  testkit::EventRecorder<event::Event> events;
  base::FakeClock clock;
  testing::RecordingSleeper sleeper;

  Harness() {
    for (const char* scheme : {"anthropic", "openai", "google"}) {
      // Captures a copy of the pointer rather than the harness. The three schemes yield the same
      // scripted model, so a script is found whichever scheme the model string uses.
      router->Register(scheme, [llm = llm] { return llm; });
    }
  }

  Config MakeConfig() {
    Config c;
    c.llm_router = router;
    c.session_store = store;
    c.emit = events.Callback();
    c.on_metric = metrics;
    c.model = std::string(kModel);
    c.session_id = "0123456789abcdef0123456789abcdef";
    // A raw pointer into the harness: it must outlive each agent built from this config and stay
    // where it is.
    c.clock = &clock;
    c.sleep = sleeper.Fn();
    // A constant in place of a random value keeps the retry waits repeatable.
    c.jitter = [] { return 0.0; };
    return c;
  }

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events.Events()) out.push_back(event::GetType(e));
    return out;
  }

  // Copies the recorded events that hold an E, in order. E has to be exactly one of the event
  // variant's alternatives, or `std::get_if` does not compile.
  template <class E>
  std::vector<E> Of() const {
    std::vector<E> out;
    for (const auto& e : events.Events()) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
};

inline std::vector<ContentBlock> Prompt(std::string text) {
  return {message::TextBlock{std::move(text)}};
}

inline ScriptStep Step(StreamEvent e) { return ScriptStep{std::move(e)}; }

inline StreamEvent Complete(std::string stop, message::TokenUsage usage = {}) {
  return provider::MessageCompleteEvent{std::move(stop), usage};
}

// One reply that calls each tool of `calls` (id, name, input JSON) in order.
inline testkit::ScriptedReply ToolCalls(
    std::vector<std::tuple<std::string, std::string, std::string>> calls) {
  std::vector<testkit::ScriptStep> steps;
  for (auto& [id, name, input] : calls) {
    // The delta is given no id, so it is matched to its call by position: each start must be
    // followed directly by its own input, sent here in one piece.
    steps.push_back(Step(provider::ToolUseStartEvent{id, name, ""}));
    steps.push_back(Step(provider::ToolInputDeltaEvent{input}));
  }
  steps.push_back(Step(Complete("tool_use")));
  return testkit::ScriptedReply::Events(std::move(steps));
}

}  // namespace zedod::agent::testing
