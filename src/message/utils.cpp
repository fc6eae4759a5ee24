/*
 * Builds and cleans user messages, removes reasoning blocks by provider or model, estimates token
 * counts and makes tool use ids fit a limited character set. Messages to be filtered or counted
 * come in by const reference, and results are new values. FilterReasoning holds the shared walk
 * behind two of the filters. UsageTotal and EstimateSingleMessage together feed the estimates for
 * a whole list, where a recorded usage is preferred to an estimate.
 */
#include "message/utils.h"

#include <algorithm>
#include <type_traits>

#include "base/crypto.h"
#include "base/utf8.h"

namespace zedod::message {

Message NewUserMessage(std::string text) {
  return NewUserMessageWithBlocks({TextBlock{.text = std::move(text)}});
}

Message NewUserMessageWithBlocks(std::vector<ContentBlock> blocks) {
  Message m;
  m.role = kRoleUser;
  m.content = std::move(blocks);
  return m;
}

TextBlock NewReminderBlock(std::string text, std::string source) {
  return TextBlock{.text = std::move(text), .reminder_source = std::move(source)};
}

Message CleanUserMessage(const Message& message) {
  constexpr std::string_view kOpen = "<command>";
  constexpr std::string_view kClose = "</command>";
  std::vector<ContentBlock> kept;
  bool changed = false;
  for (const auto& block : message.content) {
    const auto* text = std::get_if<TextBlock>(&block);
    if (text == nullptr) {
      kept.push_back(block);
      continue;
    }
    if (!text->reminder_source.empty()) {
      changed = true;
      continue;
    }
    const std::string_view body = text->text;
    // Text that begins with the open tag is cut through the first close tag and the newlines after
    // it. A tag later in the text, or one without its close, leaves the block alone.
    const std::size_t close = body.find(kClose);
    if (body.starts_with(kOpen) && close != std::string_view::npos) {
      changed = true;
      std::string_view rest = body.substr(close + kClose.size());
      while (rest.starts_with('\n')) rest.remove_prefix(1);
      if (rest.empty()) continue;
      // Copied first, so the block's other fields, such as cache, survive the new text.
      TextBlock replaced = *text;
      replaced.text = std::string(rest);
      kept.push_back(std::move(replaced));
      continue;
    }
    kept.push_back(block);
  }
  // When nothing would be left the original is returned, reminders included, so cleaning does not
  // empty a message.
  if (!changed || kept.empty()) return message;
  Message out = message;
  out.content = std::move(kept);
  return out;
}

namespace {

bool IsReasoning(const ContentBlock& block) {
  return std::holds_alternative<ThinkingBlock>(block) ||
         std::holds_alternative<RedactedThinkingBlock>(block);
}

std::vector<ContentBlock> WithoutReasoning(const std::vector<ContentBlock>& blocks) {
  std::vector<ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    if (!IsReasoning(b)) out.push_back(b);
  }
  return out;
}

// Keeps assistant messages for which `keep` holds; strips the reasoning of
// the others and drops those left empty.
template <class Keep>
std::vector<Message> FilterReasoning(const std::vector<Message>& messages, Keep keep) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role != kRoleAssistant || keep(m)) {
      out.push_back(m);
      continue;
    }
    Message stripped = m;
    stripped.content = WithoutReasoning(m.content);
    if (!stripped.content.empty()) out.push_back(std::move(stripped));
  }
  return out;
}

}  // namespace

std::vector<Message> FilterReasoningForProvider(const std::vector<Message>& messages,
                                                std::string_view provider) {
  // An assistant message without meta or with an empty provider counts as foreign and loses its
  // reasoning, even when provider is empty too.
  return FilterReasoning(messages, [&](const Message& m) {
    return m.meta && !m.meta->provider.empty() && m.meta->provider == provider;
  });
}

std::vector<Message> StripReasoningFromOtherModels(const std::vector<Message>& messages,
                                                   std::string_view model) {
  return FilterReasoning(messages, [&](const Message& m) {
    return m.meta && !m.meta->model.empty() && m.meta->model == model;
  });
}

std::vector<Message> StripReasoningFromProvider(const std::vector<Message>& messages,
                                                std::string_view provider) {
  // An empty provider would otherwise match messages whose meta names none.
  if (provider.empty()) return messages;
  std::vector<Message> out = messages;
  for (auto& m : out) {
    if (m.role == kRoleAssistant && m.meta && m.meta->provider == provider) {
      // A message left without blocks stays in the list, unlike in FilterReasoning, so positions
      // match the input.
      m.content = WithoutReasoning(m.content);
    }
  }
  return out;
}

