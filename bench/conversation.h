// A conversation shaped like a working session, for the benchmarks that
// write or convert one: prompts, replies with reasoning, text and tool calls,
// and tool results, each linked to the one before.
#pragma once

#include <string>

#include "message/message.h"

namespace zedod::bench {

// The i-th message of the conversation.
inline message::Message Nth(int i) {
  std::string para;
  for (int k = 0; k < 3 + i % 5; ++k) para += "The function <parse> returns & logs each \"line\". ";
  message::Message m{.uuid = "m" + std::to_string(i),
                     .parent_uuid = i == 0 ? "" : "m" + std::to_string(i - 1)};
  switch (i % 3) {
    case 0:
      m.role = "user";
      m.content.push_back(message::TextBlock{.text = "Please fix the parser. " + para});
      break;
    case 1:
      m.role = "assistant";
      m.usage = message::TokenUsage{.input_tokens = 12000, .output_tokens = 800};
      m.meta = message::MessageMeta{.provider = "anthropic", .model = "anthropic/ziruva-apex-4.8"};
      m.content.push_back(
          message::ThinkingBlock{.thinking = para, .signature = std::string(120, 'S')});
      m.content.push_back(message::TextBlock{.text = para});
      m.content.push_back(message::ToolUseBlock{
          .id = "toolu_" + std::to_string(i),
          .name = "Edit",
          .input = {
              R"({"file_path":"/src/main.cpp","old_string":"int main() {\n  return 0;\n}",)"
              R"("new_string":"int main() {\n  run();\n  return 0;\n}","replace_all":false})"}});
      break;
    default:
      m.role = "user";
      m.content.push_back(message::ToolResultBlock{.tool_use_id = "toolu_" + std::to_string(i - 1),
                                                   .content = para + para});
      break;
  }
  return m;
}

}  // namespace zedod::bench
