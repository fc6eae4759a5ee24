/*
 * Fetches the account's user, workspaces and credits over HTTP and keeps the workspace list in a
 * one-file cache. The getters share a path: DoAuthGet refuses non-200 answers, AnswerData yields
 * the `data` object, and the field readers reject wrongly typed members. LoadWorkspacesCached
 * joins fetching and caching: it tries ReadCache first, then falls back to GetWorkspaces and
 * WriteCache. A cache record is tied to a login by the SHA-256 of its token, so a record under
 * another hash counts as absent. Cache failures are not reported: a failed read gives nullopt and
 * a failed write is dropped.
 */
#include "cli/auth/account_api.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/path.h"
#include "cli/auth/bounded_body.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::auth {
namespace {

// The limit is inclusive: a list fetched exactly 24 hours ago is still served.
constexpr auto kCacheFreshFor = std::chrono::hours(24);
constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

using base::json::Json;

// The raw text of member `key` of the object `text`, or "" when absent.
base::Result<std::string_view> MemberText(std::string_view text, std::string_view key) {
  auto members = base::json::ObjectMembers(text);
  if (!members) return base::Fail(members.error());
  std::string_view found;
  for (const auto& [k, v] : *members) {
    // An exact match returns at once, even after a folded one was noted. For `user` in
    // {"User":1,"user":2} the loop first holds 1, then returns 2.
    if (k == key) return v;
    if (found.empty() && base::json::EqualFoldKey(k, key)) found = v;
  }
  return found;
}

// Stops at the first member that fails to read, which leaves `w` partly filled. ReadWorkspaceList
// drops such an entry.
base::Status ReadWorkspace(const Json& j, Workspace& w) {
  if (!j.is_object()) return base::Fail(base::Error("workspace is not a JSON object"));
  if (auto st = base::json::ReadInt(j, "id", w.id); !st) return st;
  if (auto st = base::json::ReadString(j, "public_id", w.public_id); !st) return st;
  if (auto st = base::json::ReadString(j, "name", w.name); !st) return st;
  if (auto st = base::json::ReadString(j, "role", w.role); !st) return st;
  return base::json::ReadString(j, "plan_type", w.plan_type);
}

// A missing or null list succeeds and adds nothing, while one bad item fails the whole list. Items
// read before the bad one stay in `out`, so callers must discard it on failure.
base::Status ReadWorkspaceList(const Json* list, std::vector<Workspace>& out) {
  if (list == nullptr || list->is_null()) return base::Ok();
  if (!list->is_array()) return base::Fail(base::Error("workspaces is not a JSON array"));
  for (const Json& item : *list) {
    Workspace w;
    if (auto st = ReadWorkspace(item, w); !st) return st;
    out.push_back(std::move(w));
  }
  return base::Ok();
}

void WriteWorkspace(base::json::Writer& w, const Workspace& ws) {
  w.BeginObject();
  w.Key("id").Int(ws.id);
  w.Key("public_id").String(ws.public_id);
  w.Key("name").String(ws.name);
  w.Key("role").String(ws.role);
  w.Key("plan_type").String(ws.plan_type);
  w.EndObject();
}

// `data` of an account API answer, or null when absent.
base::Result<Json> AnswerData(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::Error("answer is not a JSON object"));
  const Json* data = base::json::Field(*parsed, "data");
  // Missing or null data is not an error: for {"code":0} GetWorkspaces returns an empty list and
  // GetUserInfo an empty record.
  if (data == nullptr || data->is_null()) return Json::object();
  if (!data->is_object()) return base::Fail(base::Error("data is not a JSON object"));
  return *data;
}

}  // namespace

std::string EncodeWorkspaceCache(const WorkspaceCache& cache) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("token_hash").String(cache.token_hash);
  // The local zone affects only the spelling. RFC 3339 carries the offset, so the same instant is
  // read back after a change of time zone.
  w.Key("fetched_at")
      .String(cache.fetched_at ? base::FormatRFC3339Nano(*cache.fetched_at, base::Zone::kLocal)
                               : std::string(kZeroInstant));
  w.Key("workspaces");
  // Null and [] are kept apart: null means no list was ever stored in this record, [] that the
  // fetched one was empty.
  if (cache.workspaces) {
    w.BeginArray();
    for (const auto& ws : *cache.workspaces) WriteWorkspace(w, ws);
    w.EndArray();
  } else {
    w.Null();
  }
  w.IntIfNotZero("last_selected_id", cache.last_selected_id);
  w.EndObject();
  auto text = std::move(w).Finish();
  return text ? *text : std::string();
}

