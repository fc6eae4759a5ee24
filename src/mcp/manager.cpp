/*
 * Starts MCP servers from their configs, keeps one record per server and turns the records into
 * tools, listings and status reports. ConnectServer does the work for one server and puts a
 * failure into the record instead of returning an error; ConnectAll runs it on one thread per
 * server. Connect, ReplaceServers and Reconnect then store the records in servers_. Connecting
 * happens without mu_ held, so readers are not blocked by a slow server; they take the lock shared
 * and check whether a session has ended at the time they are asked.
 */
#include "mcp/manager.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "mcp/tool_adapter.h"

namespace zedod::mcp {
namespace {

namespace pmcp = platform::mcp;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kConnectCap{10000};
constexpr std::chrono::milliseconds kListDefault{30000};

provider::MetricTags ServerTag(const std::string& name) { return {{"server_name", name}}; }

// Whether `digits` stands in `text` as a number of its own, not as part of
// a longer one (a port such as 40123 in a URL is no 401).
bool HasNumber(std::string_view text, std::string_view digits) {
  // Goes on to the next hit when one is part of a longer number: in "port 40123: 401" the first
  // hit is followed by a 2 and rejected, the second stands alone and counts.
  for (size_t at = text.find(digits); at != std::string_view::npos;
       at = text.find(digits, at + 1)) {
    const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const size_t end = at + digits.size();
    const bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

// The cap doubles as the default: 5000 gives five seconds, while 0, a negative value or 60000
// gives ten.
std::chrono::milliseconds ConnectTimeout(int64_t timeout_ms) {
  if (timeout_ms > 0 && timeout_ms < kConnectCap.count()) {
    return std::chrono::milliseconds(timeout_ms);
  }
  return kConnectCap;
}

// Unlike the connect timeout this has no upper limit: 60000 gives a full minute, and only zero or
// a negative value falls back to the default.
std::chrono::milliseconds ListTimeout(int64_t timeout_ms) {
  if (timeout_ms > 0) return std::chrono::milliseconds(timeout_ms);
  return kListDefault;
}

bool IsAuthError(const base::Error& err) {
  // A nonzero status decides alone; the text is searched only without one, so a status of 500
  // whose message says "forbidden" is no auth error.
  if (const int status = err.Status(); status != 0) return status == 401 || status == 403;
  std::string text = err.What();
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF, which bytes of non-ASCII text could become.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("unauthorized") != std::string::npos ||
         text.find("forbidden") != std::string::npos || HasNumber(text, "401") ||
         HasNumber(text, "403");
}

// on_metric_ starts as a sink that does nothing and SetMetricSink replaces null by another, so
// users of the sink need no null check.
Manager::Manager() : on_metric_(std::make_shared<provider::NopMetricSink>()) {}

// A destructor cannot report the close error, so it is dropped; call Close first to see it.
Manager::~Manager() { (void)Close(); }

void Manager::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::unique_lock lock(mu_);
  on_metric_ = sink ? std::move(sink) : std::make_shared<provider::NopMetricSink>();
}

void Manager::SetLogger(base::log::Logger logger) {
  std::unique_lock lock(mu_);
  log_ = std::move(logger);
}

void Manager::SetProjectTrust(ProjectTrust trust) {
  std::unique_lock lock(mu_);
  trust_ = std::move(trust);
}

// Hands out a shared pointer, so the caller can go on using the sink without the lock even if
// SetMetricSink replaces it meanwhile.
std::shared_ptr<provider::MetricSink> Manager::Sink() const {
  std::shared_lock lock(mu_);
  return on_metric_;
}

// Builds the record for one server without touching servers_; the caller stores it. The steps are
// the trust check, connecting, listing tools, then prompts and resources. Up to the tool listing a
// failure ends the attempt; later ones only leave a listing empty.
Manager::Conn Manager::ConnectServer(const base::Context& ctx, const ServerConfig& config) const {
  Conn rec{.name = config.name, .fingerprint = config.fingerprint};
  base::log::Logger log;
  ProjectTrust trust;
  {
    // Copies the logger and the trust callback so that neither the callback nor the network work
    // runs under the lock.
    std::shared_lock lock(mu_);
    log = log_;
    trust = trust_;
  }
  // With no trust callback set, a project server counts as untrusted. This comes before the
  // transport is used and before the first metric, so a refused server leaves no connect count.
  if (config.project && !(trust && trust())) {
    rec.status = std::string(kStatusDisabled);
    rec.err = "project server not started: the project folder is not trusted";
    return rec;
  }
  const auto sink = Sink();
  const auto tags = ServerTag(config.name);
  sink->Counter("zedod.mcp.connect.start", 1, tags);
  const auto start = Clock::now();
  // Logs the duration on whichever return is taken from here on. It holds references, so log and
  // config must outlive it; log does because it is declared earlier.
  struct Done {
    const base::log::Logger& log;
    const std::string& name;
    Clock::time_point start;
    ~Done() {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      log.Debug("mcp connectServer done", {{"name", name}, {"ms", ms}});
    }
  } done{log, config.name, start};

  if (!config.transport) {
    sink->Counter("zedod.mcp.connect.error", 1, {{"server_name", config.name}, {"error_type", "connect"}});
    rec.status = std::string(kStatusFailed);
    rec.err = "connect failed: no transport";
    return rec;
  }
  auto [conn_ctx, release] = base::WithTimeout(ctx, ConnectTimeout(config.timeout_ms));
  const pmcp::Client client({.name = std::string(kClientName), .version = std::string(kClientVersion)});
  auto session = client.Connect(conn_ctx, *config.transport);
  release();
  if (!session) {
    // An auth failure gets its own status, so it can be told apart from a server that is merely
    // unreachable.
    const bool auth = IsAuthError(session.error());
    sink->Counter("zedod.mcp.connect.error", 1,
                  {{"server_name", config.name}, {"error_type", auth ? "auth" : "connect"}});
    rec.status = std::string(auth ? kStatusNeedsAuth : kStatusFailed);
    rec.err = "connect failed: " + session.error().What();
    return rec;
  }
  // One deadline covers the tool, prompt and resource listings together: a slow tool listing
  // leaves less time for the other two.
  auto [list_ctx, list_done] = base::WithTimeout(ctx, ListTimeout(config.timeout_ms));
  auto tools = (*session)->ListTools(list_ctx);
  if (!tools) {
    list_done();
    (void)(*session)->Close();
    sink->Counter("zedod.mcp.connect.error", 1,
                  {{"server_name", config.name}, {"error_type", "list_tools"}});
    rec.status = std::string(kStatusFailed);
    rec.err = "list tools failed: " + tools.error().What();
    return rec;
  }
  const pmcp::InitializeResult& init = (*session)->Initialize();
  {
    // Prompts are listed on a second thread while this one lists resources. They write different
    // fields of rec, so no lock is needed, but the thread must be joined before rec is returned,
    // which the end of this scope does.
    std::jthread prompts;
    if (init.HasPrompts()) {
      prompts = std::jthread([&, s = *session, c = list_ctx] {
        // A failed listing is ignored: the server still counts as connected, with no prompts.
        if (auto p = s->ListPrompts(c)) rec.prompts = std::move(*p);
      });
    }
    if (init.HasResources()) {
      if (auto r = (*session)->ListResources(list_ctx)) rec.resources = std::move(*r);
    }
  }  // the prompt listing is joined here
  list_done();
  sink->Counter("zedod.mcp.connect.success", 1, tags);
  // The count must be read before the tools are moved into the record below.
  sink->Gauge("zedod.mcp.tools", static_cast<double>(tools->size()), tags);
  rec.session = *session;
  rec.tools = std::move(*tools);
  rec.status = std::string(kStatusConnected);
  return rec;
}

// Returns one slot per config, not per index. Slots whose index was not asked for stay default
// records, so a caller passing a subset must read only its own indices.
std::vector<Manager::Conn> Manager::ConnectAll(const base::Context& ctx,
                                               const std::vector<ServerConfig>& configs,
                                               const std::vector<size_t>& indices) const {
  std::vector<Conn> out(configs.size());
  {
    // Each task writes only its own slot of out, so with distinct indices no lock is needed. The
    // inner scope joins the threads before out is returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(indices.size());
    for (size_t i : indices) {
      tasks.emplace_back([&, i] { out[i] = ConnectServer(ctx, configs[i]); });
    }
  }  // all joined
  return out;
}

// Returns Ok even when servers fail to connect; look at each server's status and error for the
// outcome. The list is published in one step, once the slowest server is done.
base::Status Manager::Connect(const base::Context& ctx, const std::vector<ServerConfig>& configs) {
  std::vector<size_t> all(configs.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto list = ConnectAll(ctx, configs, all);
  std::unique_lock lock(mu_);
  servers_ = std::move(list);
  return base::Ok();
}

// The stored status stays "connected" after a connection drops, so the session is asked each time.
// The view may point into the record: copy it before releasing mu_.
std::string_view Manager::LiveStatus(const Conn& c) {
  if (c.status == kStatusConnected && c.session && c.session->Ended()) return kStatusFailed;
  return c.status;
}

// Matches LiveStatus: for a connection that ended after it was set up, the session's reason
// replaces the stored error.
std::string Manager::LiveError(const Conn& c) {
  if (c.status == kStatusConnected && c.session) {
    if (auto why = c.session->Ended()) return base::Wrap(*why, "connection lost").What();
  }
  return c.err;
}

bool Manager::Offers(const Conn& c) {
  // A record that reads "connected" without a session (closed, or being
  // reconnected) offers nothing: its adapters could not work.
  return LiveStatus(c) == kStatusConnected && c.session != nullptr;
}

// Takes no lock itself, so the caller must hold mu_. The result has one row per server, and the
// row is empty for a server that offers nothing.
std::vector<std::vector<std::string>> Manager::ModelNames() const {
  std::vector<ToolKey> keys;
  for (const Conn& c : servers_) {
    if (!Offers(c)) continue;
    for (const pmcp::ToolInfo& t : c.tools) keys.push_back({c.name, t.name});
  }
  // Names are assigned for the tools of the offering servers in one call, since the assignment has
  // to see the whole set to keep them apart.
  std::vector<std::string> names = AssignToolNames(keys);
  std::vector<std::vector<std::string>> out(servers_.size());
  // Cuts the flat list back into rows in the order the keys were added: with two tools on the
  // first server and three on the second, names 0 and 1 go to the first and 2 to 4 to the second.
  std::size_t next = 0;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (!Offers(servers_[i])) continue;
    for (std::size_t k = 0; k < servers_[i].tools.size(); ++k) {
      out[i].push_back(std::move(names[next++]));
    }
  }
  return out;
}

std::vector<std::shared_ptr<tool::Tool>> Manager::Tools() const {
  std::vector<std::shared_ptr<tool::Tool>> out;
  std::shared_lock lock(mu_);
  std::vector<std::vector<std::string>> names = ModelNames();
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const Conn& c = servers_[i];
    // Loops over the names, not the tools, so a server that offers nothing adds none even though
    // its record still lists tools.
    for (std::size_t k = 0; k < names[i].size(); ++k) {
      out.push_back(std::make_shared<MCPTool>(std::move(names[i][k]), c.name, c.tools[k], c.session));
    }
  }
  return out;
}

std::vector<ServerInfo> Manager::ServerTools() const {
  std::shared_lock lock(mu_);
  std::vector<std::vector<std::string>> names = ModelNames();
  std::vector<ServerInfo> out;
  out.reserve(servers_.size() + disabled_.size());
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const Conn& c = servers_[i];
    ServerInfo info{.name = c.name,
                    .status = std::string(LiveStatus(c)),
                    .prompts = c.prompts,
                    .resources = c.resources};
    for (std::size_t k = 0; k < c.tools.size(); ++k) {
      const pmcp::ToolInfo& t = c.tools[k];
      info.tools.push_back(t.name);
      info.detail.push_back({.name = t.name, .description = t.description});
      // A tool is reported as renamed when its assigned name differs from the one built from
      // server and tool name alone. Servers that offer nothing have no names to compare, though
      // their tools are still listed.
      if (k < names[i].size() && names[i][k] != BuildToolName(c.name, t.name)) {
        info.renamed.push_back({.tool = t.name, .name = names[i][k]});
      }
    }
    out.push_back(std::move(info));
  }
  for (const std::string& name : disabled_) {
    out.push_back({.name = name, .status = std::string(kStatusDisabled)});
  }
  return out;
}

std::map<std::string, std::string> Manager::Status() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const Conn& c : servers_) out[c.name] = std::string(LiveStatus(c));
  // emplace leaves an existing entry alone, so a name that is also in servers_ keeps its live
  // status.
  for (const std::string& name : disabled_) out.emplace(name, std::string(kStatusDisabled));
  return out;
}

