// The stream task of the Gemini client: one response chunk per server-sent
// event, its candidates' parts turned into provider stream events in order.
// Runs on the call's stream thread only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <utility>

#include "base/crypto.h"
#include "cli/llm/gemini.h"
#include "cli/llm/gemini_request.h"
#include "message/utils.h"

namespace zedod::cli::llm {
namespace {

namespace json = base::json;

struct Usage {
  int64_t prompt = 0;
  int64_t candidates = 0;
  int64_t thoughts = 0;
  int64_t cached = 0;
  int64_t total = 0;
};

struct Candidate {
  std::vector<GeminiPart> parts;
  std::string finish_reason;
  int64_t index = 0;
};

struct Chunk {
  std::vector<Candidate> candidates;
  std::optional<Usage> usage;
  std::string block_reason;
};

// The text of member `key` of the object `text` as written (Go's matching:
// exact or ignoring case, the last one wins).
std::optional<std::string_view> MemberSpan(std::optional<std::string_view> text,
                                           std::string_view key) {
  if (!text) return std::nullopt;
  auto members = json::ObjectMembers(*text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& [k, v] : *members) {
    if (k == key || json::EqualFoldKey(k, key)) found = v;
  }
  return found;
}

std::optional<std::string_view> ElementSpan(std::optional<std::string_view> text, std::size_t i) {
  if (!text) return std::nullopt;
  auto elements = json::ArrayElements(*text);
  if (!elements || i >= elements->size()) return std::nullopt;
  return (*elements)[i];
}

// Reads an array member with `read` for each element (null elements stay
// default).
template <class T, class F>
base::Status ReadList(const json::Json& v, const std::string& path, std::vector<T>& out, F read) {
  if (!v.is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type array",
                                   v.type_name(), path));
  }
  out.assign(v.size(), T{});
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    if (auto st = read(v[i], path, out[i], i); !st) return st;
  }
  return {};
}

// The raw JSON of a value read through the generic tree; used when the
// exact span cannot be found.
std::string RawOf(const json::Json& v) {
  auto text = json::Write(v);
  return text ? *text : std::string();
}

// Where a part sits in its chunk, to find its function-call arguments as
// written.
struct PartSpot {
  std::string_view chunk;
  std::size_t candidate = 0;
  std::size_t part = 0;

  std::optional<std::string_view> Args() const {
    auto cand = ElementSpan(MemberSpan(chunk, "candidates"), candidate);
    auto parts = MemberSpan(MemberSpan(cand, "content"), "parts");
    return MemberSpan(MemberSpan(ElementSpan(parts, part), "functionCall"), "args");
  }
};

base::Status ReadPart(const json::Json& v, const std::string& path, GeminiPart& part,
                      const PartSpot& spot) {
  return json::RecordReader(v, path)
      .Str("text", part.text)
      .Bool("thought", part.thought)
      .Str("thoughtSignature", part.thought_signature)
      .Member("inlineData",
              [&](const json::Json& d, const std::string& p) {
                GeminiInlineData data;
                auto st = json::RecordReader(d, p)
                              .Str("mimeType", data.mime_type)
                              .Str("data", data.data)
                              .Done();
                part.inline_data = std::move(data);
                return st;
              })
      .Member("functionCall",
              [&](const json::Json& c, const std::string& p) {
                GeminiFunctionCall call;
                auto st = json::RecordReader(c, p).Str("name", call.name).Done();
                const json::Json* args = json::Field(c, "args");
                if (args != nullptr && !args->is_null()) {
                  auto exact = spot.Args();
                  call.args = exact ? std::string(*exact) : RawOf(*args);
                }
                part.function_call = std::move(call);
                return st;
              })
      .Member("functionResponse",
              [&](const json::Json& r, const std::string& p) {
                GeminiFunctionResponse resp;
                auto st = json::RecordReader(r, p).Str("name", resp.name).Done();
                if (const json::Json* body = json::Field(r, "response"))
                  resp.response = RawOf(*body);
                part.function_response = std::move(resp);
                return st;
              })
      .Done();
}

