/*
 * Asks the model what is worth remembering from the messages past a cursor and appends its answer
 * to a daily log. Run takes every decision under mu_: whether an extraction is due, whether the
 * agent already wrote memory itself, and which cursor and generation to start from. Extract then
 * works on those copies without the lock. The cursor moves on only when the answer was saved or
 * there was nothing to save, so after a failure the same messages are offered again. Drain waits
 * on the Done object belonging to the extraction it found running.
 */
#include "memory/extractor.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <span>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "otelutil/trace.h"
#include "prompt/prompt.h"
#include "provider/aggregate.h"

namespace zedod::memory {
namespace {

constexpr std::string_view kMemoryTracer = "memory";
// Compared with the whole trimmed answer; an answer that merely contains it is saved like any
// other.
constexpr std::string_view kEmptyAnswer = "(empty)";
constexpr std::string_view kExtractionDoneMetric = "zedod.memory.extraction.done";

// The model's name after its vendor prefix.
std::string_view ShortModelName(std::string_view model) {
  // Searches from the end, so "a/b/c" gives "c". A name without a slash is returned whole.
  std::size_t slash = model.rfind('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

// Whether `text` holds `line` as a whole line.
bool HasLine(std::string_view text, std::string_view line) {
  // A hit in mid-line does not end the search, which goes on one character later. "## Session 1"
  // is thus not found in "## Session 12", where the next character is "2". A "\r" also ends a
  // line, for logs with CRLF endings.
  for (std::size_t pos = text.find(line); pos != std::string_view::npos;
       pos = text.find(line, pos + 1)) {
    bool starts = pos == 0 || text[pos - 1] == '\n';
    std::size_t end = pos + line.size();
    bool ends = end == text.size() || text[end] == '\n' || text[end] == '\r';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::string DailyLogPath(std::string_view project_dir, std::string_view date) {
  return fmt::format("{}/logs/{}.md", project_dir, date);
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so extractors on several threads do not share a
  // buffer. Years count from 1900 and months from 0, hence the additions below.
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Looks at the calls the assistant asked for, not at their results. A call whose input does not
// parse, or has no string `file_path`, is passed over.
bool HasMemoryWrites(std::span<const message::Message> messages, std::string_view project_dir,
                     std::string_view global_dir) {
  for (const auto& m : messages) {
    if (m.role != message::kRoleAssistant) continue;
    for (const auto& b : m.content) {
      const auto* call = std::get_if<message::ToolUseBlock>(&b);
      if (call == nullptr || (call->name != "Write" && call->name != "Edit")) continue;
      auto input = base::json::Parse(call->input.text);
      if (!input || !input->is_object()) continue;
      const auto* f = base::json::Field(*input, "file_path");
      if (f == nullptr || !f->is_string()) continue;
      const std::string& path = f->get_ref<const std::string&>();
      if ((!project_dir.empty() && path.starts_with(project_dir)) ||
          (!global_dir.empty() && path.starts_with(global_dir))) {
        return true;
      }
    }
  }
  return false;
}

std::string FirstTextFromResponse(const std::vector<message::ContentBlock>& content) {
  for (const auto& b : content) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) {
      // The first text block decides even when it is blank; later blocks are not consulted.
      return std::string(base::TrimSpace(t->text));
    }
  }
  return {};
}

Extractor::Extractor(std::shared_ptr<env::FileSystem> fs, std::string project_dir,
                     std::string global_dir, const base::Clock* clock)
    : fs_(std::move(fs)),
      project_dir_(std::move(project_dir)),
      global_dir_(std::move(global_dir)),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      on_metric_(provider::SinkOrNop(nullptr)) {}

void Extractor::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::lock_guard lock(mu_);
  on_metric_ = provider::SinkOrNop(std::move(sink));
}

// Hands out a copy of the pointer, so the sink is called outside mu_ and stays alive if
// SetMetricSink replaces it meanwhile.
std::shared_ptr<provider::MetricSink> Extractor::Sink() const {
  std::lock_guard lock(mu_);
  return on_metric_;
}

void Extractor::ResetCursor() {
  std::lock_guard lock(mu_);
  last_msg_index_ = 0;
  call_count_ = 0;
  ++cursor_generation_;
}

ExtractorSnapshot Extractor::Snapshot() const {
  std::lock_guard lock(mu_);
  return ExtractorSnapshot{last_msg_index_, call_count_, extracted_};
}

void Extractor::RestoreFromSnapshot(const ExtractorSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  last_msg_index_ = snapshot.last_msg_index;
  call_count_ = snapshot.call_count;
  extracted_ = snapshot.extracted;
}

base::Status Extractor::Drain(const base::Context& ctx) {
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(mu_);
    if (!running_) return base::Ok();
    // Copied under mu_ and waited on without it, because the ending Run needs mu_ to clear
    // running_. An extraction that starts later has its own Done and does not prolong this wait.
    done = done_;
  }
  base::CancelRegistration wake = ctx.OnCancel([done] {
    // Taking the mutex before notifying keeps a cancellation from falling between the waiter's
    // check of the condition and its sleep, where the wake-up would be lost.
    std::lock_guard lock(done->mu);
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->closed || ctx.Done(); });
  // An extraction that has ended counts as success even if `ctx` ended too.
  if (done->closed) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

void Extractor::Run(const base::Context& ctx, const ExtractParams& params) {
  const auto n = static_cast<int64_t>(params.messages.size());
  int64_t cursor = 0;
  uint64_t generation = 0;
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    // The first unforced Run goes ahead at once; after it, every second one does: the count
    // reaches 1 and returns, then 2 and passes. A forced Run skips this test and restarts the
    // count, but leaves extracted_ as it is.
    if (!params.forced) {
      if (extracted_) {
        ++call_count_;
        if (call_count_ < 2) return;
      }
      extracted_ = true;
    }
    call_count_ = 0;
    // A restored cursor is outside data: never index before the start.
    const int64_t from = std::max<int64_t>(last_msg_index_, 0);
    // Without new messages the scan is skipped, since a subspan starting past the end is
    // undefined.
    if (n > from) {
      std::span<const message::Message> recent(params.messages.vec());
      if (HasMemoryWrites(recent.subspan(static_cast<std::size_t>(from)), project_dir_,
                          global_dir_)) {
        // The agent already saved something from these messages itself, so they count as covered.
        // This holds for forced runs too.
        last_msg_index_ = n;
        return;
      }
    }
    // Set under the same lock as the check above, so two threads cannot both start an extraction.
    running_ = true;
    done_ = done = std::make_shared<Done>();
    cursor = from;
    generation = cursor_generation_;
  }
  struct EndOnExit {
    Extractor* self;
    std::shared_ptr<Done> done;
    // Runs on every way out of Extract, exceptions included. running_ is cleared before `closed`
    // is set, so a caller released by Drain does not find this extraction still marked as running.
    // The two mutexes are never held together.
    ~EndOnExit() {
      {
        std::lock_guard lock(self->mu_);
        self->running_ = false;
      }
      std::lock_guard lock(done->mu);
      done->closed = true;
      done->cv.notify_all();
    }
  } end_on_exit{this, done};
  Extract(ctx, params, cursor, generation);
}

void Extractor::AdvanceCursor(int64_t n, uint64_t generation) {
  std::lock_guard lock(mu_);
  // If an extraction over 10 messages starts in generation 0 and a reset makes it 1, the late call
  // with 0 changes nothing and the cursor stays at 0.
  if (generation == cursor_generation_) last_msg_index_ = n;
}

// A false `wrote_output` covers both an answer with nothing to save and a log that could not be
// read or written.
void Extractor::CountDone(bool wrote_output, bool forced) {
  Sink()->Counter(
      kExtractionDoneMetric, 1,
      {{"wrote_output", wrote_output ? "true" : "false"}, {"forced", forced ? "true" : "false"}});
}

void Extractor::Extract(const base::Context& ctx, const ExtractParams& params, int64_t cursor,
                        uint64_t generation) {
  const auto n = static_cast<int64_t>(params.messages.size());
  if (n - cursor < 1 || !params.llm) return;
  // The whole conversation is sent, but the prompt is given the number of new messages: with 12
  // messages and a cursor of 8, that is 4.
  std::string prompt_text = prompt::RenderMemoryExtract(static_cast<int>(n - cursor));

  namespace trace = platform::trace;
  auto [span_ctx, span] = otelutil::StartClientSpan(
      ctx, kMemoryTracer, fmt::format("memory_extraction/{}", ShortModelName(params.model)),
      {trace::String("gen_ai.operation.name", "chat"),
       trace::String("gen_ai.request.model", params.model),
       trace::String("zedod.component", "memory"), trace::String("zedod.feature", "extraction"),
       trace::Bool("zedod.internal", true)});
  struct EndSpan {
    std::shared_ptr<trace::Span>& s;
    ~EndSpan() { s->End(); }
  } end_span{span};

  provider::ChatParams call = provider::MemoryExtractionParams();
  call.model = params.model;
  call.system = params.system;
  call.messages = params.messages;
  call.messages.Mutable().push_back(
      message::Message{.role = std::string(message::kRoleUser),
                       .content = {message::TextBlock{std::move(prompt_text)}}});
  call.tools = params.tools;
  call.max_tokens = params.max_tokens;
  call.thinking_effort = params.thinking_effort;
  auto reply = provider::ChatAggregated(span_ctx, *params.llm, call);
  if (!reply) return;  // the cursor stays: a later extraction covers these messages

  std::string answer = FirstTextFromResponse(reply->content);
  if (answer.empty() || answer == kEmptyAnswer) {
    AdvanceCursor(n, generation);
    CountDone(false, params.forced);
    return;
  }
  // Dated after the reply, so an extraction that runs past midnight goes into the new day's log.
  const std::string path = DailyLogPath(project_dir_, LocalDate(clock_->Now()));
  const std::string header = "## Session " + params.session_id;
  auto existing = env::ReadDataFile(*fs_, path);
  if (!existing) {
    // A log that cannot be read (a FIFO, a folder, too large) is not
    // appended to either: opening a FIFO to write waits for a reader.
    base::log::Warn("memory extraction: read daily log failed",
                    {{"path", path}, {"err", existing.error()}});
    CountDone(false, params.forced);
    return;
  }
  // `existing` has two levels: the read may fail, handled above, or succeed without content, which
  // takes the branch that writes the header. If this session's header is already in the log, only
  // the answer and a newline are added.
  std::string entry = existing && *existing && HasLine(**existing, header)
                          ? answer + "\n"
                          : fmt::format("\n{}\n{}\n", header, answer);
  if (auto st = fs_->AppendFile(path, entry); !st) {
    base::log::Warn("memory extraction: append to daily log failed",
                    {{"path", path}, {"err", st.error()}});
    CountDone(false, params.forced);
    return;
  }
  // Only after the append has succeeded; moving the cursor earlier would lose these messages if
  // the write failed.
  AdvanceCursor(n, generation);
  CountDone(true, params.forced);
}

}  // namespace zedod::memory