// Only records the names for the reports; it closes no session.
void Manager::SetDisabled(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  disabled_ = names;
}

// Applies a new config list with as few new connections as possible: unchanged servers keep their
// record, changed or new ones are connected, and the rest are closed. From the swap until the new
// list is stored, readers see no servers.
void Manager::ReplaceServers(const base::Context& ctx, const std::vector<ServerConfig>& configs) {
  std::vector<Conn> old;
  base::log::Logger log;
  {
    std::unique_lock lock(mu_);
    old.swap(servers_);
    log = log_;
  }
  std::map<std::string, size_t> by_name;
  for (size_t i = 0; i < old.size(); ++i) by_name[old[i].name] = i;
  std::vector<Conn> next(configs.size());
  // Marks old records that are already dealt with, whether moved into the new list or closed for a
  // reconnect, so the sweep below skips them.
  std::vector<bool> kept(old.size(), false);
  std::vector<size_t> pending;
  int reused = 0, reused_failed = 0, reconnect = 0, brand_new = 0, fp_empty = 0, fp_mismatch = 0;
  for (size_t i = 0; i < configs.size(); ++i) {
    const ServerConfig& cfg = configs[i];
    auto it = by_name.find(cfg.name);
    Conn* prev = it == by_name.end() ? nullptr : &old[it->second];
    // An empty fingerprint never matches, not even another empty one, so such a server is
    // reconnected on each reload.
    const bool match = prev && !cfg.fingerprint.empty() && cfg.fingerprint == prev->fingerprint;
    // The old list is ours alone now: a kept record moves over whole, its
    // listings are not copied.
    if (match && prev->status == kStatusConnected && prev->session) {
      next[i] = std::move(*prev);
      kept[it->second] = true;
      ++reused;
      continue;
    }
    // An unchanged server that failed is not retried on reload; Reconnect does that. A disabled
    // record does not stop here, so its project's trust is asked for again.
    if (match && (prev->status == kStatusFailed || prev->status == kStatusNeedsAuth)) {
      next[i] = std::move(*prev);
      kept[it->second] = true;
      ++reused_failed;
      continue;
    }
    if (!prev) {
      ++brand_new;
    } else if (cfg.fingerprint.empty()) {
      ++fp_empty;
    } else if (!match) {
      log.Debug("mcp reload: fingerprint mismatch",
                {{"name", cfg.name}, {"prev", prev->fingerprint}, {"new", cfg.fingerprint}});
      ++fp_mismatch;
    }
    // The old session is closed before its replacement is started.
    if (prev && prev->session) {
      (void)prev->session->Close();
      prev->session.reset();
      kept[it->second] = true;
    }
    pending.push_back(i);
    ++reconnect;
  }
  log.Info("mcp ReplaceServers diff",
           {{"total", configs.size()}, {"reused", reused}, {"reused_failed", reused_failed},
            {"reconnect", reconnect}, {"brand_new", brand_new}, {"fp_empty", fp_empty},
            {"fp_mismatch", fp_mismatch}});
  // What is left are sessions of servers that are no longer configured.
  for (size_t i = 0; i < old.size(); ++i) {
    if (!kept[i] && old[i].session) {
      (void)old[i].session->Close();
      old[i].session.reset();
    }
  }
  if (!pending.empty()) {
    auto fresh = ConnectAll(ctx, configs, pending);
    // fresh is indexed like configs, and only the pending slots were filled.
    for (size_t i : pending) next[i] = std::move(fresh[i]);
  }
  std::unique_lock lock(mu_);
  servers_ = std::move(next);
}

