/*
 * Keeps the channel's state in one folder: credentials.json, access.json and sync_buf.txt. The two
 * JSON records are written through WriteJSON, EncodeIndented and AtomicWrite; the cursor is plain
 * text written in place. Loading reads a bounded file, parses and decodes it, and answers trouble
 * with a default or no value, while saving reports a status. LoadAccess and SaveAccess take no
 * lock themselves, so code that changes access.json holds an AccessEditLock from the load through
 * the save. That lock works between threads of one process, not between processes.
 */
#include "cli/remotecontrol/wechat/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::remotecontrol::wechat {

// Found by argument lookup from the JSON writer.
void WriteJSON(base::json::Writer& w, const Credentials& c) {
  w.BeginObject();
  w.Key("token").String(c.token);
  w.Key("baseUrl").String(c.base_url);
  w.StringIfNotEmpty("userId", c.user_id);
  w.StringIfNotEmpty("accountId", c.account_id);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const PendingEntry& e) {
  w.BeginObject();
  w.Key("senderId").String(e.sender_id);
  w.Key("createdAt").Int(e.created_at);
  w.Key("expiresAt").Int(e.expires_at);
  w.Key("replies").Int(e.replies);
  w.EndObject();
}

// The overloads that the writer looks up stay outside the unnamed namespace: argument lookup
// ignores the implicit using-directive that makes such a namespace visible, and would miss them
// there.
void WriteJSON(base::json::Writer& w, const Access& a) {
  w.BeginObject();
  w.Key("dmPolicy").String(a.dm_policy);
  w.Key("allowFrom").BeginArray();
  for (const auto& id : a.allow_from) w.String(id);
  w.EndArray();
  w.Key("pending").BeginObject();
  for (const auto& [code, entry] : a.pending) {  // std::map: sorted, as a plain map is written
    w.Key(code);
    WriteJSON(w, entry);
  }
  w.EndObject();
  // The optional settings are left out when empty or zero, whereas allowFrom and pending are
  // written even when they hold nothing.
  w.StringIfNotEmpty("ackText", a.ack_text);
  w.IntIfNotZero("textChunkLimit", a.text_chunk_limit);
  w.EndObject();
}

namespace {

namespace json = base::json;
namespace os = platform::os;

// Owner-only modes for the folder and its files, as credentials.json holds a token in plain text.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// State files are a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxStateFile = 4 << 20;

std::mutex& AccessMutex() {
  static std::mutex mu;  // serialises read-change-writes of access.json
  return mu;
}

// Adds a slash only where one is needed: "/a" and "/a/" with "b" both give "/a/b". An empty `dir`
// gives the bare name, a path relative to the working directory.
std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

template <class T>
std::string EncodeIndented(const T& record) {
  // Strings and integers only: the writer cannot fail (invalid UTF-8 becomes U+FFFD).
  auto text = json::WriteRecordIndented(record);
  return (text ? *text : std::string("{}")) + "\n";
}

// "<path>.tmp" with mode 0600 in a folder made with mode 0700, then renamed
// over `path`.
base::Status AtomicWrite(std::string_view dir, std::string_view name, std::string_view content) {
  if (auto st = os::MkdirAll(dir, kDirMode); !st) return st;
  const std::string path = Join(dir, name);
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted save may have left behind, and O_NOFOLLOW makes the open
  // fail if the temporary name is a symbolic link.
  auto fd = os::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kFileMode);
  if (!fd) return base::Fail(fd.error());
  // A leftover temporary file keeps its old mode through O_CREAT; the umask
  // may narrow a new one further, never widen it.
  if (::fchmod(fd->get(), kFileMode) != 0) {
    // Kept before the unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(os::PathError("chmod", tmp, err));
  }
  auto st = os::WriteAll(fd->get(), content, tmp);
  // Closing can still report a write error, so its status is checked before the file may replace
  // the old one.
  if (st) st = fd->Close(tmp);
  // Both names lie in the same folder, so the rename swaps the file in one step: a reader finds
  // the old content or the new, not a half-written file.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = base::Fail(os::PathError("rename", tmp, errno));
  }
  // After a failure the old file is still in place, and only the temporary one is removed.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Result<Credentials> DecodeCredentials(const json::Json& v) {
  Credentials c;
  // Null decodes to empty credentials, which LoadCredentials then turns down for the empty token.
  if (v.is_null()) return c;
  auto st = json::RecordReader(v)
                .Str("token", c.token)
                .Str("baseUrl", c.base_url)
                .Str("userId", c.user_id)
                .Str("accountId", c.account_id)
                .Done();
  if (!st) return base::Fail(st.error());
  return c;
}

