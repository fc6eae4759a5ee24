/*
 * Turns one inbound sender into a verdict and words the answer for those who must pair. Gate reads
 * the access afresh under the edit lock on every call, removes expired codes, applies policy and
 * allowlist, then looks for a code the sender already holds, and makes a new one only as the last
 * step. PairingReply only formats a verdict and touches no state.
 */
#include "cli/remotecontrol/wechat/gate.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "cli/remotecontrol/wechat/state.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

// Six lowercase hex digits from the cryptographic random source.
std::string RandomPairingCode() {
  auto code = base::RandomHex(3);
  if (code) return *code;
  // The kernel's generator does not fail in practice; a code nobody can
  // guess matters more than this one message, so the sender is told nothing
  // new and can try again.
  return "";
}

}  // namespace

GateResult Gate(std::string_view dir, std::string_view sender, const base::Clock& clock) {
  const int64_t now = base::UnixMilli(clock.Now());
  AccessEditLock lock;
  Access access = LoadAccess(dir, now);

  bool expired = false;
  for (auto it = access.pending.begin(); it != access.pending.end();) {
    // Strictly less: a code made at 0 expires at 3'600'000, is still pending at that millisecond
    // and goes at 3'600'001.
    if (it->second.expires_at < now) {
      it = access.pending.erase(it);
      expired = true;
    } else {
      ++it;
    }
  }
  if (expired) (void)SaveAccess(dir, access);

  // Tested before the allowlist, so "disabled" drops even allowlisted senders.
  if (sender.empty() || access.dm_policy == kPolicyDisabled) return {};
  if (IsAllowed(access, sender)) return {.action = GateAction::kDeliver};
  // Every other policy value, known or not, goes on to pairing.
  if (access.dm_policy == kPolicyAllowlist) return {};

  for (auto& [code, entry] : access.pending) {
    if (entry.sender_id != sender) continue;
    // A new entry starts at replies = 1, so the second message raises it to 2 and the third is
    // dropped here.
    if (entry.replies >= kMaxPairingReplies) return {};
    ++entry.replies;
    (void)SaveAccess(dir, access);
    return {.action = GateAction::kPair, .code = code, .still_pending = true};
  }
  // Tested after the search above, so a sender who already holds a code is still answered when the
  // table is full.
  if (access.pending.size() >= static_cast<std::size_t>(kMaxPending)) return {};

  std::string code = RandomPairingCode();
  // A code that is already pending drops the message, so one code never stands for two senders.
  if (code.empty() || access.pending.contains(code)) return {};
  access.pending.emplace(code, PendingEntry{.sender_id = std::string(sender),
                                            .created_at = now,
                                            .expires_at = now + kPairingLifetimeMs,
                                            .replies = 1});
  (void)SaveAccess(dir, access);
  return {.action = GateAction::kPair, .code = std::move(code), .still_pending = false};
}

std::string PairingReply(const GateResult& verdict) {
  return fmt::format("{} — 在终端运行 /remote-control 进行配对审批，配对码：{}",
                     verdict.still_pending ? "仍在等待配对" : "需要配对验证", verdict.code);
}

}  // namespace zedod::cli::remotecontrol::wechat
