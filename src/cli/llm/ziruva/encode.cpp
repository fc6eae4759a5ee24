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
  // Checked, not built: only two members are read, from the text itself.
  if (!base::json::Check(schema)) return std::nullopt;
  anthropic::ToolInputSchema out;
  if (base::TrimSpace(schema) == "null") return out;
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

// ---- The conversation as the API wants it --------------------------------
//
// Each message is planned over the conversation's own blocks (pointers, no
// text copied), and the plan is then written straight into the body or, for
// BuildParams, converted into MessageParams.

// A top-level block of a message as sent. A tool result's items (its own
// content first, then the texts and images folded into it) are the plan's
// `items` from `first_item` on.
struct PlannedBlock {
  const message::ContentBlock* block = nullptr;
  bool cache = false;
  std::size_t first_item = 0;
  std::size_t item_count = 0;
};

// A tool-result item: a text, an image, or the result's own content (the
// result block itself).
struct PlannedItem {
  const message::ContentBlock* block = nullptr;
  bool cache = false;
};

// One message as sent; reused from message to message.
struct MessagePlan {
  const message::Message* source = nullptr;
  std::vector<PlannedBlock> blocks;
  std::vector<PlannedItem> items;
};

bool IsReasoningBlock(const message::ContentBlock& b) {
  return std::holds_alternative<message::ThinkingBlock>(b) ||
         std::holds_alternative<message::RedactedThinkingBlock>(b);
}

// Reasoning stays only in Anthropic's own replies; every user message is
// ours to send as it is.
bool OwnMessage(const message::Message& m) {
  return m.role != message::kRoleAssistant ||
         (m.meta && !m.meta->provider.empty() && m.meta->provider == "anthropic");
}

// Another vendor's reply without its reasoning is dropped when nothing is left.
bool IsSent(const message::Message& m) {
  return OwnMessage(m) || std::any_of(m.content.begin(), m.content.end(),
                                      [](const auto& b) { return !IsReasoningBlock(b); });
}

bool IsPlannedResult(const PlannedBlock& b) {
  return std::holds_alternative<message::ToolResultBlock>(*b.block);
}

void PlanMessage(const message::Message& m, MessagePlan& plan) {
  plan.source = &m;
  plan.blocks.clear();
  plan.items.clear();
  const bool user = m.role == message::kRoleUser;
  const bool own = OwnMessage(m);
  for (const message::ContentBlock& block : m.content) {
    if (!own && IsReasoningBlock(block)) continue;
    PlannedBlock* last_result =
        !plan.blocks.empty() && IsPlannedResult(plan.blocks.back()) ? &plan.blocks.back() : nullptr;
    auto fold = [&] {
      last_result->item_count++;
      plan.items.push_back(PlannedItem{.block = &block});
    };
    std::visit(Overload{
                   [&](const message::TextBlock& b) {
                     if (last_result != nullptr && user && !b.cache) {
                       fold();
                     } else {
                       plan.blocks.push_back(PlannedBlock{.block = &block, .cache = b.cache});
                     }
                   },
                   [&](const message::ImageBlock&) {
                     if (last_result != nullptr) {
                       fold();
                     } else {
                       plan.blocks.push_back(PlannedBlock{.block = &block});
                     }
                   },
                   [&](const message::ToolResultBlock&) {
                     plan.blocks.push_back(PlannedBlock{
                         .block = &block, .first_item = plan.items.size(), .item_count = 1});
                     plan.items.push_back(PlannedItem{.block = &block});
                   },
                   [&](const message::CommandBlock&) {},
                   [&](const auto&) { plan.blocks.push_back(PlannedBlock{.block = &block}); },
               },
               block);
  }
  if (user) std::stable_partition(plan.blocks.begin(), plan.blocks.end(), IsPlannedResult);
}

// The automatic breakpoint on the last block of the last message.
void MarkLastBlock(MessagePlan& plan) {
  if (plan.blocks.empty()) return;
  PlannedBlock& last = plan.blocks.back();
  if (IsPlannedResult(last) && last.item_count > 0) {
    PlannedItem& item = plan.items[last.first_item + last.item_count - 1];
    std::visit(Overload{[&](const message::TextBlock& t) { item.cache = !t.text.empty(); },
                        [&](const message::ToolResultBlock& r) { item.cache = !r.content.empty(); },
                        [&](const auto&) { item.cache = true; }},
               *item.block);
    return;
  }
  last.cache = !IsReasoningBlock(*last.block);
}

