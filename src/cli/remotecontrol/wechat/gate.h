// The access gate: for every inbound sender, whether the message reaches the
// agent (Deliver), is answered with a pairing code (Pair) or is dropped.
//
// Only allowlisted senders are delivered. Under the "pairing" policy an
// unknown sender gets a new code with the first message, a still-waiting
// reply with the second and silence from the third until the code expires an
// hour after it was made; at most three codes are pending at once.
//
// Called on the poller's thread; the read-change-write of access.json holds
// the state's edit lock, so any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace zedod::cli::remotecontrol::wechat {

enum class GateAction { kDrop, kDeliver, kPair };

struct GateResult {
  GateAction action = GateAction::kDrop;
  std::string code;            // the pairing code, for kPair
  bool still_pending = false;  // kPair: the code was issued earlier
  friend bool operator==(const GateResult&, const GateResult&) = default;
};

inline constexpr int64_t kPairingLifetimeMs = 3'600'000;
inline constexpr int kMaxPending = 3;
inline constexpr int kMaxPairingReplies = 2;

// The verdict for `sender`; saves the access when it changed (expired
// entries removed, a code issued or counted), ignoring a failed save.
GateResult Gate(std::string_view dir, std::string_view sender,
                const base::Clock& clock = base::SystemClock());

// The pairing reply for a Pair verdict, always in Simplified Chinese.
std::string PairingReply(const GateResult& verdict);

}  // namespace zedod::cli::remotecontrol::wechat