base::Result<WorkspaceCache> DecodeWorkspaceCache(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::Error("cache is not a JSON object"));
  WorkspaceCache cache;
  if (auto st = base::json::ReadString(*parsed, "token_hash", cache.token_hash); !st) {
    return base::Fail(st.error());
  }
  std::string fetched;
  if (auto st = base::json::ReadString(*parsed, "fetched_at", fetched); !st) {
    return base::Fail(st.error());
  }
  if (!fetched.empty()) {
    auto t = base::ParseRFC3339(fetched);
    // Text that does not parse is an error unless it starts with "0", as kZeroInstant does. Then
    // fetched_at stays unset and the record is still good for its last_selected_id.
    if (t) {
      cache.fetched_at = *t;
    } else if (!fetched.starts_with("0")) {
      return base::Fail(t.error());
    }
  }
  const Json* list = base::json::Field(*parsed, "workspaces");
  if (list != nullptr && !list->is_null()) {
    // Engaged before reading, so that [] gives an empty list rather than nullopt.
    cache.workspaces.emplace();
    if (auto st = ReadWorkspaceList(list, *cache.workspaces); !st) return base::Fail(st.error());
  }
  if (auto st = base::json::ReadInt(*parsed, "last_selected_id", cache.last_selected_id); !st) {
    return base::Fail(st.error());
  }
  return cache;
}

std::string DecodeID(std::string_view raw) {
  if (raw.empty() || raw == "null") return "";
  // Parsing resolves escapes inside the quotes. Text that fails to parse as a string falls through
  // to the plain quote stripping below.
  if (raw.front() == '"') {
    auto parsed = base::json::Parse(raw);
    if (parsed && parsed->is_string()) return parsed->get<std::string>();
  }
  // No conversion to a number takes place, so 1.50e3 keeps its spelling and a 30-digit id keeps
  // all its digits.
  if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) return std::string(raw);
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

// The slashes around the prefix are added here, so `path` comes without a leading one:
// "users/info" ends as "/code/api/v1/users/info".
std::string AccountAPI::V1Path(std::string_view path) const {
  return tokens_.APIBaseURL() + "/code/api/v1/" + std::string(path);
}

std::string AccountAPI::CachePath() const {
  return base::path::Join(tokens_.options().home, ".zedod", "workspaces.json");
}