// What planning a message needs to know of the whole conversation.
struct ConversationShape {
  // Messages up to the last one sent.
  std::size_t last = 0;
  // Whether a cached text marks a breakpoint (then there is no automatic one).
  bool explicit_mark = false;
};

ConversationShape ShapeOf(const std::vector<message::Message>& messages) {
  ConversationShape shape;
  // Cached texts are never folded, so they are the explicit breakpoints.
  for (const message::Message& m : messages) {
    for (const message::ContentBlock& b : m.content) {
      const auto* text = std::get_if<message::TextBlock>(&b);
      shape.explicit_mark = shape.explicit_mark || (text != nullptr && text->cache);
    }
  }
  shape.last = messages.size();
  while (shape.last > 0 && !IsSent(messages[shape.last - 1])) --shape.last;
  return shape;
}

// Plans message `i` (below shape.last) as sent; false when it is not sent.
bool PlanAt(const std::vector<message::Message>& messages, const ConversationShape& shape,
            std::size_t i, MessagePlan& plan) {
  if (!IsSent(messages[i])) return false;
  PlanMessage(messages[i], plan);
  if (i + 1 == shape.last && !shape.explicit_mark) MarkLastBlock(plan);
  return true;
}

// Plans each message as sent, in order, and hands it to `take`: the plan is
// valid only during the call.
template <class Take>
void ForEachPlanned(const std::vector<message::Message>& messages, Take&& take) {
  const ConversationShape shape = ShapeOf(messages);
  MessagePlan plan;
  for (std::size_t i = 0; i < shape.last; ++i) {
    if (PlanAt(messages, shape, i, plan)) take(plan);
  }
}

// The input as sent: "{}" for an empty input and null; one that is not JSON
// goes as "{}" too (StoredToolUse).
std::string_view ToolInputText(const base::json::RawJson& input) {
  if (input.empty() || base::TrimSpace(input.text) == "null") return "{}";
  return input.text;
}

void WritePlannedItem(anthropic::MessagesWriter& out, const PlannedItem& item) {
  std::visit(
      Overload{[&](const message::TextBlock& t) { out.Text(t.text, item.cache); },
               [&](const message::ImageBlock& i) { out.Image(i.media_type, i.data, item.cache); },
               [&](const message::ToolResultBlock& r) { out.Text(r.content, item.cache); },
               [](const auto&) {}},
      *item.block);
}

void WritePlan(anthropic::MessagesWriter& out, const MessagePlan& plan) {
  out.BeginMessage(plan.source->role);
  for (const PlannedBlock& pb : plan.blocks) {
    std::visit(Overload{
                   [&](const message::TextBlock& b) { out.Text(b.text, pb.cache); },
                   [&](const message::ImageBlock& b) { out.Image(b.media_type, b.data, pb.cache); },
                   [&](const message::ToolUseBlock& b) {
                     out.StoredToolUse(b.id, b.name, ToolInputText(b.input), pb.cache);
                   },
                   [&](const message::ToolResultBlock& b) {
                     out.BeginToolResult(b.tool_use_id, b.is_error);
                     for (std::size_t k = 0; k < pb.item_count; ++k) {
                       WritePlannedItem(out, plan.items[pb.first_item + k]);
                     }
                     out.EndToolResult(pb.cache);
                   },
                   [&](const message::ThinkingBlock& b) { out.Thinking(b.thinking, b.signature); },
                   [&](const message::RedactedThinkingBlock& b) { out.RedactedThinking(b.data); },
                   [](const message::CommandBlock&) {},
               },
               *pb.block);
  }
  out.EndMessage();
}

anthropic::ToolResultItem ItemParam(const PlannedItem& item) {
  if (const auto* image = std::get_if<message::ImageBlock>(item.block)) {
    return anthropic::ImageParam{
        .media_type = image->media_type, .data = image->data, .cache_control = item.cache};
  }
  if (const auto* result = std::get_if<message::ToolResultBlock>(item.block)) {
    return anthropic::TextParam{.text = result->content, .cache_control = item.cache};
  }
  return anthropic::TextParam{.text = std::get<message::TextBlock>(*item.block).text,
                              .cache_control = item.cache};
}

