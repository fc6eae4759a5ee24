/*
 * Turns provider chat parameters into the JSON body of a chat-completions request. BuildRequest
 * runs the whole path: it filters earlier reasoning for the vendor, puts the merged system prompt
 * first, converts the conversation, adds sorted tools and limits, then applies thinking and cache
 * settings and serialises the record. The vendor, read from the model id's prefix, decides which
 * thinking keys, temperature and cache marks are sent. Cache marks must come last because they go
 * by a message's position in the finished list.
 */
#include <algorithm>
#include <utility>

#include "cli/llm/chatcompletions/wire.h"
#include "message/utils.h"
#include "provider/model_config.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

namespace json = base::json;

// The vendors that accept ephemeral cache marks.
bool CachingVendor(std::string_view vendor) {
  return vendor == "z-ai" || vendor == "alibaba" || vendor == "minimax" || vendor == "deepseek" ||
         vendor == "moonshotai";
}

// A model listed as always thinking counts as on whatever effort was requested; for other models,
// including ones the table does not know, the effort alone decides.
bool ThinkingOn(const provider::ChatParams& params) {
  if (const provider::ModelConfig* config = provider::GetModelConfig(params.model)) {
    if (config->always_on_thinking) return true;
  }
  return provider::ThinkingEffortEnabled(params.thinking_effort);
}

void Join(std::string& out, std::string_view text, std::string_view sep) {
  if (!out.empty()) out += sep;
  out += text;
}

// Content that holds neither form writes no key at all, whereas an empty string is still written
// as "content":"".
void WriteContent(json::Writer& w, const Content& content) {
  if (const auto* s = std::get_if<std::string>(&content)) {
    w.Key("content").String(*s);
  } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    w.Key("content").BeginArray();
    for (const ContentPart& p : *parts) {
      w.BeginObject();
      w.Key("type").String("text");
      w.StringIfNotEmpty("text", p.text);
      if (p.cache) w.Key("cache_control").BeginObject().Key("type").String("ephemeral").EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
}

// Only a content part can carry a cache mark, so plain text is first turned into a one-part list.
// Empty text and empty lists stay unmarked.
void Mark(ChatMessage& m) {
  if (auto* s = std::get_if<std::string>(&m.content)) {
    if (s->empty()) return;
    // The text is moved into `parts` before the assignment below, which destroys the string that
    // `s` points to.
    std::vector<ContentPart> parts{{.text = std::move(*s), .cache = true}};
    m.content = std::move(parts);
  } else if (auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
    if (!parts->empty()) parts->back().cache = true;
  }
}

}  // namespace

void WriteJSON(json::Writer& w, const ChatMessage& m) {
  w.BeginObject();
  w.Key("role").String(m.role);
  WriteContent(w, m.content);
  w.StringIfNotEmpty("reasoning_content", m.reasoning_content);
  w.StringIfNotEmpty("name", m.name);
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const ToolCall& c : m.tool_calls) {
      w.BeginObject();
      w.Key("id").String(c.id);
      w.Key("type").String("function");
      w.Key("function").BeginObject();
      w.Key("name").String(c.name);
      // Arguments travel as a string holding JSON, not as a nested object.
      w.Key("arguments").String(c.arguments);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringIfNotEmpty("tool_call_id", m.tool_call_id);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ChatRequest& r) {
  w.BeginObject();
  w.Key("model").String(r.model);
  w.Key("messages").BeginArray();
  for (const ChatMessage& m : r.messages) WriteJSON(w, m);
  w.EndArray();
  if (!r.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ChatTool& t : r.tools) {
      w.BeginObject();
      w.Key("type").String("function");
      w.Key("function").BeginObject();
      w.Key("name").String(t.name);
      w.StringIfNotEmpty("description", t.description);
      // The schema is copied verbatim, so its text must already be valid JSON or the whole body
      // breaks.
      if (!t.parameters.empty()) w.Key("parameters").Raw(t.parameters.text);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.IntIfNotZero("max_tokens", r.max_tokens);
  // Tests presence, not value: a temperature of 0 is sent.
  if (r.temperature) w.Key("temperature").Double(*r.temperature);
  if (!r.stop.empty()) {
    w.Key("stop").BeginArray();
    for (const std::string& s : r.stop) w.String(s);
    w.EndArray();
  }
  w.BoolIfTrue("stream", r.stream);
  if (r.stream) w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  // These two flags have three states: unset leaves the key out, while false is written and tells
  // the vendor so.
  if (r.enable_thinking) w.Key("enable_thinking").Bool(*r.enable_thinking);
  if (r.preserve_thinking) w.Key("preserve_thinking").Bool(*r.preserve_thinking);
  w.StringIfNotEmpty("reasoning_effort", r.reasoning_effort);
  if (!r.thinking_type.empty()) {
    w.Key("thinking").BeginObject().Key("type").String(r.thinking_type).EndObject();
  }
  w.BoolIfTrue("tool_stream", r.tool_stream);
  w.EndObject();
}

// "deepseek/deepseek-v4-pro" gives "deepseek"; an id without a slash, or with one in first place,
// gives "anthropic". MetricProvider follows the same rule for ids that are not empty.
std::string VendorOf(std::string_view model) {
  std::size_t slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0) return "anthropic";
  return std::string(model.substr(0, slash));
}

std::string MergeSystem(const std::vector<provider::SystemBlock>& system) {
  std::string out;
  for (const provider::SystemBlock& b : system) {
    // Skipping empty blocks avoids stray blank lines: "one", "" and "two" become "one\n\ntwo".
    if (!b.text.empty()) Join(out, b.text, "\n\n");
  }
  return out;
}

