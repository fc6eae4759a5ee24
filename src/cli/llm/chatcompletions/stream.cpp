// The stream task of the chat-completions client: the body read line by line
// (each line waited for at most the idle limit), each "data:" line decoded
// as a chunk and its reasoning, text and tool-call fragments sent as provider
// stream events at once. Runs on the call's stream thread only.
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/llm/chatcompletions/client.h"
#include "cli/llm/chatcompletions/trace_preview.h"
#include "cli/llm/chatcompletions/wire.h"
#include "cli/llm/middleware/trace_capture.h"
#include "cli/llm/stream_outlet.h"
#include "message/utils.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

namespace http = platform::http;

// Lines of a body: "\n" ends a line and one "\r" before it is dropped; a last
// line without a line end counts. A line is held in a buffer that starts at
// 64 KiB and grows up to kMaxLineBytes; a longer line fails the reader.
class LineReader {
 public:
  explicit LineReader(http::Body& body) : body_(body), buf_(64 << 10) {}

  // True with the next line (valid until the next call), false at the clean
  // end of the body, or the body's failure.
  base::Result<bool> Next(std::string_view& line) {
    for (;;) {
      if (start_ < end_) {
        const char* base = buf_.data();
        if (const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
          std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
          line = std::string_view(base + start_, pos - start_);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          start_ = scanned_ = pos + 1;
          return true;
        }
        scanned_ = end_;
      }
      if (ended_) {
        if (start_ == end_) return false;
        line = std::string_view(buf_.data() + start_, end_ - start_);
        if (line.back() == '\r') line.remove_suffix(1);
        start_ = scanned_ = end_;
        return true;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() >= kMaxLineBytes)
          return base::Fail(base::Errorf("line longer than {} bytes", kMaxLineBytes));
        buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
      }
      auto n = body_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        ended_ = true;
      } else {
        end_ += *n;
      }
    }
  }

 private:
  http::Body& body_;
  std::vector<char> buf_;
  std::size_t start_ = 0;    // the current line's first byte
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;
  bool ended_ = false;
};

// White space trimmed as base::TrimSpace does, with the common all-ASCII
// edges handled here: the Unicode-aware trim costs a quarter of a stream's
// time otherwise.
std::string_view TrimData(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) return s;
  if (static_cast<unsigned char>(s.front()) >= 0x80 ||
      static_cast<unsigned char>(s.back()) >= 0x80) {
    return base::TrimSpace(s);
  }
  return s;
}

struct ToolCallState {
  std::string id;
  std::string name;
  bool started = false;
  std::string args;
};

class ChatStreamTask {
 public:
  ChatStreamTask(const base::Context& ctx, const provider::EventStream& out,
                 LLMMetricRecorder& recorder)
      : ctx_(ctx), recorder_(recorder), outlet_(ctx, out, recorder) {}

