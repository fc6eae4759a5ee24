// The poller: one long-poll loop against the bot service that passes every
// inbound message through the access gate, answers senders awaiting pairing
// and hands allowed texts on as channel tags:
//
//   <channel source="weixin" user_id="U" context_token="T" ts="TIME">TEXT</channel>
//
// A sender's text and the attribute values cannot forge a tag: "<channel"
// and "</channel" inside the text (any letter case) have their "<" written
// as "&lt;", and double quotes inside attribute values as "&quot;"; every
// other character stays as sent.
//
// Failures are written as one line to the log (standard error) and retried
// after 2 seconds, every 30 seconds from the third in a row; a success resets
// the count. The cursor survives restarts in sync_buf.txt.
//
// Run() blocks on the thread the session gives it until its context ends;
// `on_message` is called on that thread with the same context, and must give
// up (return) once the context ends, so a disconnect never waits on a full
// queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cli/remotecontrol/wechat/client.h"
#include "cli/remotecontrol/wechat/records.h"
#include "cli/remotecontrol/wechat/timing.h"

namespace zedod::cli::remotecontrol::wechat {

inline constexpr int kBackoffThreshold = 3;
inline constexpr std::chrono::seconds kShortBackoff{2};
inline constexpr std::chrono::seconds kLongBackoff{30};

using OnMessage = std::function<void(const base::Context& ctx, std::string tagged)>;

struct PollerOptions {
  Timing timing;
  // One line per failure; empty: standard error.
  std::function<void(std::string_view line)> log;
};

class Poller {
 public:
  Poller(std::shared_ptr<const Client> client, std::string state_dir, OnMessage on_message,
         PollerOptions options = {});

  // The loop; returns when `ctx` ends.
  void Run(const base::Context& ctx);

 private:
  void HandleInbound(const base::Context& ctx, const InboundMessage& message);
  void Backoff(const base::Context& ctx, int failures);
  void Log(std::string_view line) const;

  std::shared_ptr<const Client> client_;
  std::string state_dir_;
  OnMessage on_message_;
  PollerOptions options_;
};

// The lines of a message's items, joined by "\n"; "(empty message)" when
// none gives a line.
std::string ExtractText(const InboundMessage& message);

// The channel tag of one delivered message (escaped as described above).
// `time` is the message's time in RFC 3339 form.
std::string ChannelTag(std::string_view user_id, std::string_view context_token,
                       std::string_view time, std::string_view text);

// `create_time_ms` as local RFC 3339 time with whole seconds, or `now` when
// it is 0 or negative.
std::string MessageTime(int64_t create_time_ms, const base::Clock& clock);

}  // namespace zedod::cli::remotecontrol::wechat
