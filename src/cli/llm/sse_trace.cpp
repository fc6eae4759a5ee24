/*
 * Appends a readable log of one model stream to the file an environment variable names. Open turns
 * that variable into a descriptor, which the object owns until it is destroyed; StreamStart,
 * Received and Emitted then each build one complete string and pass it to WriteLine. The two free
 * functions at the end turn an event variant into its type name and its JSON, and Emitted joins
 * them. Tracing reports no errors to the stream: a failed open gives no object, and a failed write
 * loses the rest of that line.
 */
#include "cli/llm/sse_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strconv.h"
#include "base/time.h"

namespace zedod::cli::llm {
namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the event's type. An event type that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::unique_ptr<SseTraceFile> SseTraceFile::Open(const base::Clock& clock) {
  const char* path = std::getenv("ZEDOD_OPENAI_SSE_DUMP");
  if (path == nullptr || *path == '\0') return nullptr;
  // O_APPEND puts each write at the current end of the file, even with other streams writing to
  // it. The mode counts only when the file is created; an existing file keeps its own.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The constructor is private, so std::make_unique could not call it. The clock is held by
  // reference and must outlive the trace.
  return std::unique_ptr<SseTraceFile>(new SseTraceFile(fd, clock));
}

SseTraceFile::~SseTraceFile() { ::close(fd_); }

std::string SseTraceFile::Clock() const {
  auto now = clock_.Now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the dividend, so a time before the epoch gives a negative one:
  // -250 becomes 750.
  if (ms < 0) ms += 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

void SseTraceFile::WriteLine(std::string line) {
  // The newline joins the text before writing, so both go out in the same call.
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // failures to trace are ignored
    // After a short write only the remainder is sent: 10 of 25 bytes written leaves 15 for the
    // next turn.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SseTraceFile::StreamStart() {
  WriteLine("=== stream start " + base::FormatRFC3339Nano(clock_.Now(), base::Zone::kLocal) +
            " ===");
}

void SseTraceFile::Received(const platform::http::SseEvent& event) {
  // Quoting keeps a line break in the event name from splitting the line; the data is added
  // unchanged.
  WriteLine(Clock() + " SSE event=" + base::Quote(event.event) + " data=" + event.data);
}

void SseTraceFile::Emitted(const provider::StreamEvent& event) {
  WriteLine(Clock() + " EMIT " + StreamEventTypeName(event) + " " + StreamEventJSON(event));
}

std::string StreamEventTypeName(const provider::StreamEvent& event) {
  return std::visit(
      Overloaded{
          [](const provider::TextDeltaEvent&) { return "provider.TextDeltaEvent"; },
          [](const provider::ThinkingDeltaEvent&) { return "provider.ThinkingDeltaEvent"; },
          [](const provider::SignatureDeltaEvent&) { return "provider.SignatureDeltaEvent"; },
          [](const provider::ThinkingBlockBoundaryEvent&) {
            return "provider.ThinkingBlockBoundaryEvent";
          },
          [](const provider::ToolUseStartEvent&) { return "provider.ToolUseStartEvent"; },
          [](const provider::ToolInputDeltaEvent&) { return "provider.ToolInputDeltaEvent"; },
          [](const provider::MessageCompleteEvent&) { return "provider.MessageCompleteEvent"; },
          [](const provider::ErrorEvent&) { return "provider.ErrorEvent"; },
      },
      event);
}

std::string StreamEventJSON(const provider::StreamEvent& event) {
  base::json::Writer w;
  w.BeginObject();
  std::visit(
      Overloaded{
          [&](const provider::TextDeltaEvent& e) { w.Key("Text").String(e.text); },
          [&](const provider::ThinkingDeltaEvent& e) { w.Key("Thinking").String(e.thinking); },
          [&](const provider::SignatureDeltaEvent& e) { w.Key("Signature").String(e.signature); },
          [&](const provider::ThinkingBlockBoundaryEvent&) {},
          [&](const provider::ToolUseStartEvent& e) {
            w.Key("ID").String(e.id).Key("Name").String(e.name);
            w.Key("Signature").String(e.signature);
          },
          [&](const provider::ToolInputDeltaEvent& e) {
            w.Key("PartialJSON").String(e.partial_json);
          },
          [&](const provider::MessageCompleteEvent& e) {
            w.Key("StopReason").String(e.stop_reason).Key("Usage").BeginObject();
            w.Key("input_tokens").Int(e.usage.input_tokens);
            w.Key("output_tokens").Int(e.usage.output_tokens);
            // The two cache counts are left out when zero, while the input and output counts are
            // written even then.
            w.IntIfNotZero("cache_read_input_tokens", e.usage.cache_read_input_tokens);
            w.IntIfNotZero("cache_creation_input_tokens", e.usage.cache_creation_input_tokens);
            w.EndObject();
          },
          [&](const provider::ErrorEvent&) { w.Key("Err").BeginObject().EndObject(); },
      },
      event);
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

}  // namespace zedod::cli::llm