base::Result<Chunk> ParseChunk(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc) return base::Fail(doc.error());
  Chunk chunk;
  if (doc->is_null()) return chunk;
  auto read_parts = [&](const json::Json& parts, const std::string& path, Candidate& cand,
                        std::size_t ci) {
    return ReadList(
        parts, path, cand.parts,
        [&](const json::Json& part, const std::string& pp, GeminiPart& out, std::size_t pi) {
          return ReadPart(part, pp, out, {data, ci, pi});
        });
  };
  auto read_candidate = [&](const json::Json& c, const std::string& path, Candidate& cand,
                            std::size_t ci) {
    return json::RecordReader(c, path)
        .Member("content",
                [&](const json::Json& content, const std::string& cp) {
                  std::string role;
                  return json::RecordReader(content, cp)
                      .Str("role", role)
                      .Member("parts",
                              [&](const json::Json& parts, const std::string& pp) {
                                return read_parts(parts, pp, cand, ci);
                              })
                      .Done();
                })
        .Str("finishReason", cand.finish_reason)
        .Int("index", cand.index)
        .Done();
  };
  auto st =
      json::RecordReader(*doc)
          .Member("candidates",
                  [&](const json::Json& v, const std::string& path) {
                    return ReadList(v, path, chunk.candidates, read_candidate);
                  })
          .Member("usageMetadata",
                  [&](const json::Json& v, const std::string& path) {
                    Usage u;
                    auto st = json::RecordReader(v, path)
                                  .Int("promptTokenCount", u.prompt)
                                  .Int("candidatesTokenCount", u.candidates)
                                  .Int("thoughtsTokenCount", u.thoughts)
                                  .Int("cachedContentTokenCount", u.cached)
                                  .Int("totalTokenCount", u.total)
                                  .Done();
                    chunk.usage = u;
                    return st;
                  })
          .Member(
              "promptFeedback",
              [&](const json::Json& v, const std::string& path) {
                return json::RecordReader(v, path).Str("blockReason", chunk.block_reason).Done();
              })
          .Done();
  if (!st) return base::Fail(st.error());
  return chunk;
}

// A tag that makes this stream's tool-call ids unlike those of every other
// stream of the session.
std::string StreamTag() {
  if (auto hex = base::RandomHex(6)) return *hex;
  static std::atomic<uint64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("{:x}{:x}{:x}", static_cast<uint64_t>(now), static_cast<unsigned>(::getpid()),
                     counter.fetch_add(1));
}

class GeminiStream {
 public:
  GeminiStream(const base::Context& ctx, const provider::EventStream& out)
      : ctx_(ctx), out_(out), tag_(StreamTag()) {}

  void Run(std::unique_ptr<platform::http::Body> body, std::chrono::nanoseconds idle_limit) {
    SseStream sse(std::move(body), idle_limit);
    SseEvent ev;
    for (;;) {
      auto got = sse.Next(ev);
      if (!got) {
        if (ctx_.Done()) return;
        Emit(provider::ErrorEvent{got.error()});
        return;
      }
      if (!*got) return Ended();
      if (ev.data.empty()) continue;
      auto chunk = ParseChunk(ev.data);
      if (!chunk) {
        Emit(provider::ErrorEvent{base::Wrap(chunk.error(), "decode gemini sse")});
        return;
      }
      if (!chunk->block_reason.empty()) {
        Emit(provider::ErrorEvent{base::Errorf("gemini blocked: {}", chunk->block_reason)});
        return;
      }
      if (!Handle(*chunk)) return;
    }
  }

 private:
  struct CandState {
    bool in_thought = false;
    int next_fn_index = 0;
    Candidate accumulated;
  };

  bool Emit(provider::StreamEvent event) { return out_->Send(ctx_, std::move(event)); }