int64_t EstimateSingleMessage(const Message& message) {
  int64_t total = 0;
  for (const auto& block : message.content) {
    total += std::visit(
        [](const auto& b) -> int64_t {
          using T = std::decay_t<decltype(b)>;
          auto len = [](const std::string& s) { return static_cast<int64_t>(s.size()); };
          if constexpr (std::is_same_v<T, TextBlock>) {
            // Sizes are bytes, and each block is rounded down by itself: two texts of 5 bytes give
            // 1 + 1, not 3.
            return len(b.text) / 3;
          } else if constexpr (std::is_same_v<T, ToolUseBlock>) {
            return (len(b.name) + len(b.input.text)) / 3;
          } else if constexpr (std::is_same_v<T, ToolResultBlock>) {
            return len(b.content) / 3;
          } else if constexpr (std::is_same_v<T, ThinkingBlock>) {
            return len(b.thinking) / 3;
          } else if constexpr (std::is_same_v<T, RedactedThinkingBlock>) {
            return (len(b.data) * 3 / 4) / 3;
          } else if constexpr (std::is_same_v<T, ImageBlock>) {
            // Four base64 characters hold three bytes: 100000 characters are 75000 bytes and give
            // 100, while 30000 give 30 and are raised to 85.
            return std::max<int64_t>((len(b.data) * 3 / 4) / 750, 85);
          } else {
            return 0;
          }
        },
        block);
  }
  // Even a message with no blocks counts as 1.
  return std::max<int64_t>(total, 1);
}

namespace {

int64_t UsageTotal(const TokenUsage& u) {
  return u.input_tokens + u.output_tokens + u.cache_read_input_tokens +
         u.cache_creation_input_tokens;
}

}  // namespace

int64_t EstimateMessageTokens(const std::vector<Message>& messages) {
  std::size_t from = 0;
  int64_t total = 0;
  // The newest usage stands for its message and everything before it, so only later ones are
  // estimated. With usage 10 + 2 + 5 + 7 on message 3 of five (counted from 0), the result is 24
  // plus the estimate of message 4.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].usage) {
      total = UsageTotal(*messages[i].usage);
      from = i + 1;
      break;
    }
  }
  for (std::size_t i = from; i < messages.size(); ++i) total += EstimateSingleMessage(messages[i]);
  return total;
}

int64_t EstimateMessageTokensForProvider(const std::vector<Message>& messages,
                                         std::string_view provider) {
  int64_t total = 0;
  // Walks from the newest message back and stops at the first usage that counts, with the same
  // keep test as FilterReasoningForProvider but without copying the whole list.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    const bool kept = m.role != kRoleAssistant ||
                      (m.meta && !m.meta->provider.empty() && m.meta->provider == provider);
    const bool has_reasoning =
        !kept && std::any_of(m.content.begin(), m.content.end(), IsReasoning);
    if (!has_reasoning) {
      if (m.usage) return total + UsageTotal(*m.usage);
      total += EstimateSingleMessage(m);
      continue;
    }
    // Rare: only a message that carries another vendor's reasoning is copied.
    Message stripped = m;
    stripped.content = WithoutReasoning(m.content);
    // Skipped before its usage is looked at, so the walk goes on to an older message.
    if (stripped.content.empty()) continue;  // the filter drops it
    if (stripped.usage) return total + UsageTotal(*stripped.usage);
    total += EstimateSingleMessage(stripped);
  }
  return total;
}

int64_t LastUsageTotalAll(const std::vector<Message>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].usage) return UsageTotal(*messages[i].usage);
  }
  return 0;
}

namespace {

constexpr std::size_t kMaxToolUseIDLength = 256;

bool IsIDChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string NormalizeToolUseID(std::string_view id) {
  if (id.empty()) return {};
  if (id.size() <= kMaxToolUseIDLength &&
      std::all_of(id.begin(), id.end(), [](char c) { return IsIDChar(c); })) {
    return std::string(id);
  }
  std::string clean;
  clean.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (IsIDChar(c)) {
      clean += static_cast<char>(c);
      ++i;
    } else {
      clean += '_';
      // A character of several bytes becomes one underscore. The width has to be at least 1, or
      // the loop would not advance.
      i += static_cast<std::size_t>(base::DecodeRune(id.substr(i)).width);
    }
  }
  // The suffix comes from the original id, so a.b and a/b, both cleaned to a_b, still end
  // differently unless the 8 hash digits clash. It has 1 + 8 characters, so the cleaned part is
  // cut to 256 - 9 = 247.
  std::string suffix = "_";
  suffix.append(std::string_view(base::Sha256Hex(id)).substr(0, 8));
  if (clean.size() > kMaxToolUseIDLength - suffix.size()) {
    clean.resize(kMaxToolUseIDLength - suffix.size());
  }
  return clean + suffix;
}

}  // namespace zedod::message