anthropic::MessageParam PlanParam(const MessagePlan& plan) {
  anthropic::MessageParam out{.role = plan.source->role};
  for (const PlannedBlock& pb : plan.blocks) {
    std::visit(Overload{
                   [&](const message::TextBlock& b) {
                     out.content.push_back(
                         anthropic::TextParam{.text = b.text, .cache_control = pb.cache});
                   },
                   [&](const message::ImageBlock& b) {
                     out.content.push_back(anthropic::ImageParam{
                         .media_type = b.media_type, .data = b.data, .cache_control = pb.cache});
                   },
                   [&](const message::ToolUseBlock& b) {
                     out.content.push_back(anthropic::ToolUseParam{.id = b.id,
                                                                   .name = b.name,
                                                                   .input = ToolInput(b.input),
                                                                   .cache_control = pb.cache});
                   },
                   [&](const message::ToolResultBlock& b) {
                     anthropic::ToolResultParam result{.tool_use_id = b.tool_use_id,
                                                       .is_error = b.is_error,
                                                       .cache_control = pb.cache};
                     for (std::size_t k = 0; k < pb.item_count; ++k) {
                       result.content.push_back(ItemParam(plan.items[pb.first_item + k]));
                     }
                     out.content.push_back(std::move(result));
                   },
                   [&](const message::ThinkingBlock& b) {
                     out.content.push_back(anthropic::ThinkingParam{.thinking = b.thinking,
                                                                    .signature = b.signature});
                   },
                   [&](const message::RedactedThinkingBlock& b) {
                     out.content.push_back(anthropic::RedactedThinkingParam{.data = b.data});
                   },
                   [](const message::CommandBlock&) {},
               },
               *pb.block);
  }
  return out;
}

// About how many bytes the conversation takes in the body before escapes.
std::size_t ConversationSize(const std::vector<message::Message>& messages) {
  std::size_t n = 0;
  for (const message::Message& m : messages) {
    n += 32 + m.role.size();
    for (const message::ContentBlock& block : m.content) {
      n += 64 +
           std::visit(
               Overload{
                   [](const message::TextBlock& b) { return b.text.size(); },
                   [](const message::ImageBlock& b) { return b.media_type.size() + b.data.size(); },
                   [](const message::ToolUseBlock& b) {
                     return b.id.size() + b.name.size() + b.input.text.size();
                   },
                   [](const message::ToolResultBlock& b) {
                     return b.tool_use_id.size() + b.content.size();
                   },
                   [](const message::ThinkingBlock& b) {
                     return b.thinking.size() + b.signature.size();
                   },
                   [](const message::RedactedThinkingBlock& b) { return b.data.size(); },
                   [](const message::CommandBlock&) { return std::size_t{0}; },
               },
               block);
    }
  }
  return n;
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
  std::vector<anthropic::MessageParam> out;
  out.reserve(messages.size());
  ForEachPlanned(messages, [&](const MessagePlan& plan) { out.push_back(PlanParam(plan)); });
  return out;
}

std::vector<anthropic::ToolParam> ConvertTools(const std::vector<tool::Definition>& definitions) {
  std::vector<const tool::Definition*> sorted;
  for (const tool::Definition& d : definitions) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<anthropic::ToolParam> out;
  for (const tool::Definition* d : sorted) {
    out.push_back(anthropic::ToolParam{.name = d->name,
                                       .description = d->description,
                                       .input_schema = ReducedSchema(d->input_schema.text)});
  }
  return out;
}

namespace {

// Everything but the conversation.
anthropic::MessageNewParams BuildFrame(const provider::ChatParams& params, bool direct_api) {
  anthropic::MessageNewParams p;
  p.model = direct_api ? DirectModelID(params.model) : params.model;
  p.max_tokens = params.max_tokens;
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
  return p;
}

}  // namespace

anthropic::MessageNewParams BuildParams(const provider::ChatParams& params, bool direct_api) {
  anthropic::MessageNewParams p = BuildFrame(params, direct_api);
  p.messages = ConvertMessages(params.messages);
  return p;
}

anthropic::MessageNewParams BuildBorrowingParams(const provider::ChatParams& params,
                                                 bool direct_api) {
  anthropic::MessageNewParams p = BuildFrame(params, direct_api);
  p.messages_size_hint = ConversationSize(params.messages);
  // A share of the list, not a copy: it keeps the messages as they are now
  // until the request has been sent and dropped.
  const ConversationShape shape = ShapeOf(params.messages.vec());
  p.message_count = shape.last;
  p.write_message = [list = params.messages, shape](anthropic::MessagesWriter& out, std::size_t i) {
    // One plan per thread, its lists kept from message to message: a body
    // is written a message at a time, twice per call (counted, then sent).
    thread_local MessagePlan plan;
    if (PlanAt(list.vec(), shape, i, plan)) WritePlan(out, plan);
  };
  return p;
}

}  // namespace zedod::cli::llm::ziruva