// Closes the old session first, then connects without the lock. Until the new record is stored,
// the old one has no session, so Offers keeps its tools out of the list.
void Manager::Reconnect(const base::Context& ctx, const ServerConfig& config) {
  {
    std::unique_lock lock(mu_);
    for (Conn& c : servers_) {
      if (c.name == config.name && c.session) {
        (void)c.session->Close();
        c.session.reset();
      }
    }
  }
  Conn rec = ConnectServer(ctx, config);
  std::unique_lock lock(mu_);
  // Looks the server up again because the list may have been replaced while the lock was free; a
  // name that is gone is appended.
  auto it = std::ranges::find(servers_, config.name, &Conn::name);
  if (it != servers_.end()) {
    *it = std::move(rec);
  } else {
    servers_.push_back(std::move(rec));
  }
}

// An unknown name gives an empty string, the same as a server without an error.
std::string Manager::ServerError(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = std::ranges::find(servers_, name, &Conn::name);
  return it == servers_.end() ? std::string() : LiveError(*it);
}

// Closes each open session and returns the first error, going on to the others after a failure.
// Sessions are reset, so a second call, such as the destructor's, finds nothing to close. The
// records themselves stay.
base::Status Manager::Close() {
  std::optional<base::Error> first;
  std::vector<std::string> closed;
  std::shared_ptr<provider::MetricSink> sink;
  {
    std::unique_lock lock(mu_);
    sink = on_metric_;
    for (Conn& c : servers_) {
      if (!c.session) continue;
      if (auto st = c.session->Close(); !st && !first) first = st.error();
      c.session.reset();
      closed.push_back(c.name);
    }
  }
  // Counted after the lock is released, so the sink is not called with mu_ held.
  for (const std::string& name : closed) sink->Counter("zedod.mcp.disconnect", 1, ServerTag(name));
  if (first) return base::Fail(*first);
  return base::Ok();
}

}  // namespace zedod::mcp
