// Test helpers shared by the model-client tests: stream events as short
// readable lines, and message builders.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "message/message.h"
#include "provider/provider.h"

namespace zedod::cli::llm::testing {

// "text:<t>", "think:<t>", "sig:<s>", "boundary", "start:<id>:<name>[:<sig>]",
// "input:<json>", "done:<stop>:<in>/<out>/<cache read>/<cache write>",
// "error:<text>".
inline std::string Describe(const provider::StreamEvent& event) {
  struct V {
    std::string operator()(const provider::TextDeltaEvent& e) { return "text:" + e.text; }
    std::string operator()(const provider::ThinkingDeltaEvent& e) { return "think:" + e.thinking; }
    std::string operator()(const provider::SignatureDeltaEvent& e) { return "sig:" + e.signature; }
    std::string operator()(const provider::ThinkingBlockBoundaryEvent&) { return "boundary"; }
    std::string operator()(const provider::ToolUseStartEvent& e) {
      return "start:" + e.id + ":" + e.name + (e.signature.empty() ? "" : ":" + e.signature);
    }
    std::string operator()(const provider::ToolInputDeltaEvent& e) {
      return "input:" + e.partial_json;
    }
    std::string operator()(const provider::MessageCompleteEvent& e) {
      return fmt::format("done:{}:{}/{}/{}/{}", e.stop_reason, e.usage.input_tokens,
                         e.usage.output_tokens, e.usage.cache_read_input_tokens,
                         e.usage.cache_creation_input_tokens);
    }
    std::string operator()(const provider::ErrorEvent& e) { return "error:" + e.err.What(); }
  };
  return std::visit(V{}, event);
}

// Every event until the stream closes (at most 20 s), described; the
// ErrorEvents' errors also land in `errors` when given.
inline std::vector<std::string> Drain(const provider::EventStream& stream,
                                      std::vector<base::Error>* errors = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  std::vector<std::string> out;
  while (auto ev = stream->Receive(ctx)) {
    if (errors != nullptr) {
      if (const auto* e = std::get_if<provider::ErrorEvent>(&*ev)) errors->push_back(e->err);
    }
    out.push_back(Describe(*ev));
  }
  if (ctx.Done()) out.push_back("<timed out>");
  cancel();
  return out;
}

inline message::Message Msg(std::string role, std::vector<message::ContentBlock> blocks,
                            std::string provider = "", std::string model = "") {
  message::Message m{.role = std::move(role), .content = std::move(blocks)};
  if (!provider.empty() || !model.empty()) {
    m.meta = message::MessageMeta{.provider = std::move(provider), .model = std::move(model)};
  }
  return m;
}

// The content blocks by their short names, for the request builders' tests
// (`using namespace testing::blocks;`).
namespace blocks {
using message::CommandBlock;
using message::ImageBlock;
using message::RedactedThinkingBlock;
using message::TextBlock;
using message::ThinkingBlock;
using message::ToolResultBlock;
using message::ToolUseBlock;
}  // namespace blocks

}  // namespace zedod::cli::llm::testing
