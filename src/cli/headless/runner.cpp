/*
 * Turns agent events into flat output records and, once the agent has stopped, into the final
 * output. Each event is mapped under mu_, which also grows the answer text; a resulting record is
 * then collected for verbose JSON, written at once to the stream descriptor, or dropped. RunAgent
 * blocks until the agent returns and stores the outcome, which OutputFinalResult reads through a
 * snapshot together with the text, so it has to be called after RunAgent. A failed stream write
 * does not stop the agent: the first such error is kept for the caller to fetch at the end.
 */
#include "cli/headless/runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <variant>

#include "agent/agent.h"
#include "message/message.h"
#include "platform/termui/text.h"

namespace zedod::cli::headless {

// Readers must treat a missing key as the empty value: no is_error means false, and a run that
// succeeds without text yields a record with no result key.
void WriteJSON(base::json::Writer& w, const StdoutMessage& m) {
  w.BeginObject();
  w.Key("type").String(m.type);
  w.StringIfNotEmpty("subtype", m.subtype);
  w.StringIfNotEmpty("message_id", m.message_id);
  w.StringIfNotEmpty("role", m.role);
  w.StringIfNotEmpty("content", m.content);
  w.StringIfNotEmpty("tool_call_id", m.tool_call_id);
  w.StringIfNotEmpty("tool_call_name", m.tool_call_name);
  w.StringIfNotEmpty("result", m.result);
  w.StringIfNotEmpty("session_id", m.session_id);
  w.BoolIfTrue("is_error", m.is_error);
  if (m.usage) {
    w.Key("usage").BeginObject();
    // These two are written even at 0: 120 tokens in, 0 out and no cache use gives input_tokens
    // 120, output_tokens 0 and no cache keys.
    w.Key("input_tokens").Int(m.usage->input_tokens);
    w.Key("output_tokens").Int(m.usage->output_tokens);
    w.IntIfNotZero("cache_read_input_tokens", m.usage->cache_read_input_tokens);
    w.IntIfNotZero("cache_creation_input_tokens", m.usage->cache_creation_input_tokens);
    w.EndObject();
  }
  w.EndObject();
}

// On failure the bytes already accepted stay written, so the caller may leave a partial line
// behind. Empty input succeeds without a system call.
base::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error(std::strerror(errno)));
    }
    // A short write moves the view on: if 4 of 10 bytes were taken, the next pass offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Neither descriptor is closed here. Run owns the duplicate behind stream_fd and closes it when it
// returns, so it must outlive the last event.
Runner::Runner(std::string output_format, bool verbose, int max_turns, std::string session_id,
               int stream_fd, int stderr_fd)
    : output_format_(std::move(output_format)),
      verbose_(verbose),
      max_turns_(max_turns),
      session_id_(std::move(session_id)),
      stream_fd_(stream_fd),
      stderr_fd_(stderr_fd) {}

// Mapping runs in every format, even when the record is then dropped, because it also gathers the
// answer text and reports runtime errors.
void Runner::OnEvent(const event::Event& e) {
  std::optional<StdoutMessage> record;
  {
    std::lock_guard lock(mu_);
    record = EventToMessage(e);
    if (!record) return;
    if (NeedsFullArray()) {
      if (!messages_) messages_.emplace();
      messages_->push_back(*record);
    }
  }
  // mu_ must be free by now: a slow reader of the stream would otherwise block every mapping, and
  // RecordStreamWriteErr locks mu_ again, which would deadlock.
  if (stream_fd_ >= 0) {
    if (auto st = WriteStreamJSON(*record); !st) RecordStreamWriteErr(st.error());
  }
}

