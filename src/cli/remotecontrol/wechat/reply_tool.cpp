/*
 * Lets the model answer a user: Definition hands out the tool's text and input schema, and Execute
 * decodes the input, checks it, cuts the reply with Chunk and sends the pieces through the client.
 * The checks come before the first send, so a refused call sends nothing. The access file is read
 * during each call, so an edit to the allowlist or the limit counts from the next one. A failed
 * send stops the loop, but pieces already sent stay sent.
 */
#include "cli/remotecontrol/wechat/reply_tool.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "cli/remotecontrol/wechat/state.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

namespace json = base::json;

// The rule on when to use the tool lives in this text alone: Execute checks the token and the
// allowlist, not where the latest message came from.
constexpr std::string_view kDescription =
    "Reply to a WeChat user. ONLY use this tool when the most recent user message is a "
    "<channel source=\"weixin\"> message. If the most recent user message is typed directly in "
    "the terminal (not a <channel> tag), do NOT use this tool. Pass user_id and context_token "
    "exactly as they appear in the <channel> tag attributes.";

std::string ReplySchema() {
  json::Writer w;
  w.BeginObject();
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  const auto property = [&](std::string_view name, std::string_view description) {
    w.Key(name).BeginObject().Key("type").String("string");
    w.Key("description").String(description).EndObject();
  };
  property("user_id", "The from_user_id from the inbound message.");
  property("text", "The reply text to send.");
  property("context_token", "context_token from the inbound message. Required for delivery.");
  w.EndObject();
  w.Key("required").BeginArray().String("user_id").String("text").String("context_token");
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish().value_or("{}");  // fixed texts: cannot fail
}

struct ReplyInput {
  std::string user_id;
  std::string text;
  std::string context_token;
};

base::Result<ReplyInput> DecodeReply(std::string_view input) {
  auto value = json::Parse(input);
  if (!value) return base::Fail(value.error());
  ReplyInput in;
  // Plain null leaves the fields empty, and Execute then refuses the call for its missing
  // context_token.
  if (value->is_null()) return in;
  auto st = json::RecordReader(*value)
                .Str("user_id", in.user_id)
                .Str("text", in.text)
                .Str("context_token", in.context_token)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA5 & 0xC0 is 0x80, while the leading byte
// 0xC2 gives 0xC0.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string> Chunk(std::string_view text, int64_t limit) {
  if (limit <= 0 || limit > kMaxPiece) limit = kMaxPiece;
  const auto n = static_cast<std::size_t>(limit);
  std::vector<std::string> pieces;
  // Empty text also leaves here, as one empty piece, so the result holds at least one element.
  if (text.size() <= n) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::string_view rest = text;
  while (rest.size() > n) {
    const std::string_view window = rest.substr(0, n);
    // A line break counts only past the middle, which keeps an early one from making a tiny piece:
    // with limit 100, a blank line at 60 is a cut and one at 40 is not.
    const std::size_t half = n / 2;
    std::size_t cut = n;
    const std::size_t blank = window.rfind("\n\n");
    const std::size_t line = window.rfind('\n');
    const std::size_t space = window.rfind(' ');
    if (blank != std::string_view::npos && blank > half) {
      cut = blank;
    } else if (line != std::string_view::npos && line > half) {
      cut = line;
    } else if (space != std::string_view::npos && space > 0) {
      // A space at 0 does not qualify, since a cut of 0 would remove nothing and the loop would
      // not end. The space itself is kept and opens the next piece.
      cut = space;
    } else {
      // Back to the first byte of the character the limit falls in.
      std::size_t back = n;
      while (back > 0 && IsContinuation(rest[back])) --back;
      // If the search ran down to 0, `cut` stays n, so the loop still moves forward.
      if (back > 0) cut = back;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  }
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

ReplyTool::ReplyTool(std::shared_ptr<const Client> client, std::string state_dir,
                     const base::Clock& clock)
    : client_(std::move(client)), state_dir_(std::move(state_dir)), clock_(clock) {}

tool::Definition ReplyTool::Definition() const {
  return tool::Definition{
      .name = std::string(kReplyToolName),
      .description = std::string(kDescription),
      .input_schema = {ReplySchema()},
      .supports_parallel = false,
  };
}

base::Result<tool::ToolResult> ReplyTool::Execute(const base::Context& ctx,
                                                  std::string_view input) {
  auto in = DecodeReply(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->context_token.empty()) return base::Fail(base::Error("context_token is required"));
  // LoadAccess uses the time only to name the copy it sets aside when access.json cannot be
  // decoded.
  const int64_t now = base::UnixMilli(clock_.Now());
  if (!IsAllowed(LoadAccess(state_dir_, now), in->user_id)) {
    return base::Fail(base::Errorf("user {} is not allowlisted", in->user_id));
  }
  const int64_t configured = LoadAccess(state_dir_, now).text_chunk_limit;
  // Out-of-range settings fall back to the maximum: 0 and 5000 both become 2000, while 1000 is
  // kept.
  const int64_t limit = configured >= 1 && configured <= kMaxPiece ? configured : kMaxPiece;
  int sent = 0;
  for (const std::string& piece : Chunk(in->text, limit)) {
    if (auto st = client_->SendMessage(ctx, in->user_id, piece, in->context_token); !st) {
      return base::Fail(base::Wrap(st.error(), "send failed"));
    }
    ++sent;
  }
  return tool::TextResult(fmt::format("sent {} chunk(s)", sent));
}

}  // namespace zedod::cli::remotecontrol::wechat
