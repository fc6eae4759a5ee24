// Test helpers of the UI queue and the event bridge: a UI model that records
// every message it is given as a line of text, program options for a
// program without a terminal, a bounded wait and a watchdog that ends a
// hung test instead of letting it wait for ever.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/model/async_inputs.h"
#include "platform/termui/program.h"

namespace zedod::cli::tui::app::testing {

namespace termui = platform::termui;

// A numbered message of the queue tests.
struct Seq {
  int n = 0;
};

// One line per message, naming its type and fields.
inline std::string Describe(const termui::Msg& m) {
  using namespace core;
  if (const auto* s = m.As<Seq>()) return "seq " + std::to_string(s->n);
  if (const auto* a = m.As<AssistantContentMsg>()) return "text " + a->delta;
  if (const auto* t = m.As<ThinkingContentMsg>()) return "thinking " + t->delta;
  if (m.Is<SealAssistantMsg>()) return "seal text";
  if (m.Is<SealThinkingMsg>()) return "seal thinking";
  if (const auto* s = m.As<ToolCallStartMsg>()) return "start " + s->name + " " + s->tool_call_id;
  if (const auto* a = m.As<ToolCallArgsDeltaMsg>())
    return "args " + a->tool_call_id + " " + a->delta;
  if (const auto* o = m.As<ToolCallOutputMsg>())
    return "output " + o->tool_call_id + " " + o->delta;
  if (const auto* d = m.As<ToolCallDoneMsg>()) {
    std::string s = "done " + d->tool_call_id + " args=" + d->args_json + " output=" + d->output +
                    " error=" + (d->is_error ? "1" : "0");
    if (!d->metadata.is_null()) s += " meta=" + d->metadata.dump();
    return s;
  }
  if (const auto* e = m.As<AddErrorMsg>()) return "error " + e->text;
  if (const auto* s = m.As<AddSystemMsg>()) return "system " + s->text;
  if (const auto* r = m.As<UpdateRetryMsg>()) return "retry " + r->text;
  if (m.Is<SemanticCompactedMsg>()) return "compacted";
  if (const auto* p = m.As<PlanModeChangedMsg>()) return p->enabled ? "plan on" : "plan off";
  if (const auto* i = m.As<InterjectConsumedMsg>()) return "interject " + i->id;
  if (const auto* r = m.As<InterjectRejectedMsg>()) return "rejected " + r->id + " " + r->reason;
  if (const auto* a = m.As<AsyncInputMsg>()) {
    return "async " + a->task_id + "|" + a->source + "|" + a->kind + "|" + a->summary;
  }
  if (const auto* t = m.As<TaskStatusMsg>()) {
    std::string blocked;
    for (const std::string& b : t->blocked_by) blocked += (blocked.empty() ? "" : ",") + b;
    return "task " + t->task_id + " " + t->kind + " " + t->status + " " + t->subject + " " +
           t->active_form + " blocked=" + blocked;
  }
  if (const auto* s = m.As<SuggestionMsg>()) {
    return "suggestion " + s->text + " " + s->session_id + " " + std::to_string(s->turn_id);
  }
  if (const auto* s = m.As<SubAgentEntryStartMsg>()) {
    return "agent start " + s->agent_id + " " + s->agent_name + " " + s->description +
           " prompt=" + s->prompt;
  }
  if (const auto* p = m.As<SubAgentEntryProgressMsg>()) {
    return "agent progress " + p->agent_id + " " + std::to_string(p->tool_count) + " " +
           std::to_string(p->tokens);
  }
  if (const auto* c = m.As<SubAgentToolCallMsg>())
    return "agent call " + c->agent_id + " " + c->summary;
  if (const auto* d = m.As<SubAgentEntryDoneMsg>()) {
    return "agent done " + d->agent_id + " " + std::to_string(d->tool_count) + " " +
           std::to_string(d->tokens) + " " + std::to_string(d->duration.count()) + "ms";
  }
  if (const auto* u = m.As<UsageUpdateMsg>()) {
    return "usage " + std::to_string(u->input_tokens) + " " + std::to_string(u->output_tokens) +
           " " + std::to_string(u->cache_read_input_tokens) + " " +
           std::to_string(u->cache_creation_input_tokens);
  }
  return std::string("? ") + m.type().name();
}

// Records every message but the window size, as Describe lines; `on` (UI
// thread) decides what each one returns.
class RecordingModel final : public termui::Model {
 public:
  std::function<termui::Cmd(const termui::Msg&)> on;
  std::vector<std::string> seen;  // UI thread while the program runs

  termui::Cmd Init() override { return init; }
  termui::Cmd Update(const termui::Msg& msg) override {
    if (msg.Is<termui::WindowSizeMsg>()) return nullptr;
    seen.push_back(Describe(msg));
    return on ? on(msg) : nullptr;
  }
  std::string View() override { return {}; }

  termui::Cmd init;
};

class DiscardOutput final : public termui::Output {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

// A program on no terminal: no input, frames discarded.
inline termui::ProgramOptions NoTerminal(termui::Output* out) {
  termui::ProgramOptions o;
  o.input_fd = -1;
  o.output_fd = -1;
  o.output = out;
  o.catch_signals = false;
  o.bracketed_paste = false;
  return o;
}

// Waits until `cond` holds, yielding between looks; false after `limit`.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Ends the process when the test is still running after `limit`: a hang
// fails fast and names itself instead of running into the suite's time-out.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([what, limit](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          std::fprintf(stderr, "watchdog: %s did not finish\n", what);
          std::_Exit(3);
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace zedod::cli::tui::app::testing
