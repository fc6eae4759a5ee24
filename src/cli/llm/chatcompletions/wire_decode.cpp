// Compiled without the precompiled header: simdjson's large header stays in
// this file.
#include <algorithm>
#include <array>
#include <utility>

#include "cli/llm/chatcompletions/wire.h"
#include "cli/llm/simdjson_fields.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

using namespace jsonread;

// The callback's number is the position of the matched name in the array, so the order of kNames
// and the switch cases must change together. The same holds for the other readers below.
Status ReadUsage(dom::element v, Usage& u) {
  static constexpr std::array<std::string_view, 4> kNames = {
      "prompt_tokens", "completion_tokens", "prompt_tokens_details", "prompt_cache_hit_tokens"};
  static constexpr std::array<std::string_view, 2> kDetails = {"cached_tokens",
                                                               "cache_creation_input_tokens"};
  return Fields(v, "usage", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Int(e, "usage.prompt_tokens", u.prompt_tokens);
      case 1:
        return Int(e, "usage.completion_tokens", u.completion_tokens);
      case 2:
        // A null "prompt_tokens_details" counts as absent, so MapUsage falls back to the cache-hit
        // count.
        if (IsNull(e)) {
          u.has_details = false;
          return {};
        }
        // Set before the members are read: an empty details object still counts as present, and
        // MapUsage then reports 0 cached tokens instead of using the cache-hit count.
        u.has_details = true;
        return Fields(e, "usage.prompt_tokens_details", kDetails, [&](int g, dom::element d) {
          return g == 0 ? Int(d, "usage.prompt_tokens_details.cached_tokens", u.cached_tokens)
                        : Int(d, "usage.prompt_tokens_details.cache_creation_input_tokens",
                              u.cache_creation_input_tokens);
        });
      default:
        return Int(e, "usage.prompt_cache_hit_tokens", u.prompt_cache_hit_tokens);
    }
  });
}

Status ReadOptionalUsage(dom::element v, std::optional<Usage>& out) {
  if (IsNull(v)) return {};
  // A value that is already there is filled further, not reset, so counts missing from `v` keep
  // what they had.
  if (!out) out.emplace();
  return ReadUsage(v, *out);
}

// A message's content as one string: a string as it is, parts' texts joined.
Status ReadContentText(dom::element v, std::string& out) {
  // Null leaves `out` as the caller passed it; ReadMessage passes a fresh string, so null content
  // ends up as "".
  if (IsNull(v)) return {};
  if (v.type() == dom::element_type::STRING) return Str(v, "message.content", out);
  if (v.type() != dom::element_type::ARRAY) {
    return base::Fail(TypeError(v, "message.content", "string or array"));
  }
  static constexpr std::array<std::string_view, 1> kPart = {"text"};
  out.clear();
  dom::array parts;
  if (v.get_array().get(parts) != simdjson::SUCCESS) {
    return base::Fail(TypeError(v, "message.content", "array"));
  }
  for (dom::element part : parts) {
    // Declared inside the loop so that a part without "text" adds nothing instead of repeating the
    // previous part: texts "a", none, "b" give "ab".
    std::string text;
    if (auto st = Fields(part, "message.content", kPart,
                         [&](int, dom::element e) { return Str(e, "message.content.text", text); });
        !st) {
      return st;
    }
    out += text;
  }
  return {};
}

// Shared by whole messages and stream deltas. `path` names the enclosing object for Fields, while
// the two leaves use the same short names in both cases.
Status ReadFunction(dom::element v, std::string_view path, std::string& name,
                    std::string& arguments) {
  static constexpr std::array<std::string_view, 2> kNames = {"name", "arguments"};
  return Fields(v, path, kNames, [&](int f, dom::element e) {
    return f == 0 ? Str(e, "function.name", name) : Str(e, "function.arguments", arguments);
  });
}

Status ReadMessage(dom::element v, ChatMessage& m) {
  static constexpr std::array<std::string_view, 5> kNames = {"role", "content", "reasoning_content",
                                                             "tool_calls", "tool_call_id"};
  static constexpr std::array<std::string_view, 2> kCall = {"id", "function"};
  return Fields(v, "message", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "message.role", m.role);
      case 1: {
        // Read into a local first, so m.content is replaced only once the whole content has
        // decoded. Present content, null included, sets the string alternative of the variant; a
        // message without the key keeps std::monostate.
        std::string text;
        if (auto st = ReadContentText(e, text); !st) return st;
        m.content = std::move(text);
        return {};
      }
      case 2:
        return Str(e, "message.reasoning_content", m.reasoning_content);
      case 3:
        // The callback can use kCall without capturing it because the array is static.
        return List(e, "message.tool_calls", m.tool_calls,
                    [](dom::element c, std::size_t, ToolCall& out) {
                      return Fields(c, "message.tool_calls", kCall, [&](int g, dom::element d) {
                        return g == 0 ? Str(d, "message.tool_calls.id", out.id)
                                      : ReadFunction(d, "message.tool_calls.function", out.name,
                                                     out.arguments);
                      });
                    });
      default:
        return Str(e, "message.tool_call_id", m.tool_call_id);
    }
  });
}

// One fragment of a tool call. A member missing from the chunk keeps its default, so a delta
// without "index" reads as index 0 and one without "id" has an empty id.
Status ReadToolCallDelta(dom::element v, ToolCallDelta& d) {
  static constexpr std::array<std::string_view, 3> kNames = {"index", "id", "function"};
  return Fields(v, "choices.delta.tool_calls", kNames, [&](int f, dom::element e) {
    switch (f) {
      case 0:
        return Int(e, "choices.delta.tool_calls.index", d.index);
      case 1:
        return Str(e, "choices.delta.tool_calls.id", d.id);
      default:
        return ReadFunction(e, "choices.delta.tool_calls.function", d.name, d.arguments);
    }
  });
}

