/*
 * Keeps asking the bot service for updates and handles each message on the same thread before
 * asking again. Run owns the cursor and the failure count, while HandleInbound lets the gate
 * decide whether a message becomes a channel tag, a pairing reply or nothing. The text helpers
 * reduce a message's items to plain lines and escape what could close or open a tag. The gate's
 * state and the cursor live under the same state directory.
 */
#include "cli/remotecontrol/wechat/poller.h"

#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "base/time.h"
#include "cli/remotecontrol/wechat/gate.h"
#include "cli/remotecontrol/wechat/state.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

// Tests a prefix, so "channels" and "CHANNEL>" match too, while "channe" is too short. Letters are
// folded by hand for ASCII only, which keeps the result independent of the locale.
bool IsChannelWord(std::string_view s) {
  constexpr std::string_view kWord = "channel";
  if (s.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// "<" of every "<channel" and "</channel" as "&lt;".
std::string EscapeBody(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      // Looks past the "<" and one optional "/". For "</CHANNEL>" the rest is "CHANNEL>", which
      // matches; only the "<" is replaced, and the loop goes on with the "/" as usual.
      std::string_view rest = text.substr(i + 1);
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (IsChannelWord(rest)) {
        out += "&lt;";
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A double quote is what would end the value early, so it alone is replaced: u"1 becomes u&quot;1.
// An "&" stays as it is.
std::string EscapeAttribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Missing content is treated by type: an empty text adds no line, a voice item without a
// transcript or a file without a name leaves a placeholder, and an unknown type is skipped.
std::string ExtractText(const InboundMessage& message) {
  std::vector<std::string> lines;
  for (const Item& item : message.item_list) {
    switch (item.type) {
      case kItemText:
        if (item.text && !item.text->empty()) lines.push_back(*item.text);
        break;
      case kItemImage:
        lines.emplace_back("(image)");
        break;
      case kItemVoice:
        lines.push_back(item.voice_text && !item.voice_text->empty() ? *item.voice_text
                                                                     : "(voice)");
        break;
      case kItemFile:
        lines.push_back(fmt::format("(file: {})", item.file_name && !item.file_name->empty()
                                                      ? *item.file_name
                                                      : "unknown"));
        break;
      case kItemVideo:
        lines.emplace_back("(video)");
        break;
      default:
        break;
    }
  }
  // Also reached when there were items but none gave a line, so the text is never empty.
  if (lines.empty()) return "(empty message)";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string ChannelTag(std::string_view user_id, std::string_view context_token,
                       std::string_view time, std::string_view text) {
  return fmt::format(
      "<channel source=\"weixin\" user_id=\"{}\" context_token=\"{}\" ts=\"{}\">{}</channel>",
      EscapeAttribute(user_id), EscapeAttribute(context_token), EscapeAttribute(time),
      EscapeBody(text));
}

std::string MessageTime(int64_t create_time_ms, const base::Clock& clock) {
  const base::TimePoint t = create_time_ms > 0 ? base::FromUnixMilli(create_time_ms) : clock.Now();
  return base::FormatRFC3339(t, base::Zone::kLocal);
}

Poller::Poller(std::shared_ptr<const Client> client, std::string state_dir, OnMessage on_message,
               PollerOptions options)
    : client_(std::move(client)),
      state_dir_(std::move(state_dir)),
      on_message_(std::move(on_message)),
      options_(std::move(options)) {}

void Poller::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  // The default log writes straight to the descriptor. Callers end the line themselves with "\n";
  // none is added here.
  std::string text(line);
  (void)::write(STDERR_FILENO, text.data(), text.size());
}

// The count includes the failure just met: 1 and 2 wait 2 s, 3 and above 30 s. A sleep cut short
// by the context needs no handling, as Run tests the context next.
void Poller::Backoff(const base::Context& ctx, int failures) {
  (void)options_.timing.Sleep(ctx, failures < kBackoffThreshold ? kShortBackoff : kLongBackoff);
}

void Poller::Run(const base::Context& ctx) {
  (void)platform::os::MkdirAll(state_dir_, 0700);
  // Picks up where the last run stopped; the cursor then lives in this variable, and the file is
  // only written.
  std::string cursor = LoadCursor(state_dir_);
  int failures = 0;
  while (!ctx.Done()) {
    auto updates = client_->GetUpdates(ctx, cursor);
    // Counted before the outcome is known, so both failure branches log and wait with a number
    // that includes this attempt. A success sets it back to 0 at the end.
    ++failures;
    if (!updates) {
      // A disconnect during the long poll is a normal end, so it is neither logged nor waited on.
      if (ctx.Done()) return;
      Log(fmt::format("weixin: poll error ({}/{}): {}\n", failures, kBackoffThreshold,
                      updates.error().What()));
      Backoff(ctx, failures);
      continue;
    }
    // The call succeeded but the service refused it. Such an answer changes neither the cursor nor
    // the messages and counts like a failed call.
    if (updates->ret != 0) {
      Log(fmt::format("weixin: getupdates ret={} errmsg={} ({}/{})\n", updates->ret,
                      updates->errmsg, failures, kBackoffThreshold));
      Backoff(ctx, failures);
      continue;
    }
    if (!updates->get_updates_buf.empty()) {
      // Taken over and saved before the messages are handled, so a restart midway asks with the
      // new cursor instead of the one that brought this batch.
      cursor = updates->get_updates_buf;
      (void)SaveCursor(state_dir_, cursor);
    }
    // Handled in order on this thread, so a callback that blocks also holds back the next poll.
    for (const InboundMessage& message : updates->msgs) HandleInbound(ctx, message);
    failures = 0;
  }
}

void Poller::HandleInbound(const base::Context& ctx, const InboundMessage& message) {
  // Tested before the gate, so other message types and messages without a sender cannot use up a
  // pairing code.
  if (message.message_type != kMessageFromUser || message.from_user_id.empty()) return;
  const GateResult verdict = Gate(state_dir_, message.from_user_id, *options_.timing.clock);
  switch (verdict.action) {
    case GateAction::kDeliver:
      if (on_message_) {
        on_message_(ctx, ChannelTag(message.from_user_id, message.context_token,
                                    MessageTime(message.create_time_ms, *options_.timing.clock),
                                    ExtractText(message)));
      }
      break;
    case GateAction::kPair:
      // A reply is sent only with the message's context token. The gate has already stored or
      // counted the code by now, whether or not a reply goes out.
      if (!message.context_token.empty()) {
        auto sent = client_->SendMessage(ctx, message.from_user_id, PairingReply(verdict),
                                         message.context_token);
        // A failed reply is only logged; it neither stops the batch nor adds to the poll failures.
        if (!sent) Log(fmt::format("weixin: pairing reply failed: {}\n", sent.error().What()));
      }
      break;
    case GateAction::kDrop:
      break;
  }
}

}  // namespace zedod::cli::remotecontrol::wechat
