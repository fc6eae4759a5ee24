/*
 * Shortens chat-completions requests and replies for the trace and pulls the system text out of
 * the request. The two capture functions at the end hand these helpers to the middleware as
 * callbacks. A reply is followed from choices through message and tool_calls down to the arguments
 * of each function. At each level an object is decoded with its members still as raw JSON text,
 * changed, and encoded back into its parent only if something below it changed.
 */
#include "cli/llm/chatcompletions/trace_preview.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zedod::cli::llm::chatcompletions {
namespace {

using middleware::Preview;
using middleware::RawObject;

// The member decoded as a JSON string; "" when absent or of another type.
std::string StringMember(const RawObject& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // Members hold raw JSON, so a role still has its quotes and escapes here and must be parsed
  // before it can be compared.
  auto v = base::json::Parse(it->second);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace

// Returns the input text itself when nothing changed or when any step fails. A single element that
// does not decode gives up the whole preview, so the system messages then stay in as well.
std::string PreviewChatCompletionsMessages(std::string_view text) {
  auto elements = base::json::ArrayElements(text);
  if (!elements) return std::string(text);
  std::vector<RawObject> kept;
  bool changed = false;
  for (std::string_view element : *elements) {
    auto message = middleware::DecodeRawObject(element);
    if (!message) return std::string(text);
    std::string role = StringMember(*message, "role");
    // System messages are left out because the request capture reads the system text from this
    // same array through ExtractChatCompletionsSystem. Dropping one counts as a change even if no
    // other message is shortened.
    if (role == "system") {
      changed = true;
      continue;
    }
    if (role == "tool") {
      // The compound assignment does not short-circuit, so this message is shortened even when an
      // earlier one already set the flag.
      changed |= middleware::PreviewStringField(*message, "content", middleware::PreviewStringLeaf);
    } else if (role == "assistant") {
      changed |= PreviewChatCompletionsAssistantMsg(*message);
    }
    kept.push_back(std::move(*message));
  }
  if (!changed) return std::string(text);
  base::json::Writer w;
  w.BeginArray();
  for (const RawObject& m : kept) w.Raw(middleware::EncodeRawObject(m));
  w.EndArray();
  auto out = std::move(w).Finish();
  return out ? *out : std::string(text);
}

// Edits the message in place and touches only its tool calls; the reply text and reasoning stay
// whole. Serves both the request's history and the choices of a reply.
bool PreviewChatCompletionsAssistantMsg(RawObject& message) {
  auto it = message.find("tool_calls");
  if (it == message.end()) return false;
  Preview p = PreviewChatCompletionsToolCalls(it->second);
  if (!p.changed) return false;
  it->second = std::move(p.text);
  return true;
}

Preview PreviewChatCompletionsToolCalls(std::string_view text) {
  return middleware::RewriteJSONArray(text, [](RawObject& call) {
    auto it = call.find("function");
    if (it == call.end()) return false;
    auto function = middleware::DecodeRawObject(it->second);
    if (!function ||
        !middleware::PreviewStringField(*function, "arguments", middleware::PreviewStringLeaf)) {
      return false;
    }
    // The function object was decoded into a copy, so the shortened arguments reach the call only
    // through this write.
    it->second = middleware::EncodeRawObject(*function);
    return true;
  });
}

// Has the same shape as the tool-call rewrite, one level further out: true is returned only after
// the message was replaced.
Preview PreviewChatCompletionsChoices(std::string_view text) {
  return middleware::RewriteJSONArray(text, [](RawObject& choice) {
    auto it = choice.find("message");
    if (it == choice.end()) return false;
    auto message = middleware::DecodeRawObject(it->second);
    if (!message || !PreviewChatCompletionsAssistantMsg(*message)) return false;
    it->second = middleware::EncodeRawObject(*message);
    return true;
  });
}

// Gives the text of the first system message, or an empty string if there is none or any record is
// malformed.
std::string ExtractChatCompletionsSystem(std::string_view text) {
  auto elements = base::json::ArrayElements(text);
  if (!elements) return {};
  // Every record must decode before the first system message counts.
  std::optional<std::string> system;
  for (std::string_view element : *elements) {
    if (element == "null") continue;
    auto members = base::json::ObjectMembers(element);
    if (!members) return {};
    std::string role;
    // Kept as raw JSON because the content may be a string or an array of parts. If a key occurs
    // twice, the later value wins.
    std::optional<std::string_view> content;
    for (const auto& [key, value] : *members) {
      // Keys match without regard to case, so "Role" counts as well.
      if (base::json::EqualFoldKey(key, "role")) {
        auto v = base::json::Parse(value);
        if (!v || !(v->is_string() || v->is_null())) return {};
        role = v->is_string() ? v->get<std::string>() : std::string();
      } else if (base::json::EqualFoldKey(key, "content")) {
        content = value;
      }
    }
    // The optional, not the text, marks the first one as found, so an empty first system message
    // still wins over later ones. The loop runs on only to check the remaining records.
    if (!system && role == "system") {
      system = FlattenContentForTrace(content.value_or(std::string_view()));
    }
  }
  return system.value_or(std::string());
}

// Turns message content into readable text, with cache marks shown where they stand. Parts with
// text a and b, the first one marked, give a, then a new line with [cache_control:
// {"type":"ephemeral"}], then b directly after the bracket. Content of an unexpected shape comes
// back as its raw JSON, so the trace loses nothing.
std::string FlattenContentForTrace(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = base::json::Parse(raw);
  if (!v) return std::string(raw);
  if (v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    auto parts = base::json::ArrayElements(raw);
    std::string out;
    bool ok = parts.has_value();
    for (std::string_view part_text : parts ? *parts : std::vector<std::string_view>{}) {
      if (part_text == "null") continue;
      auto members = base::json::ObjectMembers(part_text);
      if (!members) {
        ok = false;
        break;
      }
      std::string text;
      std::optional<std::string_view> cache;
      for (const auto& [key, value] : *members) {
        if (base::json::EqualFoldKey(key, "text")) {
          auto s = base::json::Parse(value);
          // A null text counts as empty, but a number or object spoils the whole array and leads
          // to the raw fallback.
          if (!s || !(s->is_string() || s->is_null())) ok = false;
          if (s && s->is_string()) text = s->get<std::string>();
        } else if (base::json::EqualFoldKey(key, "cache_control")) {
          cache = value;
        }
      }
      if (!ok) break;
      out += text;
      if (cache && *cache != "null") out += "\n[cache_control: " + std::string(*cache) + "]";
    }
    if (ok) return out;
  }
  return std::string(raw);
}

void CaptureChatCompletionsRequest(const base::Context& ctx, std::string_view body) {
  // Built once, on the first call, and shared by later ones. Both keys name the messages array
  // because this format keeps system text among the messages.
  static const middleware::RequestCapture spec{
      .messages_key = "messages",
      .system_key = "messages",
      .messages_previewer = PreviewChatCompletionsMessages,
      .system_extractor = ExtractChatCompletionsSystem,
      .tool_summarizer = middleware::ToolSummaryByFunctionName(),
  };
  middleware::CaptureRequest(ctx, body, spec);
}

void CaptureChatCompletionsResponse(const base::Context& ctx, std::string_view body) {
  static const middleware::ResponsePreviewer previewer =
      middleware::PreviewObjectField("choices", PreviewChatCompletionsChoices);
  middleware::CaptureResponse(ctx, body, previewer);
}

}  // namespace zedod::cli::llm::chatcompletions
