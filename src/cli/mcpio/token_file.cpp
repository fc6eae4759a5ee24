/*
 * Turns a map of logins into JSON text and back, and keeps that text in one file. Changes go
 * through Save and Remove, which lock, read the present map with ReadFile, alter one entry and
 * write the whole map again, while Load reads without the lock. ReadFile keeps a missing file
 * (nullopt) apart from one that can't be read or decoded (an error), and Save depends on it: the
 * first is an empty start, the second a refusal.
 */
#include "cli/mcpio/token_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::mcpio {
namespace {

constexpr int64_t kExpiryMarginSeconds = 300;
// 4 << 20 is 4,194,304 bytes, the limit handed to the read so that an oversized file is not taken
// into memory whole.
constexpr std::size_t kMaxTokenFileBytes = std::size_t{4} << 20;

int64_t UnixNow(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// A field that is absent keeps its default, so an entry with nothing but an access token is
// accepted, while one of the wrong type is an error.
base::Result<TokenEntry> ReadEntryJson(const base::json::Json& value, const std::string& name) {
  if (!value.is_object()) {
    return base::Fail(base::Errorf("token entry {:?} is not a JSON object", name));
  }
  TokenEntry e;
  auto st = base::json::RecordReader(value, name)
                .Str("server_url", e.server_url)
                .Str("access_token", e.access_token)
                .Str("refresh_token", e.refresh_token)
                .Int("expires_at", e.expires_at)
                .Str("client_id", e.client_id)
                .Str("client_secret", e.client_secret)
                .Str("token_endpoint", e.token_endpoint)
                .Done();
  if (!st) return base::Fail(st.error());
  return e;
}

// Reads the file; nullopt when it does not exist.
base::Result<std::optional<TokenMap>> ReadFile(const std::string& path) {
  auto text = platform::os::ReadRegularFile(path, kMaxTokenFileBytes);
  if (!text) {
    // Only this error means "no file". A refused permission, say, has to stay an error, or Save
    // would take the file for empty and replace it.
    if (base::Is(text.error(), platform::os::kErrNoSuchFile)) return std::optional<TokenMap>();
    return base::Fail(text.error());
  }
  auto tokens = DecodeTokens(*text);
  if (!tokens) return base::Fail(base::Wrap(tokens.error(), "read " + path));
  return std::optional<TokenMap>(std::move(*tokens));
}

// Makes one level only, so the home folder itself must exist. EEXIST counts as success, which also
// covers another process making the folder at the same moment; the mode of an existing folder is
// not changed.
base::Status MakeFolder(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return base::Ok();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("create {}: {}", dir, std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace

bool TokenEntry::IsExpired(const base::Clock& clock) const {
  // Has to come first: 0 - 300 lies before any present time, so a login without a lifetime would
  // count as expired.
  if (expires_at == 0) return false;
  // The comparison is strict. At 1000000, an expiry of 1000300 gives 1000000 < 1000000 and is
  // still good; 1000299 gives 999999 and is expired.
  return expires_at - kExpiryMarginSeconds < UnixNow(clock);
}

std::string EncodeTokens(const TokenMap& tokens) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [name, e] : tokens) {
    w.Key(name).BeginObject();
    w.Key("server_url").String(e.server_url);
    w.Key("access_token").String(e.access_token);
    w.StringIfNotEmpty("refresh_token", e.refresh_token);
    w.IntIfNotZero("expires_at", e.expires_at);
    w.StringIfNotEmpty("client_id", e.client_id);
    w.StringIfNotEmpty("client_secret", e.client_secret);
    w.StringIfNotEmpty("token_endpoint", e.token_endpoint);
    w.EndObject();
  }
  w.EndObject();
  auto text = std::move(w).Finish();
  return text ? base::json::Indent(*text) : std::string();
}

base::Result<TokenMap> DecodeTokens(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  // Parse also accepts arrays and null, which hold no entries by name.
  if (!parsed->is_object()) return base::Fail(base::Error("token file is not a JSON object"));
  TokenMap out;
  for (const auto& [name, value] : parsed->items()) {
    auto entry = ReadEntryJson(value, name);
    // One bad entry fails the whole file. Skipping it would let the next Save write the map back
    // without it.
    if (!entry) return base::Fail(entry.error());
    out[name] = std::move(*entry);
  }
  return out;
}

base::Result<std::string> TokenFilePath(std::string_view home) {
  if (home.empty()) return base::Fail(base::Error("cannot determine the home folder"));
  return (std::filesystem::path(home) / ".zedod" / "mcp-auth.json").string();
}

base::Result<TokenFile> TokenFile::ForCurrentUser() {
  std::string home;
  // An empty HOME is treated like an unset one. If the password database gives nothing either,
  // TokenFilePath turns the empty string into the error.
  if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
  }
  auto path = TokenFilePath(home);
  if (!path) return base::Fail(path.error());
  return TokenFile(std::move(*path));
}

base::Result<std::optional<TokenMap>> TokenFile::Load() const { return ReadFile(path_); }

base::Status TokenFile::Save(const std::string& name, const TokenEntry& entry) const {
  // Before the lock, because the lock file lies in the same folder.
  if (auto st = MakeFolder(path_); !st) return st;
  auto lock = platform::os::AcquireFileLock(path_ + ".lock", 0600);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock the MCP token file"));
  // Read only once the lock is held; a map read earlier could lack an entry that another writer
  // added meanwhile, and writing it back would drop that entry.
  auto current = ReadFile(path_);
  // Never start the file anew over one that could not be read: its other
  // logins would be lost.
  if (!current) return base::Fail(base::Wrap(current.error(), "save MCP token"));
  TokenMap tokens = current->value_or(TokenMap{});
  tokens[name] = entry;
  return platform::os::WriteFileAtomically(path_, EncodeTokens(tokens), 0600);
}

base::Status TokenFile::Remove(const std::string& name) const {
  auto lock = platform::os::AcquireFileLock(path_ + ".lock", 0600);
  if (!lock) {
    // No folder means no file: nothing to remove.
    if (!std::filesystem::exists(std::filesystem::path(path_).parent_path())) return base::Ok();
    return base::Fail(base::Wrap(lock.error(), "lock the MCP token file"));
  }
  auto current = ReadFile(path_);
  // Unlike Save, an unreadable file is no error here: it is left untouched and the call succeeds.
  if (!current || !*current) return base::Ok();
  TokenMap tokens = std::move(**current);
  tokens.erase(name);
  return platform::os::WriteFileAtomically(path_, EncodeTokens(tokens), 0600);
}

}  // namespace zedod::cli::mcpio