base::Result<std::string> AccountAPI::DoAuthGet(std::string_view token,
                                                const std::string& url) const {
  platform::http::Request req;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("Accept", "application/json");
  // The request carries the bearer token, and a redirect followed to another origin could hand it
  // to a different server.
  req.same_origin_redirects_only = true;
  auto resp = tokens_.http().Do(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  // Read before the status check so that the server's own text can go into the error message. The
  // size limit thus covers error answers too.
  auto body = ReadBodyLimited(*resp->body, kMaxAccountBody);
  if (!body) return base::Fail(body.error());
  if (resp->status_code != 200) {
    return base::Fail(
        base::Errorf("API request {} failed ({}): {}", url, resp->status_code, *body));
  }
  return body;
}

// Uses the body twice: parsed for the checks and the string members, then as raw text for user_id.
// A missing or null user ends the call early with an empty UserInfo, not an error.
base::Result<UserInfo> AccountAPI::GetUserInfo(std::string_view token) const {
  auto body = DoAuthGet(token, V1Path("users/info"));
  if (!body) return base::Fail(body.error());
  auto data = AnswerData(*body);
  if (!data) return base::Fail(data.error());
  UserInfo info;
  const Json* user = base::json::Field(*data, "user");
  if (user == nullptr || user->is_null()) return info;
  if (!user->is_object()) return base::Fail(base::Error("user is not a JSON object"));
  if (auto st = base::json::ReadString(*user, "name", info.name); !st)
    return base::Fail(st.error());
  if (auto st = base::json::ReadString(*user, "email", info.email); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::json::ReadString(*user, "created_at", info.created_at); !st) {
    return base::Fail(st.error());
  }
  // The id's digits exactly as written: from the text, not the parsed number.
  auto data_text = MemberText(*body, "data");
  if (!data_text) return base::Fail(data_text.error());
  auto user_text = MemberText(*data_text, "user");
  if (!user_text) return base::Fail(user_text.error());
  auto id_text = MemberText(*user_text, "user_id");
  if (!id_text) return base::Fail(id_text.error());
  // An absent user_id arrives as empty text and becomes an empty id.
  info.id = DecodeID(*id_text);
  return info;
}

base::Result<std::vector<Workspace>> AccountAPI::GetWorkspaces(std::string_view token) const {
  auto body = DoAuthGet(token, V1Path("workspaces"));
  if (!body) return base::Fail(body.error());
  auto data = AnswerData(*body);
  if (!data) return base::Fail(data.error());
  std::vector<Workspace> out;
  if (auto st = ReadWorkspaceList(base::json::Field(*data, "workspaces"), out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<CreditsBalance> AccountAPI::GetCreditsBalance(std::string_view token,
                                                           int64_t workspace_id) const {
  auto body = DoAuthGet(token, V1Path(fmt::format("workspaces/{}/credits", workspace_id)));
  if (!body) return base::Fail(body.error());
  auto data = AnswerData(*body);
  if (!data) return base::Fail(data.error());
  // Only the total is taken from the answer; status keeps the value set here.
  CreditsBalance balance{.total = 0, .status = "normal"};
  if (auto st = base::json::ReadDouble(*data, "credits", balance.total); !st) {
    return base::Fail(st.error());
  }
  return balance;
}

// A missing file, an unreadable one and one that does not decode all give nullopt. Callers then
// act as if no cache existed, and the next WriteCache replaces the damaged file.
std::optional<WorkspaceCache> AccountAPI::ReadCache() const {
  auto text = platform::os::ReadRegularFile(CachePath(), kMaxAccountBody);
  if (!text) return std::nullopt;
  auto cache = DecodeWorkspaceCache(*text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

// Best effort: the caller is not told of a failure, so a fetched list is still returned when the
// home folder cannot be written. The folder has to exist before the file can be created.
void AccountAPI::WriteCache(const WorkspaceCache& cache) const {
  const std::string path = CachePath();
  if (!platform::os::MkdirAll(base::path::Dir(path), 0755)) return;
  (void)platform::os::WriteFileAtomically(path, EncodeWorkspaceCache(cache), 0600);
}

base::Result<LoadedWorkspaces> AccountAPI::LoadWorkspacesCached(std::string_view token) const {
  const std::string hash = base::Sha256Hex(token);
  auto cache = ReadCache();
  // Kept apart from the freshness test because it is needed again below: a stale or empty list is
  // not served, yet its last selection is carried over.
  const bool same_token = cache && cache->token_hash == hash;
  if (same_token && cache->workspaces && !cache->workspaces->empty() && cache->fetched_at) {
    const auto now = tokens_.options().clock->Now();
    // With a list fetched at hour 0, a call at hour 23 passes (24 >= 23) and one at hour 25 goes
    // on to fetch.
    if (*cache->fetched_at + kCacheFreshFor >= now) {
      return LoadedWorkspaces{*cache->workspaces, cache->last_selected_id};
    }
  }
  auto fetched = GetWorkspaces(token);
  // The stale list is not used as a fallback, and the cache file stays as it was.
  if (!fetched) return base::Fail(fetched.error());
  const int64_t last = same_token ? cache->last_selected_id : 0;
  // The list is copied here because the return below moves it out. The clock is read again so that
  // the age counts from the answer's arrival, not from before the request.
  WriteCache(WorkspaceCache{.token_hash = hash,
                            .fetched_at = tokens_.options().clock->Now(),
                            .workspaces = *fetched,
                            .last_selected_id = last});
  return LoadedWorkspaces{std::move(*fetched), last};
}

int64_t AccountAPI::GetLastWorkspaceID(std::string_view token) const {
  auto cache = ReadCache();
  // 0 stands for no selection, whether the cache is missing or belongs to another token.
  if (!cache || cache->token_hash != base::Sha256Hex(token)) return 0;
  return cache->last_selected_id;
}

// A matching record keeps its list and fetched_at, so choosing a workspace does not extend the 24
// hours. Otherwise the whole record is replaced by one without a list, which makes the next
// LoadWorkspacesCached fetch.
void AccountAPI::SetLastWorkspaceID(std::string_view token, int64_t workspace_id) const {
  const std::string hash = base::Sha256Hex(token);
  auto cache = ReadCache();
  if (cache && cache->token_hash == hash) {
    cache->last_selected_id = workspace_id;
    WriteCache(*cache);
    return;
  }
  WriteCache(WorkspaceCache{.token_hash = hash, .last_selected_id = workspace_id});
}

void ReorderWorkspacesByLast(std::vector<Workspace>& workspaces, int64_t id) {
  if (id == 0) return;
  auto it = std::find_if(workspaces.begin(), workspaces.end(),
                         [id](const Workspace& w) { return w.id == id; });
  // The end iterator must be ruled out first, as `it + 1` would pass the end of the list.
  if (it == workspaces.end() || it == workspaces.begin()) return;
  // Rotates only the range up to and including the match. For 3, 5, 7 and id 5 the range 3, 5
  // becomes 5, 3 and 7 stays; for id 7 the result is 7, 3, 5.
  std::rotate(workspaces.begin(), it, it + 1);
}

}  // namespace zedod::cli::auth