// One user message can become several: a "tool" message for each result, then the joined text.
// With neither results nor text it still yields one empty user message, so the returned list is
// never empty.
std::vector<ChatMessage> UserMessageToWire(const message::Message& m) {
  std::vector<ChatMessage> out;
  std::string text;
  bool has_text = false;
  for (const message::ContentBlock& block : m.content) {
    if (const auto* r = std::get_if<message::ToolResultBlock>(&block)) {
      out.push_back({.role = "tool", .content = r->content, .tool_call_id = r->tool_use_id});
    } else if (const auto* t = std::get_if<message::TextBlock>(&block)) {
      // Goes by the flag and not by the text's length, so an empty first block still counts: ""
      // and "a" give "\na".
      if (has_text) text += "\n";
      text += t->text;
      has_text = true;
    }
  }
  // Tool messages must follow the assistant's tool calls directly, so the
  // user's text comes after them.
  if (has_text || out.empty()) out.push_back({.role = "user", .content = std::move(text)});
  return out;
}

// Yields exactly one message. Text, thinking and tool calls are gathered into separate fields, so
// how they were interleaved in the original is not kept.
ChatMessage AssistantMessageToWire(const message::Message& m) {
  ChatMessage out{.role = "assistant"};
  std::string text;
  bool has_text = false;
  bool has_thinking = false;
  for (const message::ContentBlock& block : m.content) {
    if (const auto* t = std::get_if<message::TextBlock>(&block)) {
      if (has_text) text += "\n";
      text += t->text;
      has_text = true;
    } else if (const auto* th = std::get_if<message::ThinkingBlock>(&block)) {
      if (has_thinking) out.reasoning_content += "\n";
      out.reasoning_content += th->thinking;
      has_thinking = true;
    } else if (const auto* u = std::get_if<message::ToolUseBlock>(&block)) {
      out.tool_calls.push_back(
          {.id = u->id, .name = u->name, .arguments = u->input.empty() ? "{}" : u->input.text});
    }
  }
  // Set even when there was no text, so a message of tool calls alone is sent with empty content.
  out.content = std::move(text);
  return out;
}

// Tool results live inside user messages here, so a message whose own role is "tool" is refused
// like any other unknown role.
base::Result<std::vector<ChatMessage>> MessageToWire(const message::Message& m) {
  if (m.role == message::kRoleUser) return UserMessageToWire(m);
  if (m.role == message::kRoleAssistant) return std::vector<ChatMessage>{AssistantMessageToWire(m)};
  return base::Fail(base::Errorf("unsupported role: {}", m.role));
}

std::vector<ChatTool> ConvertToolsOpenAI(const std::vector<tool::Definition>& tools) {
  std::vector<const tool::Definition*> sorted;
  sorted.reserve(tools.size());
  for (const tool::Definition& d : tools) sorted.push_back(&d);
  // Sorting by name makes the request independent of the order in which tools with distinct names
  // are passed in; stability keeps equal names in the given order. Pointers are sorted so that the
  // definitions stay where they are.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<ChatTool> out;
  out.reserve(sorted.size());
  for (const tool::Definition* d : sorted) {
    out.push_back({.name = d->name, .description = d->description, .parameters = d->input_schema});
  }
  return out;
}

// Each vendor has its own switch, and one not listed here gets no thinking keys. For deepseek only
// the top effort maps to "max"; any other, including no effort on an always-thinking model,
// becomes "high".
void ApplyThinking(ChatRequest& request, const provider::ChatParams& params) {
  const std::string vendor = VendorOf(params.model);
  const bool on = ThinkingOn(params);
  if (vendor == "minimax") {
    request.thinking_type = on ? "adaptive" : "disabled";
  } else if (vendor == "z-ai") {
    request.enable_thinking = on;
  } else if (vendor == "alibaba" || vendor == "moonshotai") {
    request.enable_thinking = on;
    request.preserve_thinking = true;
  } else if (vendor == "deepseek") {
    request.enable_thinking = on;
    if (on)
      request.reasoning_effort = params.thinking_effort == provider::kThinkingMax ? "max" : "high";
  }
}

// Marks the system prompt and the newest message. If the system prompt is the only message, both
// calls hit it and the second merely sets the same flag again.
void ApplyCache(std::vector<ChatMessage>& messages, std::string_view vendor) {
  if (!CachingVendor(vendor) || messages.empty()) return;
  if (messages.front().role == "system") Mark(messages.front());
  Mark(messages.back());
}

base::Result<std::string> BuildRequest(bool stream, const provider::ChatParams& params) {
  const std::string vendor = VendorOf(params.model);
  std::vector<message::Message> conversation =
      message::FilterReasoningForProvider(params.messages, vendor);

  ChatRequest req{.model = params.model};
  if (std::string system = MergeSystem(params.system); !system.empty()) {
    req.messages.push_back({.role = "system", .content = std::move(system)});
  }
  for (const message::Message& m : conversation) {
    auto wire = MessageToWire(m);
    // One message that cannot be converted fails the request; nothing is silently left out of the
    // conversation.
    if (!wire) return base::Fail(wire.error());
    for (ChatMessage& w : *wire) req.messages.push_back(std::move(w));
  }
  req.tools = ConvertToolsOpenAI(params.tools);
  req.max_tokens = params.max_tokens;
  req.stop = params.stop_sequences;
  // Temperature is dropped whenever thinking is on, and for minimax in any case.
  if (params.temperature && !ThinkingOn(params) && vendor != "minimax") {
    req.temperature = params.temperature;
  }
  ApplyThinking(req, params);
  ApplyCache(req.messages, vendor);
  if (stream) {
    req.stream = true;
    // For other vendors this stays false, and the writer then omits the key.
    req.tool_stream = vendor == "z-ai";
  }
  return json::WriteRecord(req);
}

}  // namespace zedod::cli::llm::chatcompletions