// The branch is picked at compile time from the event's type. An event that returns nullopt is
// neither collected nor streamed.
std::optional<StdoutMessage> Runner::EventToMessage(const event::Event& e) {
  return std::visit(
      [&](const auto& ev) -> std::optional<StdoutMessage> {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::TextMessageStartEvent>) {
          return StdoutMessage{.type = "assistant", .message_id = ev.message_id, .role = ev.role};
        } else if constexpr (std::is_same_v<T, event::TextMessageContentEvent>) {
          // Deltas that carry an agent_id still become records but stay out of the final answer,
          // which is built from the unlabelled ones alone.
          if (ev.base.agent_id.empty()) accumulated_text_ += ev.delta;
          return StdoutMessage{.type = "assistant",
                               .subtype = "content",
                               .message_id = ev.message_id,
                               .content = ev.delta};
        } else if constexpr (std::is_same_v<T, event::TextMessageEndEvent>) {
          return StdoutMessage{.type = "assistant", .subtype = "end", .message_id = ev.message_id};
        } else if constexpr (std::is_same_v<T, event::ReasoningMessageContentEvent>) {
          if (!verbose_) return std::nullopt;
          return StdoutMessage{.type = "assistant", .subtype = "thinking", .content = ev.delta};
        } else if constexpr (std::is_same_v<T, event::ToolCallStartEvent>) {
          return StdoutMessage{.type = "assistant",
                               .subtype = "tool_use",
                               .tool_call_id = ev.tool_call_id,
                               .tool_call_name = ev.tool_call_name};
        } else if constexpr (std::is_same_v<T, event::ToolCallArgsEvent>) {
          // Argument pieces carry the call's id but not its name; a reader joins them to the
          // earlier tool_use record by that id.
          return StdoutMessage{.type = "assistant",
                               .subtype = "tool_use_args",
                               .content = ev.delta,
                               .tool_call_id = ev.tool_call_id};
        } else if constexpr (std::is_same_v<T, event::ToolCallEndEvent>) {
          return StdoutMessage{
              .type = "assistant", .subtype = "tool_use_end", .tool_call_id = ev.tool_call_id};
        } else if constexpr (std::is_same_v<T, event::ToolCallResultEvent>) {
          return StdoutMessage{.type = "system",
                               .subtype = "tool_result",
                               .content = ev.content,
                               .tool_call_id = ev.tool_call_id,
                               .is_error = ev.is_error};
        } else if constexpr (std::is_same_v<T, event::UsageUpdateEvent>) {
          // UsageInfo is filled by position, so this order must match its field order; all four
          // are int64_t and a swap would still compile.
          return StdoutMessage{
              .type = "system",
              .subtype = "usage",
              .usage = UsageInfo{ev.input_tokens, ev.output_tokens, ev.cache_read_input_tokens,
                                 ev.cache_creation_input_tokens}};
        } else if constexpr (std::is_same_v<T, event::SuggestionEvent>) {
          return StdoutMessage{.type = "system", .subtype = "suggestion", .content = ev.suggestion};
        } else if constexpr (std::is_same_v<T, event::ContextCompactEvent>) {
          // A stream reader sees where the conversation was shortened.
          return StdoutMessage{
              .type = "system",
              .subtype = "compact",
              .content = fmt::format("{} ({}): {} -> {} tokens, {} -> {} messages", ev.method,
                                     ev.trigger, ev.original_tokens, ev.compacted_tokens,
                                     ev.original_count, ev.compacted_count)};
        } else if constexpr (std::is_same_v<T, event::RunErrorEvent>) {
          (void)WriteAll(stderr_fd_, "Runtime error: " + ev.message + "\n");
          // This record does not set last_error_. Whether the final result is an error depends on
          // the status the agent returns to RunAgent.
          return StdoutMessage{.type = "system", .subtype = "error", .content = ev.message};
        } else {
          // A newly added event type lands here and is dropped without a compile error until it
          // gets its own branch.
          return std::nullopt;
        }
      },
      e);
}

// The record is encoded before stream_mu_ is taken, so the lock covers just the write. It spans
// the whole of WriteAll, since a short write would otherwise let another thread's line land in the
// middle of this one.
base::Status Runner::WriteStreamJSON(const StdoutMessage& m) {
  if (stream_fd_ < 0) return base::Ok();
  auto line = base::json::WriteRecord(m);
  if (!line) return base::Fail(base::Wrap(line.error(), "marshal stream-json"));
  line->push_back('\n');
  std::lock_guard lock(stream_mu_);
  if (auto st = WriteAll(stream_fd_, *line); !st) {
    return base::Fail(base::Wrap(st.error(), "write stream-json"));
  }
  return base::Ok();
}

void Runner::RecordStreamWriteErr(base::Error err) {
  std::lock_guard lock(mu_);
  // Later failures are often consequences of the first, so the first is the one kept.
  if (!stream_write_err_) stream_write_err_ = std::move(err);
}

std::optional<base::Error> Runner::FinalStreamWriteErr() const {
  std::lock_guard lock(mu_);
  return stream_write_err_;
}