  bool Handle(Chunk& chunk) {
    if (chunk.usage) usage_ = chunk.usage;
    for (Candidate& cand : chunk.candidates) {
      CandState& state = candidates_[cand.index];
      state.accumulated.index = cand.index;
      for (GeminiPart& part : cand.parts) {
        if (part.function_call) {
          if (state.in_thought) {
            state.in_thought = false;
            if (!Emit(provider::ThinkingBlockBoundaryEvent{})) return false;
          }
          std::string id = message::NormalizeToolUseID(
              fmt::format("gemini_{}_{}_{}", cand.index, state.next_fn_index, tag_));
          ++state.next_fn_index;
          if (!Emit(provider::ToolUseStartEvent{.id = std::move(id),
                                                .name = part.function_call->name,
                                                .signature = part.thought_signature})) {
            return false;
          }
          const std::string& args = part.function_call->args;
          if (!Emit(provider::ToolInputDeltaEvent{args.empty() ? "{}" : args})) return false;
          saw_function_call_ = true;
        } else if (part.thought && !part.text.empty()) {
          state.in_thought = true;
          if (!Emit(provider::ThinkingDeltaEvent{part.text})) return false;
          if (!part.thought_signature.empty() &&
              !Emit(provider::SignatureDeltaEvent{part.thought_signature})) {
            return false;
          }
        } else if (!part.text.empty()) {
          if (state.in_thought) {
            state.in_thought = false;
            if (!Emit(provider::ThinkingBlockBoundaryEvent{})) return false;
          }
          if (!Emit(provider::TextDeltaEvent{part.text})) return false;
        } else {
          continue;  // inline data, empty text, a lone signature
        }
        state.accumulated.parts.push_back(std::move(part));
      }
      if (!cand.finish_reason.empty()) {
        state.accumulated.finish_reason = cand.finish_reason;
        last_finish_reason_ = cand.finish_reason;
      }
    }
    return true;
  }

  void Ended() {
    std::string_view stop = saw_function_call_                    ? provider::kStopToolUse
                            : last_finish_reason_ == "MAX_TOKENS" ? provider::kStopMaxTokens
                                                                  : provider::kStopEndTurn;
    if (!candidates_.empty()) CaptureResponse();
    message::TokenUsage usage;
    if (usage_) {
      usage.input_tokens = std::max<int64_t>(0, usage_->prompt - usage_->cached);
      usage.output_tokens = usage_->candidates + usage_->thoughts;
      usage.cache_read_input_tokens = usage_->cached;
    }
    Emit(provider::MessageCompleteEvent{.stop_reason = std::string(stop), .usage = usage});
  }

  void CaptureResponse() {
    json::Writer w;
    w.BeginObject();
    w.Key("candidates").BeginArray();
    for (const auto& [index, state] : candidates_) {
      w.BeginObject();
      w.Key("content").BeginObject().Key("parts").BeginArray();
      for (const GeminiPart& p : state.accumulated.parts) WriteJSON(w, p);
      w.EndArray().EndObject();
      w.StringIfNotEmpty("finishReason", state.accumulated.finish_reason);
      w.Key("index").Int(index);
      w.EndObject();
    }
    w.EndArray();
    if (usage_) {
      w.Key("usageMetadata").BeginObject();
      w.Key("promptTokenCount").Int(usage_->prompt);
      w.Key("candidatesTokenCount").Int(usage_->candidates);
      w.Key("thoughtsTokenCount").Int(usage_->thoughts);
      w.Key("cachedContentTokenCount").Int(usage_->cached);
      w.Key("totalTokenCount").Int(usage_->total);
      w.EndObject();
    }
    w.EndObject();
    auto text = std::move(w).Finish();
    if (!text) return;
    static const middleware::ResponsePreviewer previewer =
        middleware::PreviewObjectField("candidates", PreviewGeminiCandidates);
    middleware::CaptureResponse(ctx_, *text, previewer);
  }

  const base::Context& ctx_;
  const provider::EventStream& out_;
  const std::string tag_;
  std::map<int64_t, CandState> candidates_;  // by candidate index
  std::optional<Usage> usage_;
  std::string last_finish_reason_;
  bool saw_function_call_ = false;
};

}  // namespace

void RunGeminiStream(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
                     const provider::EventStream& out, std::chrono::nanoseconds idle_limit) {
  {
    GeminiStream stream(ctx, out);
    stream.Run(std::move(body), idle_limit);
  }
  out->Close();
}

}  // namespace zedod::cli::llm
