/*
 * Reads tool results, builds the common ones and carries per-call values in a context. A result
 * may mix kinds of content blocks, and the readers look only at the tool-result blocks, so an
 * image adds no text. Each context value has a setter and a getter that share a file-private key,
 * which makes this pair the way to reach it from other files. A partial result travels as an
 * error's payload and is found again by its type.
 */
#include "tool/tool.h"

#include <algorithm>
#include <utility>

namespace zedod::tool {
namespace {

// The recorded answer, under a key no other package can name.
struct UserInput {
  std::string answer;
};
constexpr base::ContextKey<UserInput> kUserInputKey;
constexpr base::ContextKey<std::string> kToolCallIDKey;
constexpr base::ContextKey<bool> kPassthroughOnlyKey;

}  // namespace

const base::Error kErrPermissionDenied = base::Error::Sentinel("permission denied");

std::string ToolResult::Output() const {
  for (const auto& block : content) {
    if (const auto* result = std::get_if<message::ToolResultBlock>(&block)) return result->content;
  }
  return std::string();
}

std::string ToolResult::AllOutput() const {
  std::string out;
  // A flag is used because testing out for emptiness would lose a separator: the texts "" and "b"
  // must give a line feed and then "b".
  bool first = true;
  for (const auto& block : content) {
    const auto* result = std::get_if<message::ToolResultBlock>(&block);
    if (result == nullptr) continue;
    if (!first) out += '\n';
    out += result->content;
    first = false;
  }
  return out;
}

bool ToolResult::Failed() const {
  // Content that is empty or holds only images has no block to flag and so does not count as
  // failed.
  return std::any_of(content.begin(), content.end(), [](const message::ContentBlock& block) {
    const auto* result = std::get_if<message::ToolResultBlock>(&block);
    return result != nullptr && result->is_error;
  });
}

InterruptKind OrApproval(std::string_view kind) {
  return InterruptKind(kind.empty() ? kInterruptApproval : kind);
}

base::Error WithPartialResult(base::Error err, ToolResult partial) {
  return err.WithPayload(std::move(partial));
}

const ToolResult* PartialResult(const base::Error& err) { return base::As<ToolResult>(err); }

ToolResult TextResult(std::string text) {
  ToolResult result;
  result.content.emplace_back(message::ToolResultBlock{"", std::move(text), false});
  return result;
}

ToolResult ImageResult(std::string media_type, std::string data) {
  ToolResult result;
  result.content.emplace_back(message::ToolResultBlock{"", "(Image)", false});
  result.content.emplace_back(message::ImageBlock{std::move(media_type), std::move(data)});
  return result;
}

std::string MetricToolName(std::string_view name) {
  // Both underscores are part of the prefix: "mcp__files__read" becomes "mcp", while "mcp_x" stays
  // as it is.
  return name.starts_with("mcp__") ? std::string("mcp") : std::string(name);
}

base::Context WithUserInput(const base::Context& ctx, std::string answer) {
  return base::WithValue(ctx, kUserInputKey, UserInput{std::move(answer)});
}

std::optional<std::string> UserInputFromContext(const base::Context& ctx) {
  // An empty answer is still an answer and is returned as an empty string; only a context without
  // the key gives nullopt.
  if (const UserInput* input = ctx.Value(kUserInputKey)) return input->answer;
  return std::nullopt;
}

base::Context WithToolCallID(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, kToolCallIDKey, std::move(id));
}

std::optional<std::string> ToolCallIDFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(kToolCallIDKey);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

base::Context WithPassthroughOnly(const base::Context& ctx) {
  return base::WithValue(ctx, kPassthroughOnlyKey, true);
}

bool PassthroughOnlyFromContext(const base::Context& ctx) {
  const bool* set = ctx.Value(kPassthroughOnlyKey);
  // A context without the mark reads as false, the same as one marked false.
  return set != nullptr && *set;
}

}  // namespace zedod::tool
