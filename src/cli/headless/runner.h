// The headless runner: the print mode's side of the agent's event stream. It
// maps the events that matter to flat output records, keeps the answer text,
// collects the records (JSON with --verbose) or streams them as JSON lines
// (stream-json), and at the end writes the final output in one of the three
// formats: "text", "json" or "stream-json".
//
// Run (run.cpp) creates one Runner per process run, hands OnEvent to the
// agent, calls RunAgent on its own thread and OutputFinalResult after it.
//
// THREAD-SAFETY: OnEvent may be called from any thread at once (the agent's
// loop, parallel tool calls, sub-agents). mu_ guards the mapped state and is
// released before a stream write; stream_mu_ guards only one write. The two
// are never held together.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"

namespace zedod::agent {
class Agent;
}

namespace zedod::cli::headless {

inline constexpr std::string_view kFormatText = "text";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatStreamJSON = "stream-json";

// Token counts of a usage record; the cache counts are left out when 0.
struct UsageInfo {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  friend bool operator==(const UsageInfo&, const UsageInfo&) = default;
};

// One output record. Every field but `type` is left out when empty.
struct StdoutMessage {
  std::string type;  // "assistant", "system" or "result"
  std::string subtype;
  std::string message_id;
  std::string role;
  std::string content;
  std::string tool_call_id;
  std::string tool_call_name;
  std::string result;
  std::string session_id;
  bool is_error = false;
  std::optional<UsageInfo> usage;
  friend bool operator==(const StdoutMessage&, const StdoutMessage&) = default;
};

void WriteJSON(base::json::Writer& w, const StdoutMessage& m);

class Runner {
 public:
  // `stream_fd`: where stream-json lines go (the standard output in force
  // before the guard), -1 for the other formats. `stderr_fd` takes the
  // runtime-error and max-turns notes.
  Runner(std::string output_format, bool verbose, int max_turns, std::string session_id,
         int stream_fd, int stderr_fd = 2);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The agent's event callback.
  void OnEvent(const event::Event& e);

  // A new turn with `input` when there are no prior messages or the input is
  // not empty; otherwise the paused turn is resumed. Returns the run's error
  // (none after a max-turns stop). The input becomes the first message as it
  // is, not copied: a piped prompt may be tens of megabytes.
  base::Status RunAgent(const base::Context& ctx, agent::Agent& agent, std::string input,
                        bool has_prior_messages);
  // Keeps the outcome of a run: a max-turns error counts as a stop without
  // error. Returns what RunAgent returns.
  base::Status RecordOutcome(base::Status outcome);

  // Writes the final output to `fd`.
  base::Status OutputFinalResult(int fd);
  // The first failed stream write, if any.
  std::optional<base::Error> FinalStreamWriteErr() const;

 private:
  struct Snapshot {
    std::optional<std::vector<StdoutMessage>> messages;  // nullopt: none collected
    std::string text;
    std::optional<base::Error> error;
    bool max_turns_reached = false;
  };

  std::optional<StdoutMessage> EventToMessage(const event::Event& e);  // mu_ held
  base::Status WriteStreamJSON(const StdoutMessage& m);
  void RecordStreamWriteErr(base::Error err);
  Snapshot SnapshotForFinalOutput() const;
  StdoutMessage BuildResultMessage(const Snapshot& s) const;
  bool NeedsFullArray() const { return output_format_ == kFormatJSON && verbose_; }

  // Set once at construction.
  const std::string output_format_;
  const bool verbose_;
  const int max_turns_;
  const std::string session_id_;
  const int stream_fd_;
  const int stderr_fd_;

  // mu_ guards messages_, last_error_, max_turns_reached_, accumulated_text_,
  // stream_write_err_ and the mapping of events.
  mutable std::mutex mu_;
  std::optional<std::vector<StdoutMessage>> messages_;
  std::optional<base::Error> last_error_;
  bool max_turns_reached_ = false;
  std::string accumulated_text_;
  std::optional<base::Error> stream_write_err_;

  std::mutex stream_mu_;  // serialises writes to stream_fd_
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
base::Status WriteAll(int fd, std::string_view bytes);

}  // namespace zedod::cli::headless
