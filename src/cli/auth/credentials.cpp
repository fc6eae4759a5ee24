/*
 * Keeps the key answers, the key helper and the managed key of one home folder in a JSON file. The
 * methods that alter a single entry pass a small edit to Change, which takes the lock, loads,
 * edits and saves; Load and Save convert the record with DecodeCredentials and EncodeCredentials.
 * The answers hold key suffixes, so a lookup first shortens the key with NormalizeAPIKeyForConfig.
 * No record is kept in memory between calls.
 */
#include "cli/auth/credentials.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/json.h"
#include "base/path.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::auth {
namespace {

namespace json = base::json;

constexpr size_t kSuffixBytes = 8;
// The stored logins and keys of one user: kilobytes, never megabytes.
constexpr size_t kMaxCredentialsFileBytes = size_t{1} << 20;

void AppendOnce(std::vector<std::string>& list, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

}  // namespace

std::string NormalizeAPIKeyForConfig(std::string_view key) {
  // Without this test the unsigned subtraction below would wrap for a key shorter than the suffix.
  if (key.size() <= kSuffixBytes) return std::string(key);
  return std::string(key.substr(key.size() - kSuffixBytes));
}

std::string MaskAPIKey(std::string_view key) {
  // The limit is 32 bytes: a 32-byte key shows its last 8, a 31-byte key shows only the dots.
  if (kSuffixBytes * 4 <= key.size()) return "..." + NormalizeAPIKeyForConfig(key);
  return "...";
}

std::string GetCustomAPIKeyStatus(const Credentials* credentials, std::string_view key) {
  if (credentials == nullptr) return "new";
  // Keys that end in the same 8 bytes share one answer: "key-A-12345678" and "key-B-12345678" both
  // look up "12345678".
  const std::string suffix = NormalizeAPIKeyForConfig(key);
  const auto& responses = credentials->custom_api_key_responses;
  if (std::find(responses.approved.begin(), responses.approved.end(), suffix) !=
      responses.approved.end()) {
    return "approved";
  }
  if (std::find(responses.rejected.begin(), responses.rejected.end(), suffix) !=
      responses.rejected.end()) {
    return "rejected";
  }
  return "new";
}

// The responses object is written even when both lists are empty, but empty lists and strings are
// left out.
void WriteJSON(json::Writer& w, const Credentials& c) {
  w.BeginObject();
  w.Key("customApiKeyResponses").BeginObject();
  const auto list = [&](std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  };
  list("approved", c.custom_api_key_responses.approved);
  list("rejected", c.custom_api_key_responses.rejected);
  w.EndObject();
  w.StringIfNotEmpty("apiKeyHelper", c.api_key_helper);
  w.StringIfNotEmpty("managedApiKey", c.managed_api_key);
  w.EndObject();
}

base::Result<std::string> EncodeCredentials(const Credentials& credentials) {
  auto text = json::WriteRecordIndented(credentials);
  if (text) text->push_back('\n');
  return text;
}

base::Result<Credentials> DecodeCredentials(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return base::Fail(value.error());
  // The reader fills this record in place, so it may be half filled on an error; it is returned
  // only when Done() succeeds.
  Credentials c;
  auto& responses = c.custom_api_key_responses;
  auto st = json::RecordReader(*value)
                .Member("customApiKeyResponses",
                        [&](const json::Json& v, std::string path) {
                          return json::RecordReader(v, std::move(path))
                              .StrList("approved", responses.approved)
                              .StrList("rejected", responses.rejected)
                              .Done();
                        })
                .Str("apiKeyHelper", c.api_key_helper)
                .Str("managedApiKey", c.managed_api_key)
                .Done();
  if (!st) return base::Fail(st.error());
  return c;
}

base::Result<std::string> CredentialsFile::Path() const {
  // An empty home is refused here, so Load, Save and Change all stop before touching the disk.
  if (home_.empty()) return base::Fail(base::Error("$HOME is not defined"));
  return base::path::Join(home_, ".zedod", "credentials.json");
}

base::Result<Credentials> CredentialsFile::Load() const {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  auto text = platform::os::ReadRegularFile(*path, kMaxCredentialsFileBytes);
  if (!text) {
    if (base::Is(text.error(), platform::os::kErrNoSuchFile)) return Credentials{};
    return base::Fail(text.error());
  }
  auto credentials = DecodeCredentials(*text);
  if (!credentials) return base::Fail(base::Wrap(credentials.error(), "read " + *path));
  return credentials;
}

// Takes no lock of its own: Change calls it while holding the lock.
base::Status CredentialsFile::Save(const Credentials& credentials) const {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  const std::string dir = base::path::Dir(*path);
  if (auto st = platform::os::MkdirAll(dir, 0700); !st) return st;
  auto text = EncodeCredentials(credentials);
  if (!text) return std::unexpected(text.error());

  // A temporary name of its own, so two processes saving at once never share one.
  if (auto st = platform::os::WriteFileAtomically(*path, *text, 0600); !st) {
    return std::unexpected(base::Wrap(st.error(), "save credentials"));
  }
  return base::Ok();
}

namespace {

// Reads, changes and saves the file holding its lock file from before the
// read to after the save: a change another process saves meanwhile waits
// and is never lost.
base::Status Change(const CredentialsFile& file, const std::function<void(Credentials&)>& change) {
  auto path = file.Path();
  if (!path) return std::unexpected(path.error());
  // The lock file lies in the same folder, so the folder must exist first.
  if (auto st = platform::os::MkdirAll(base::path::Dir(*path), 0700); !st) return st;
  // The lock is on a file of its own because Save replaces credentials.json by a rename, and a
  // lock on the replaced file would not hold back a process that opens the new one.
  auto lock = platform::os::AcquireFileLock(*path + ".lock", 0600);
  if (!lock) return std::unexpected(base::Wrap(lock.error(), "lock credentials"));
  auto credentials = file.Load();
  if (!credentials) return std::unexpected(credentials.error());
  change(*credentials);
  // Save runs before `lock` is destroyed, so the lock covers the write.
  return file.Save(*credentials);
}

}  // namespace

// `suffix` is stored as given, so pass the result of NormalizeAPIKeyForConfig;
// GetCustomAPIKeyStatus would not find a longer one. A suffix already rejected stays in that list
// too, but the lookup tries the approved list first.
base::Status CredentialsFile::ApproveAPIKey(std::string_view suffix) const {
  return Change(*this,
                [&](Credentials& c) { AppendOnce(c.custom_api_key_responses.approved, suffix); });
}

base::Status CredentialsFile::RejectAPIKey(std::string_view suffix) const {
  return Change(*this,
                [&](Credentials& c) { AppendOnce(c.custom_api_key_responses.rejected, suffix); });
}

base::Status CredentialsFile::SaveManagedAPIKey(std::string_view key) const {
  return Change(*this, [&](Credentials& c) { c.managed_api_key = std::string(key); });
}

base::Status CredentialsFile::ClearManagedAPIKey() const {
  // WriteJSON leaves out an empty string, so the member disappears from the file.
  return Change(*this, [](Credentials& c) { c.managed_api_key.clear(); });
}

}  // namespace zedod::cli::auth