base::Status Runner::RunAgent(const base::Context& ctx, agent::Agent& agent, std::string input,
                              bool has_prior_messages) {
  base::Status outcome;
  // An empty prompt still starts a turn when there is no history, since there would be nothing to
  // resume.
  if (!has_prior_messages || !input.empty()) {
    std::vector<message::ContentBlock> prompt;
    prompt.emplace_back(message::TextBlock{.text = std::move(input)});
    outcome = agent.Run(ctx, std::move(prompt));
  } else {
    outcome = agent.Resume(ctx);
  }
  // A refused tool call that stopped the turn is not a finished task.
  if (outcome && agent.LastTurnEnd() == "permission_denied") {
    std::string text = agent.LastTurnEndText();
    outcome = base::Fail(base::Error(text.empty() ? "permission denied" : text));
  }
  return RecordOutcome(std::move(outcome));
}

base::Status Runner::RecordOutcome(base::Status outcome) {
  std::lock_guard lock(mu_);
  // This conversion comes before last_error_ is set, so a max-turns stop leaves no error, and the
  // caller sees success while the flag still marks the final result.
  if (!outcome && base::Is(outcome.error(), agent::kErrMaxTurnsReached)) {
    max_turns_reached_ = true;
    outcome = base::Ok();
  }
  if (outcome) {
    last_error_.reset();
  } else {
    last_error_ = outcome.error();
  }
  return outcome;
}

Runner::Snapshot Runner::SnapshotForFinalOutput() const {
  std::lock_guard lock(mu_);
  // Copies are taken so that encoding and writing the output happen without mu_ held.
  return Snapshot{messages_, accumulated_text_, last_error_, max_turns_reached_};
}

StdoutMessage Runner::BuildResultMessage(const Snapshot& s) const {
  StdoutMessage m{.type = "result", .session_id = session_id_};
  // An error wins over the max-turns flag, and its message takes the place of any text gathered so
  // far.
  if (s.error) {
    m.is_error = true;
    m.subtype = "error_during_execution";
    m.result = s.error->What();
  } else if (s.max_turns_reached) {
    m.subtype = "max_turns_reached";
    m.result = s.text;
  } else {
    m.subtype = "success";
    m.result = s.text;
  }
  return m;
}

base::Status Runner::OutputFinalResult(int fd) {
  Snapshot s = SnapshotForFinalOutput();
  StdoutMessage result = BuildResultMessage(s);
  if (output_format_ == kFormatText) {
    // Nothing goes to the output in text format after an error; Run returns the failed outcome to
    // its own caller instead.
    if (result.subtype == "error_during_execution") return base::Ok();
    // The model's text reaches a terminal as text: its control bytes show in
    // caret form, so no escape sequence in it sets the clipboard, the title
    // or clears the screen. Into a pipe or file it goes unchanged.
    std::string text =
        ::isatty(fd) == 1 ? platform::termui::Sanitize(result.result) : std::move(result.result);
    if (auto st = WriteAll(fd, text + "\n"); !st) {
      return base::Fail(base::Wrap(st.error(), "write text result"));
    }
    // The move above emptied at most result.result, so subtype can still be read.
    if (result.subtype == "max_turns_reached") {
      (void)WriteAll(stderr_fd_, fmt::format("Note: reached max turns ({})\n", max_turns_));
    }
    return base::Ok();
  }
  if (output_format_ == kFormatJSON) {
    base::Result<std::string> compact;
    std::string_view context;
    if (NeedsFullArray()) {
      context = "encode json messages";
      // The vector is created with its first record, so a run that produced none prints null
      // rather than an empty array.
      if (!s.messages) {
        compact = std::string("null");
      } else {
        base::json::Writer w;
        w.BeginArray();
        // The array holds the event records alone; the result record is printed in the branch
        // without verbose.
        for (const auto& m : *s.messages) WriteJSON(w, m);
        w.EndArray();
        compact = std::move(w).Finish();
      }
    } else {
      context = "encode json result";
      compact = base::json::WriteRecord(result);
    }
    if (!compact) return base::Fail(base::Wrap(compact.error(), context));
    if (auto st = WriteAll(fd, base::json::Indent(*compact) + "\n"); !st) {
      return base::Fail(base::Wrap(st.error(), context));
    }
    return base::Ok();
  }
  if (output_format_ == kFormatStreamJSON) {
    // This last line goes to stream_fd_, not to fd, which by now may point at the guard's
    // replacement for standard output. Its failure is returned directly rather than recorded.
    if (auto st = WriteStreamJSON(result); !st) {
      return base::Fail(base::Wrap(st.error(), "write stream-json result"));
    }
  }
  return base::Ok();
}

}  // namespace zedod::cli::headless
