// The backend's account API, read with the login's access token: who the
// user is, which workspaces the user belongs to (cached for a day in
// ~/.zedod/workspaces.json beside the workspace chosen last) and a
// workspace's credit balance.
//
// Each call blocks for up to the account HTTP client's 30 s; the UI runs
// them off its main thread, the headless run on its own. Answers larger than
// kMaxAccountBody fail the call, and nothing is written from an answer that
// does not decode. The cache is read and rewritten without a lock (the last
// writer wins). Stateless apart from the files; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/auth/auth.h"
#include "cli/auth/token_store.h"

namespace zedod::cli::auth {

inline constexpr std::size_t kMaxAccountBody = std::size_t{4} << 20;

struct Workspace {
  int64_t id = 0;
  std::string public_id;
  std::string name;
  std::string role;
  std::string plan_type;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct CreditsBalance {
  double total = 0;
  std::string status;
};

// The cache file's record. fetched_at is the zero instant (Go's year 1,
// written "0001-01-01T00:00:00Z") when only a selection was stored.
struct WorkspaceCache {
  std::string token_hash;
  std::optional<base::TimePoint> fetched_at;         // nullopt: the zero instant
  std::optional<std::vector<Workspace>> workspaces;  // nullopt: null
  int64_t last_selected_id = 0;
};

std::string EncodeWorkspaceCache(const WorkspaceCache& cache);
base::Result<WorkspaceCache> DecodeWorkspaceCache(std::string_view text);
// The user id from its raw JSON text: a string's text, a number's digits as
// written, null or absent as "", anything else without its outer quotes.
std::string DecodeID(std::string_view raw);

struct LoadedWorkspaces {
  std::vector<Workspace> workspaces;
  int64_t last_selected_id = 0;
};

class AccountAPI {
 public:
  // `tokens` gives the base URL, the HTTP client and the home folder; it
  // must outlive this object.
  explicit AccountAPI(const TokenStore& tokens) : tokens_(tokens) {}

  std::string BaseURL() const { return tokens_.APIBaseURL(); }
  // APIBaseURL + "/code/api/v1/" + path.
  std::string V1Path(std::string_view path) const;

  base::Result<UserInfo> GetUserInfo(std::string_view token) const;
  base::Result<std::vector<Workspace>> GetWorkspaces(std::string_view token) const;
  base::Result<CreditsBalance> GetCreditsBalance(std::string_view token,
                                                 int64_t workspace_id) const;

  // The cached list when it belongs to this token, is at most a day old and
  // is not empty; else a fresh list, written to the cache with the last
  // selection kept for the same token.
  base::Result<LoadedWorkspaces> LoadWorkspacesCached(std::string_view token) const;
  int64_t GetLastWorkspaceID(std::string_view token) const;
  void SetLastWorkspaceID(std::string_view token, int64_t workspace_id) const;

  std::string CachePath() const;

 private:
  base::Result<std::string> DoAuthGet(std::string_view token, const std::string& url) const;
  std::optional<WorkspaceCache> ReadCache() const;
  void WriteCache(const WorkspaceCache& cache) const;

  const TokenStore& tokens_;
};

// Moves the workspace `id` to the front, the ones before it one place back;
// 0 or an id not in the list changes nothing.
void ReorderWorkspacesByLast(std::vector<Workspace>& workspaces, int64_t id);

}  // namespace zedod::cli::auth