base::Result<Access> DecodeAccess(const json::Json& v) {
  Access a;
  // Cleared so that a file without dmPolicy shows up as empty; LoadAccess then fills in
  // kPolicyPairing and does not depend on the default in Access.
  a.dm_policy.clear();
  if (v.is_null()) return a;
  auto st = json::RecordReader(v)
                .Str("dmPolicy", a.dm_policy)
                .StrList("allowFrom", a.allow_from)
                .Member("pending",
                        [&](const json::Json& p, const std::string& path) -> base::Status {
                          if (!p.is_object())
                            return base::Fail(base::Errorf("json: {} is not an object", path));
                          for (const auto& [code, raw] : p.items()) {
                            PendingEntry e;
                            // A null entry keeps its code and gets the default values; a malformed
                            // one fails the whole file.
                            if (!raw.is_null()) {
                              auto read = json::RecordReader(raw, path + "." + code)
                                              .Str("senderId", e.sender_id)
                                              .Int("createdAt", e.created_at)
                                              .Int("expiresAt", e.expires_at)
                                              .Int("replies", e.replies)
                                              .Done();
                              if (!read) return read;
                            }
                            a.pending.insert_or_assign(code, std::move(e));
                          }
                          return base::Ok();
                        })
                .Str("ackText", a.ack_text)
                .Int("textChunkLimit", a.text_chunk_limit)
                .Done();
  if (!st) return base::Fail(st.error());
  return a;
}

}  // namespace

std::string DefaultStateDir() {
  const char* home = std::getenv("HOME");
  // Returns an empty path when there is no home folder. Callers need to check for it, since Join
  // would otherwise place the files in the working directory. With HOME=/home/u the result is
  // /home/u/.zedod/channels/weixin.
  if (home == nullptr || *home == '\0') return "";
  return Join(Join(Join(home, ".zedod"), "channels"), "weixin");
}

std::string EncodeCredentials(const Credentials& credentials) {
  return EncodeIndented(credentials);
}
std::string EncodeAccess(const Access& access) { return EncodeIndented(access); }

// A missing file, broken JSON and an empty token or base URL all give nullopt, so the caller
// cannot tell them apart. The user and account ids may be empty.
std::optional<Credentials> LoadCredentials(std::string_view dir) {
  auto text = os::ReadRegularFile(Join(dir, "credentials.json"), kMaxStateFile);
  if (!text) return std::nullopt;
  auto parsed = json::Parse(*text);
  if (!parsed) return std::nullopt;
  auto c = DecodeCredentials(*parsed);
  if (!c || c->token.empty() || c->base_url.empty()) return std::nullopt;
  return *c;
}

base::Status SaveCredentials(std::string_view dir, const Credentials& credentials) {
  return AtomicWrite(dir, "credentials.json", EncodeCredentials(credentials));
}

base::Status RemoveCredentials(std::string_view dir) {
  const std::string path = Join(dir, "credentials.json");
  // A file that is already gone is an error as well, so a second removal fails.
  if (::unlink(path.c_str()) != 0) return base::Fail(os::PathError("remove", path, errno));
  return base::Ok();
}

Access DefaultAccess() { return Access{}; }

// An unreadable or missing file gives the defaults and is left alone; one that is read but cannot
// be decoded is renamed first. With now_ms 1000 it becomes access.json.corrupt-1000.
Access LoadAccess(std::string_view dir, int64_t now_ms) {
  const std::string path = Join(dir, "access.json");
  auto text = os::ReadRegularFile(path, kMaxStateFile);
  if (!text) return DefaultAccess();
  // Starts as a failure, so broken JSON and a wrongly shaped record reach the same branch below.
  base::Result<Access> access = base::Fail(base::Error("unparsed"));
  if (auto parsed = json::Parse(*text)) access = DecodeAccess(*parsed);
  if (!access) {
    // Set aside for the user to inspect; the defaults apply until the next save.
    const std::string aside = path + ".corrupt-" + std::to_string(now_ms);
    (void)::rename(path.c_str(), aside.c_str());
    return DefaultAccess();
  }
  if (access->dm_policy.empty()) access->dm_policy = kPolicyPairing;
  return std::move(*access);
}

base::Status SaveAccess(std::string_view dir, const Access& access) {
  return AtomicWrite(dir, "access.json", EncodeAccess(access));
}

base::Status AddToAllowlist(std::string_view dir, std::string_view user, int64_t now_ms) {
  // Taken before the load: two threads adding users at once could otherwise both start from the
  // same list, and the later save would drop the other's user.
  AccessEditLock lock;
  Access access = LoadAccess(dir, now_ms);
  // A user already listed needs no write, which also keeps duplicates out.
  if (IsAllowed(access, user)) return base::Ok();
  access.allow_from.emplace_back(user);
  return SaveAccess(dir, access);
}

bool IsAllowed(const Access& access, std::string_view user) {
  return std::find(access.allow_from.begin(), access.allow_from.end(), user) !=
         access.allow_from.end();
}

// Surrounding whitespace is trimmed, so a line end at the end of the file does not become part of
// the cursor. An unreadable file gives the same "" as an empty one.
std::string LoadCursor(std::string_view dir) {
  auto text = os::ReadRegularFile(Join(dir, "sync_buf.txt"), kMaxStateFile);
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

// Does not create the folder, so it must exist already. The mode applies only when the file is
// new.
base::Status SaveCursor(std::string_view dir, std::string_view cursor) {
  const std::string path = Join(dir, "sync_buf.txt");
  auto fd = os::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kFileMode);
  if (!fd) return base::Fail(fd.error());
  if (auto st = os::WriteAll(fd->get(), cursor, path); !st) return st;
  return fd->Close(path);
}

// Not recursive: a thread that already holds the lock must not make a second one, and so must not
// call AddToAllowlist.
AccessEditLock::AccessEditLock() { AccessMutex().lock(); }
AccessEditLock::~AccessEditLock() { AccessMutex().unlock(); }

}  // namespace zedod::cli::remotecontrol::wechat
