// What the WeChat channel keeps on disk under ~/.zedod/channels/weixin: the
// bot's login (credentials.json), the access policy with its allowlist and
// pending pairings (access.json) and the long-poll cursor (sync_buf.txt).
//
// The JSON files are replaced whole by rename ("<file>.tmp", mode 0600, in a
// folder made with mode 0700), so a reader sees the old or the new file,
// never a part. Read-change-writes of access.json (the gate, the login's
// allowlist addition) are serialised inside the process by one lock, so two
// of them cannot lose each other's change.
//
// Callers: the poller's thread (gate, cursor), the agent's tool thread (the
// reply tool reads the access), the login's worker thread (credentials and
// allowlist), the remote-control panel (removing the credentials).
// THREAD-SAFETY: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::cli::remotecontrol::wechat {

// The bot's login.
struct Credentials {
  std::string token;       // authorises every API call
  std::string base_url;    // "baseUrl": the bot service of this bot
  std::string user_id;     // "userId": the owner who scanned the QR code; optional
  std::string account_id;  // "accountId": the bot's account; optional
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// One pairing waiting for approval.
struct PendingEntry {
  std::string sender_id;   // "senderId"
  int64_t created_at = 0;  // "createdAt", Unix ms
  int64_t expires_at = 0;  // "expiresAt", Unix ms: createdAt + one hour
  int64_t replies = 0;     // pairing replies sent so far
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

inline constexpr std::string_view kPolicyPairing = "pairing";
inline constexpr std::string_view kPolicyAllowlist = "allowlist";
inline constexpr std::string_view kPolicyDisabled = "disabled";

// The access policy.
struct Access {
  std::string dm_policy{kPolicyPairing};        // "dmPolicy"
  std::vector<std::string> allow_from;          // "allowFrom"
  std::map<std::string, PendingEntry> pending;  // pairing code to entry
  std::string ack_text;                         // "ackText": kept, unused; optional
  int64_t text_chunk_limit = 0;                 // "textChunkLimit"; optional
  friend bool operator==(const Access&, const Access&) = default;
};

// "<home>/.zedod/channels/weixin", or "" when the home folder is unknown.
std::string DefaultStateDir();

// The credentials, or nullopt when the file is missing, unreadable, does not
// parse, or lacks the token or the base URL.
std::optional<Credentials> LoadCredentials(std::string_view dir);
base::Status SaveCredentials(std::string_view dir, const Credentials& credentials);
// Deletes credentials.json; a missing file is an error too.
base::Status RemoveCredentials(std::string_view dir);

// Policy "pairing", nobody allowed, nothing pending.
Access DefaultAccess();
// Never fails: a missing or unreadable file gives the defaults; one that does
// not parse is renamed "access.json.corrupt-<unix ms>" (`now_ms`) and the
// defaults apply. Gaps are filled: an empty policy reads as "pairing".
Access LoadAccess(std::string_view dir, int64_t now_ms);
base::Status SaveAccess(std::string_view dir, const Access& access);
// Appends `user` to allowFrom unless it is there already.
base::Status AddToAllowlist(std::string_view dir, std::string_view user, int64_t now_ms);
// Whether `user` is in allowFrom (exact comparison).
bool IsAllowed(const Access& access, std::string_view user);

// The long-poll cursor, trimmed; "" when the file is missing.
std::string LoadCursor(std::string_view dir);
// Written in place, mode 0600, no final newline.
base::Status SaveCursor(std::string_view dir, std::string_view cursor);

// The file texts, as written: JSON indented by two spaces, one final newline.
std::string EncodeCredentials(const Credentials& credentials);
std::string EncodeAccess(const Access& access);

// Holds the process-wide lock of access.json read-change-writes for its
// lifetime (used by the gate and AddToAllowlist).
class AccessEditLock {
 public:
  AccessEditLock();
  ~AccessEditLock();
  AccessEditLock(const AccessEditLock&) = delete;
  AccessEditLock& operator=(const AccessEditLock&) = delete;
};

}  // namespace zedod::cli::remotecontrol::wechat
