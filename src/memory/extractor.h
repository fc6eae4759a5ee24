// Memory extraction: after a turn, the conversation goes once more to the
// agent's own model with a request for observations about the user, and the
// answer is appended to the project's daily log
// `<project memory folder>/logs/YYYY-MM-DD.md` (the local date), under a
// "## Session <id>" header the first time a session writes there that day.
// The memory review (memory/review) later distils these logs.
//
// Built by the agent when its host gives a project memory folder and a file
// system; the agent calls Run on background threads of its own, ResetCursor
// when a summary replaces the conversation, Snapshot/RestoreFromSnapshot for
// its run-state record and Drain at shutdown.
//
// THREAD-SAFETY: every member may be called from any thread. mu_ guards the
// cursor fields; it is never held across the model call or a file write, and
// only one extraction runs at a time (a Run meeting a running one returns).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "env/file_system.h"
#include "message/message.h"
#include "message/message_list.h"
#include "provider/metrics.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace zedod::memory {

// One extraction's input.
struct ExtractParams {
  std::shared_ptr<provider::LLM> llm;  // null: nothing is extracted
  std::string model;
  std::string session_id;
  std::vector<provider::SystemBlock> system;
  message::MessageList messages;  // the conversation, shared
  std::vector<tool::Definition> tools;
  provider::ThinkingEffort thinking_effort;
  int max_tokens = 0;
  bool forced = false;
};

// The saved cursor.
struct ExtractorSnapshot {
  int64_t last_msg_index = 0;
  int64_t call_count = 0;
  bool extracted = false;
};

// "<dir>/logs/<date>.md".
std::string DailyLogPath(std::string_view project_dir, std::string_view date);
// The local calendar date of `t`, "YYYY-MM-DD".
std::string LocalDate(std::chrono::system_clock::time_point t);

// Whether some assistant message calls Write or Edit with a `file_path`
// beginning with one of the two folders (an empty folder matches nothing).
bool HasMemoryWrites(std::span<const message::Message> messages, std::string_view project_dir,
                     std::string_view global_dir);

// The first text block's text, trimmed; "" when there is none.
std::string FirstTextFromResponse(const std::vector<message::ContentBlock>& content);

class Extractor {
 public:
  // `clock` dates the daily log; null: the system clock.
  Extractor(std::shared_ptr<env::FileSystem> fs, std::string project_dir, std::string global_dir,
            const base::Clock* clock = nullptr);
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Decides whether an extraction is due and, if so, runs it on this thread.
  void Run(const base::Context& ctx, const ExtractParams& params);
  // Sets the cursor and the cadence counter to 0 (`extracted` stays).
  void ResetCursor();
  ExtractorSnapshot Snapshot() const;
  void RestoreFromSnapshot(const ExtractorSnapshot& snapshot);
  // Waits while an extraction runs, or until `ctx` ends (its error).
  base::Status Drain(const base::Context& ctx);
  // Null: the no-op sink.
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink);

 private:
  // Closed once when the extraction it belongs to ends.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // guarded by mu
  };

  void Extract(const base::Context& ctx, const ExtractParams& params, int64_t cursor,
               uint64_t generation);
  // Moves the cursor to `n` unless a reset came after `generation`.
  void AdvanceCursor(int64_t n, uint64_t generation);
  void CountDone(bool wrote_output, bool forced);
  std::shared_ptr<provider::MetricSink> Sink() const;

  const std::shared_ptr<env::FileSystem> fs_;
  const std::string project_dir_;
  const std::string global_dir_;
  const base::Clock* const clock_;

  // mu_ guards every field below.
  mutable std::mutex mu_;
  std::shared_ptr<provider::MetricSink> on_metric_;
  bool running_ = false;
  std::shared_ptr<Done> done_;
  int64_t last_msg_index_ = 0;
  int64_t call_count_ = 0;
  bool extracted_ = false;
  // Bumped by ResetCursor, so an extraction that ends after a reset leaves
  // the new cursor alone.
  uint64_t cursor_generation_ = 0;
};

}  // namespace zedod::memory
