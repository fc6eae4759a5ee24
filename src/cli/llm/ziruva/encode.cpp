#include "cli/llm/ziruva/encode.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "cli/llm/schema_memo.h"
#include "cli/llm/ziruva/json_members.h"
#include "message/utils.h"
#include "provider/model_config.h"

namespace zedod::cli::llm::ziruva {
namespace {

namespace anthropic = platform::anthropic;
using anthropic::ContentBlockParam;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The input as compact JSON; "{}" for an empty input, one that is not JSON,
// and null.
std::string ToolInput(const base::json::RawJson& input) {
  if (input.empty()) return "{}";
  auto compact = base::json::Compact(input.text);
  if (!compact || *compact == "null") return "{}";
  return std::move(*compact);
}

// The schema's "properties" and "required", or nullopt when the schema does
// not decode as such an object.
std::optional<anthropic::ToolInputSchema> ReduceSchema(std::string_view schema) {
  auto parsed = base::json::Parse(schema);
  if (!parsed) return std::nullopt;
  anthropic::ToolInputSchema out;
  if (parsed->is_null()) return out;
  auto members = base::json::ObjectMembers(schema);
  if (!members) return std::nullopt;
  if (const std::string_view* props = FindMember(*members, "properties")) {
    if (base::TrimSpace(*props) != "null") out.properties = std::string(*props);
  }
  if (const std::string_view* required = FindMember(*members, "required")) {
    auto value = base::json::Parse(*required);
    if (!value) return std::nullopt;
    if (!value->is_null()) {
      if (!value->is_array()) return std::nullopt;
      std::vector<std::string> names;
      for (const auto& name : *value) {
        if (!name.is_string()) return std::nullopt;
        names.push_back(name.get<std::string>());
      }
      out.required = std::move(names);
    }
  }
  return out;
}

// The reduced schema, converted once per distinct schema text.
anthropic::ToolInputSchema ReducedSchema(std::string_view schema) {
  static llm::SchemaMemo<anthropic::ToolInputSchema> memo;
  return memo.Get(schema, [](std::string_view s) {
    return ReduceSchema(s).value_or(anthropic::ToolInputSchema{});
  });
}

bool IsToolResult(const ContentBlockParam& block) {
  return std::holds_alternative<anthropic::ToolResultParam>(block);
}

anthropic::MessageParam ConvertMessage(const message::Message& m) {
  anthropic::MessageParam out{.role = m.role};
  const bool user = m.role == message::kRoleUser;
  for (const message::ContentBlock& block : m.content) {
    anthropic::ToolResultParam* last_result =
        out.content.empty() ? nullptr
                            : std::get_if<anthropic::ToolResultParam>(&out.content.back());
    std::visit(Overload{
                   [&](const message::TextBlock& b) {
                     if (last_result != nullptr && user && !b.cache) {
                       last_result->content.push_back(anthropic::TextParam{.text = b.text});
                     } else {
                       out.content.push_back(
                           anthropic::TextParam{.text = b.text, .cache_control = b.cache});
                     }
                   },
                   [&](const message::ImageBlock& b) {
                     anthropic::ImageParam image{.media_type = b.media_type, .data = b.data};
                     if (last_result != nullptr) {
                       last_result->content.push_back(std::move(image));
                     } else {
                       out.content.push_back(std::move(image));
                     }
                   },
                   [&](const message::ToolUseBlock& b) {
                     out.content.push_back(anthropic::ToolUseParam{
                         .id = b.id, .name = b.name, .input = ToolInput(b.input)});
                   },
                   [&](const message::ToolResultBlock& b) {
                     out.content.push_back(anthropic::ToolResultParam{
                         .tool_use_id = b.tool_use_id,
                         .is_error = b.is_error,
                         .content = {anthropic::TextParam{.text = b.content}}});
                   },
                   [&](const message::ThinkingBlock& b) {
                     out.content.push_back(anthropic::ThinkingParam{.thinking = b.thinking,
                                                                    .signature = b.signature});
                   },
                   [&](const message::RedactedThinkingBlock& b) {
                     out.content.push_back(anthropic::RedactedThinkingParam{.data = b.data});
                   },
                   [&](const message::CommandBlock&) {},
               },
               block);
  }
  if (user) std::stable_partition(out.content.begin(), out.content.end(), IsToolResult);
  return out;
}

// The automatic breakpoint on the last block of the last message.
void MarkLastBlock(std::vector<anthropic::MessageParam>& messages) {
  if (messages.empty() || messages.back().content.empty()) return;
  ContentBlockParam& last = messages.back().content.back();
  if (auto* result = std::get_if<anthropic::ToolResultParam>(&last);
      result != nullptr && !result->content.empty()) {
    anthropic::ToolResultItem& item = result->content.back();
    if (auto* text = std::get_if<anthropic::TextParam>(&item)) {
      if (!text->text.empty()) text->cache_control = true;
    } else {
      std::get<anthropic::ImageParam>(item).cache_control = true;
    }
    return;
  }
  (void)anthropic::SetCacheControl(last);
}

}  // namespace

std::string DirectModelID(std::string_view model) {
  static constexpr std::pair<std::string_view, std::string_view> kIDs[] = {
      {"anthropic/ziruva-apex-4.8", "ziruva-apex-4-8"},
      {"anthropic/ziruva-apex-4.7", "ziruva-apex-4-7"},
      {"anthropic/ziruva-meridian-4.6", "ziruva-meridian-4-6"},
      {"anthropic/ziruva-breeze-4.5", "ziruva-breeze-4-5"},
  };
  for (const auto& [ours, theirs] : kIDs) {
    if (model == ours) return std::string(theirs);
  }
  return std::string(model);
}

bool UsesAlwaysOnThinkingModel(std::string_view model) {
  model = base::TrimSpace(model);
  if (model.empty()) return false;
  const provider::ModelConfig* config = provider::GetModelConfig(model);
  return config != nullptr && config->always_on_thinking;
}

std::vector<anthropic::MessageParam> ConvertMessages(
    const std::vector<message::Message>& messages) {
  // Reasoning stays only in Anthropic's own replies. Those and every user
  // message are converted as they are; only another vendor's reply is
  // filtered, one message at a time, so the history is never copied whole.
  std::vector<anthropic::MessageParam> out;
  out.reserve(messages.size());
  for (const message::Message& m : messages) {
    const bool own = m.role != message::kRoleAssistant ||
                     (m.meta && !m.meta->provider.empty() && m.meta->provider == "anthropic");
    if (own) {
      out.push_back(ConvertMessage(m));
      continue;
    }
    for (const message::Message& filtered : message::FilterReasoningForProvider({m}, "anthropic")) {
      out.push_back(ConvertMessage(filtered));
    }
  }
  return out;
}

bool HasExplicitMessageCacheBreakpoint(const std::vector<anthropic::MessageParam>& messages) {
  for (const anthropic::MessageParam& m : messages) {
    for (const ContentBlockParam& b : m.content) {
      if (anthropic::HasCacheControl(b)) return true;
    }
  }
  return false;
}

std::vector<anthropic::ToolParam> ConvertTools(const std::vector<tool::Definition>& definitions) {
  std::vector<const tool::Definition*> sorted;
  for (const tool::Definition& d : definitions) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<anthropic::ToolParam> out;
  for (const tool::Definition* d : sorted) {
    out.push_back(anthropic::ToolParam{
        .name = d->name,
        .description = d->description,
        .input_schema = ReducedSchema(d->input_schema.text)});
  }
  return out;
}

anthropic::MessageNewParams BuildParams(const provider::ChatParams& params, bool direct_api) {
  anthropic::MessageNewParams p;
  p.model = direct_api ? DirectModelID(params.model) : params.model;
  p.max_tokens = params.max_tokens;
  p.messages = ConvertMessages(params.messages);
  for (const provider::SystemBlock& s : params.system) {
    p.system.push_back(anthropic::TextParam{.text = s.text, .cache_control = s.cache});
  }
  p.tools = ConvertTools(params.tools);
  if (!p.tools.empty()) p.tools.back().cache_control = true;
  p.temperature = params.temperature;
  p.stop_sequences = params.stop_sequences;
  if (params.thinking_effort == provider::kThinkingOff) {
    if (!UsesAlwaysOnThinkingModel(params.model)) p.thinking_type = "disabled";
  } else if (!params.thinking_effort.empty()) {
    p.thinking_type = "adaptive";
    p.effort = params.thinking_effort;
  }
  if (!HasExplicitMessageCacheBreakpoint(p.messages)) MarkLastBlock(p.messages);
  return p;
}

}  // namespace zedod::cli::llm::ziruva