Status ReadChoiceDelta(dom::element v, ChoiceDelta& c) {
  static constexpr std::array<std::string_view, 2> kNames = {"delta", "finish_reason"};
  static constexpr std::array<std::string_view, 3> kDelta = {"content", "reasoning_content",
                                                             "tool_calls"};
  return Fields(v, "choices", kNames, [&](int f, dom::element e) -> Status {
    // With two names in the list, whatever is not "finish_reason" here is "delta".
    if (f == 1) return Str(e, "choices.finish_reason", c.finish_reason);
    return Fields(e, "choices.delta", kDelta, [&](int g, dom::element d) -> Status {
      switch (g) {
        case 0:
          return Str(d, "choices.delta.content", c.content);
        case 1:
          return Str(d, "choices.delta.reasoning_content", c.reasoning_content);
        default:
          return List(d, "choices.delta.tool_calls", c.tool_calls,
                      [](dom::element t, std::size_t, ToolCallDelta& out) {
                        return ReadToolCallDelta(t, out);
                      });
      }
    });
  });
}

}  // namespace

// Splits the prompt count into cache creation, cache read and the rest. With 1000 prompt tokens
// and details of 600 cached and 100 created, input is 300. Without details, a cache-hit count of
// 700 also gives input 300, with creation 0.
message::TokenUsage MapUsage(const std::optional<Usage>& usage) {
  message::TokenUsage out;
  // Without usage the counts stay at the defaults of TokenUsage.
  if (!usage) return out;
  out.cache_creation_input_tokens = usage->has_details ? usage->cache_creation_input_tokens : 0;
  out.cache_read_input_tokens =
      usage->has_details ? usage->cached_tokens : usage->prompt_cache_hit_tokens;
  // Cache counts larger than the prompt must not give a negative input: 100 prompt tokens with 120
  // cached yield 0. The explicit int64_t is needed because the literal 0 is an int and std::max
  // would otherwise not deduce one type.
  out.input_tokens = std::max<int64_t>(
      0, usage->prompt_tokens - out.cache_creation_input_tokens - out.cache_read_input_tokens);
  out.output_tokens = usage->completion_tokens;
  return out;
}

std::string MapFinishReason(std::string_view finish_reason) {
  if (finish_reason == "stop" || finish_reason == "content_filter") {
    return std::string(provider::kStopEndTurn);
  }
  if (finish_reason == "length") return std::string(provider::kStopMaxTokens);
  if (finish_reason == "tool_calls" || finish_reason == "function_call") {
    return std::string(provider::kStopToolUse);
  }
  // Unlisted reasons pass through as they are, the empty string included.
  return std::string(finish_reason);
}

// Decodes the body in one pass and keeps the message and finish reason of the first choice only.
// The first error from parsing or from a field reader becomes the result, and what was decoded
// until then is dropped.
base::Result<CompletionResponse> DecodeResponse(std::string_view json) {
  auto root = ParseRoot(json);
  if (!root) return base::Fail(root.error());
  static constexpr std::array<std::string_view, 3> kNames = {"id", "choices", "usage"};
  static constexpr std::array<std::string_view, 2> kChoice = {"message", "finish_reason"};
  CompletionResponse out;
  auto st = Fields(*root, "", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "id", out.id);
      case 1: {
        // The count starts over with each "choices" value; null leaves it at 0, so a caller can
        // tell that no message was read.
        out.choice_count = 0;
        if (IsNull(e)) return {};
        dom::array choices;
        if (e.get_array().get(choices) != simdjson::SUCCESS) {
          return base::Fail(TypeError(e, "choices", "array"));
        }
        for (dom::element choice : choices) {
          // The increment comes after the comparison, so only the choice seen at count 0 is the
          // first. Later ones are still decoded, into throwaway targets, which means that a
          // malformed second choice fails the whole answer.
          const bool first = out.choice_count++ == 0;
          ChatMessage ignored;
          std::optional<std::string> ignored_reason;
          ChatMessage& message = first ? out.message : ignored;
          std::optional<std::string>& reason = first ? out.finish_reason : ignored_reason;
          if (auto s = Fields(choice, "choices", kChoice,
                              [&](int g, dom::element d) -> Status {
                                if (g == 0) return ReadMessage(d, message);
                                // Returning before the emplace keeps a null finish reason unset,
                                // distinct from an empty string.
                                if (IsNull(d)) return {};
                                // Str writes into an existing string, so the optional must hold
                                // one before it is dereferenced.
                                reason.emplace();
                                return Str(d, "choices.finish_reason", *reason);
                              });
              !s) {
            return s;
          }
        }
        return {};
      }
      default:
        return ReadOptionalUsage(e, out.usage);
    }
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Unlike DecodeResponse, this keeps the deltas of all choices in their order and leaves finish
// reasons as sent; mapping them is a separate step through MapFinishReason.
base::Result<StreamChunk> DecodeChunk(std::string_view json) {
  auto root = ParseRoot(json);
  if (!root) return base::Fail(root.error());
  static constexpr std::array<std::string_view, 3> kNames = {"id", "choices", "usage"};
  StreamChunk out;
  auto st = Fields(*root, "", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "id", out.id);
      case 1:
        return List(e, "choices", out.choices, [](dom::element c, std::size_t, ChoiceDelta& d) {
          return ReadChoiceDelta(c, d);
        });
      default:
        // A chunk whose usage is null or missing leaves the optional empty, so a reader of the
        // stream can tell it from one that reports counts.
        return ReadOptionalUsage(e, out.usage);
    }
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace zedod::cli::llm::chatcompletions