  void Run(http::Body& body, std::chrono::nanoseconds idle_limit) {
    LineReader reader(body);
    bool done = false;
    for (;;) {
      body.SetReadDeadline(
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_limit));
      std::string_view line;
      auto got = reader.Next(line);
      if (!got) {
        if (ctx_.Done()) return Cancelled();
        if (base::Is(got.error(), http::kErrReadDeadline)) {
          return Fail(platform::http::StreamIdleTimeoutError(idle_limit));
        }
        return Fail(base::Wrap(got.error(), "read sse"));
      }
      if (!*got) break;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == ':' || !line.starts_with("data:")) continue;
      line.remove_prefix(5);
      std::string_view data = TrimData(line);
      if (data == "[DONE]") {
        done = true;
        break;
      }
      auto chunk = DecodeChunk(data);
      if (!chunk) return Fail(base::Wrap(chunk.error(), "decode sse chunk"));
      if (!Handle(*chunk)) return;
    }
    Finish(done);
  }

 private:
  bool Emit(provider::StreamEvent event) { return outlet_.Emit(std::move(event)); }
  void Cancelled() { outlet_.Cancelled(); }
  void Fail(base::Error err) { outlet_.Fail(std::move(err)); }

  // False when the stream ends here.
  bool Handle(StreamChunk& chunk) {
    if (chunk.usage) usage_ = chunk.usage;
    if (id_.empty()) id_ = chunk.id;
    for (ChoiceDelta& choice : chunk.choices) {
      if (!choice.reasoning_content.empty()) {
        recorder_.FirstToken();
        reasoning_ += choice.reasoning_content;
        if (!Emit(provider::ThinkingDeltaEvent{std::move(choice.reasoning_content)})) return false;
      }
      if (!choice.content.empty()) {
        recorder_.FirstToken();
        text_ += choice.content;
        if (!Emit(provider::TextDeltaEvent{std::move(choice.content)})) return false;
      }
      for (ToolCallDelta& delta : choice.tool_calls) {
        ToolCallState& state = tools_[delta.index];
        if (!delta.id.empty()) state.id = message::NormalizeToolUseID(delta.id);
        if (!delta.name.empty()) state.name = delta.name;
        if (!state.started && !state.id.empty() && !state.name.empty()) {
          state.started = true;
          if (!Emit(provider::ToolUseStartEvent{.id = state.id, .name = state.name})) return false;
          // Arguments that came before the id or the name follow the start,
          // so the call's input stays whole.
          if (!state.args.empty() && !Emit(provider::ToolInputDeltaEvent{state.args})) {
            return false;
          }
        }
        if (delta.arguments.empty()) continue;
        recorder_.FirstToken();
        state.args += delta.arguments;
        if (state.started && !Emit(provider::ToolInputDeltaEvent{std::move(delta.arguments)})) {
          return false;
        }
      }
      if (!choice.finish_reason.empty()) stop_reason_ = MapFinishReason(choice.finish_reason);
    }
    return true;
  }

  void Finish(bool done) {
    if (!done && stop_reason_.empty()) {
      return Fail(base::Error("stream truncated: connection closed without [DONE] event"));
    }
    std::string stop = stop_reason_.empty() ? std::string(provider::kStopEndTurn) : stop_reason_;
    if (middleware::CaptureActive(ctx_)) CaptureResponse(stop);
    message::TokenUsage usage = MapUsage(usage_);
    recorder_.Success(stop, usage.input_tokens, usage.output_tokens, usage.cache_read_input_tokens,
                      usage.cache_creation_input_tokens);
    Emit(provider::MessageCompleteEvent{.stop_reason = std::move(stop), .usage = usage});
  }

  // The reply as one response record, for the trace.
  void CaptureResponse(const std::string& stop) {
    ChatMessage message{.role = "assistant", .content = text_, .reasoning_content = reasoning_};
    for (const auto& [index, state] : tools_) {
      message.tool_calls.push_back({.id = state.id, .name = state.name, .arguments = state.args});
    }
    base::json::Writer w;
    w.BeginObject();
    w.Key("id").String(id_);
    w.Key("choices").BeginArray().BeginObject();
    w.Key("index").Int(0);
    w.Key("message");
    WriteJSON(w, message);
    w.Key("finish_reason").String(stop);
    w.EndObject().EndArray();
    if (usage_) {
      w.Key("usage").BeginObject();
      w.Key("prompt_tokens").Int(usage_->prompt_tokens);
      w.Key("completion_tokens").Int(usage_->completion_tokens);
      if (usage_->has_details) {
        w.Key("prompt_tokens_details").BeginObject();
        w.Key("cached_tokens").Int(usage_->cached_tokens);
        w.Key("cache_creation_input_tokens").Int(usage_->cache_creation_input_tokens);
        w.EndObject();
      }
      w.IntIfNotZero("prompt_cache_hit_tokens", usage_->prompt_cache_hit_tokens);
      w.EndObject();
    }
    w.EndObject();
    if (auto text = std::move(w).Finish()) CaptureChatCompletionsResponse(ctx_, *text);
  }

  const base::Context& ctx_;
  LLMMetricRecorder& recorder_;
  StreamOutlet outlet_;

  std::string text_;
  std::string reasoning_;
  std::string id_;  // the first non-empty chunk id
  std::optional<Usage> usage_;
  std::string stop_reason_;
  std::map<int64_t, ToolCallState> tools_;  // by tool-call index
};

}  // namespace

void RunStream(const base::Context& ctx, std::unique_ptr<http::Body> body,
               const provider::EventStream& out, LLMMetricRecorder& recorder,
               std::chrono::nanoseconds idle_limit) {
  {
    ChatStreamTask task(ctx, out, recorder);
    task.Run(*body, idle_limit);
  }
  body->Close();
  out->Close();
}

}  // namespace zedod::cli::llm::chatcompletions
