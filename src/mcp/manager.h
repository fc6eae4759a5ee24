// The MCP connection manager: the live connections of an interactive front
// end to its configured MCP servers. It connects every server at once,
// lists each one's tools, prompts and resources, offers the tools of the
// connected servers as tool adapters, reports a status and the last error
// per server, reloads the server set keeping unchanged connections,
// reconnects one server on request and closes every session at shutdown.
//
// Made only by the interactive application; headless runs connect no
// servers. Servers read from a project's own files are started or reached
// only when the project-trust check says yes; otherwise they are reported
// "disabled" with the reason as their error.
//
// THREAD-SAFETY: every method may be called from any thread. One
// reader/writer lock guards the records, the disabled list, the metric sink
// and the trust check; no connecting or listing happens under it. The
// metric sink is called from the connecting threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "mcp/server_config.h"
#include "platform/mcp/session.h"
#include "provider/metrics.h"
#include "tool/tool.h"

namespace zedod::mcp {

struct ToolDetail {
  std::string name;
  std::string description;
};

// A tool the model sees under another name than "mcp__<server>__<tool>".
struct RenamedTool {
  std::string tool;  // as the server listed it
  std::string name;  // as the model calls it
};

// One row of the MCP panel; texts as the server listed them.
struct ServerInfo {
  std::string name;
  std::string status;
  std::vector<std::string> tools;
  std::vector<ToolDetail> detail;
  std::vector<RenamedTool> renamed;  // connected servers' tools only
  std::vector<platform::mcp::PromptInfo> prompts;
  std::vector<platform::mcp::ResourceInfo> resources;
};

// The connection time-out for an entry's `timeout` (milliseconds): the
// value when 0 < t < 10000, else 10 s.
std::chrono::milliseconds ConnectTimeout(int64_t timeout_ms);
// The listing time-out: the value when not 0, else 30 s.
std::chrono::milliseconds ListTimeout(int64_t timeout_ms);
// Whether a connection error asks for a login: its lower-cased text holds
// "unauthorized", "401", "forbidden" or "403", or it carries status 401/403.
bool IsAuthError(const base::Error& err);

class Manager {
 public:
  // Whether servers of project origin may be started or reached.
  using ProjectTrust = std::function<bool()>;

  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // nullptr installs a sink that drops everything.
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink);
  // Where log lines go (the process logger by default).
  void SetLogger(base::log::Logger logger);
  // The check consulted before a server of project origin is connected.
  // Without one, project servers are left out.
  void SetProjectTrust(ProjectTrust trust);

  // Connects every server in parallel, waits for all and installs the list.
  // Failures are recorded per server; never fails.
  base::Status Connect(const base::Context& ctx, const std::vector<ServerConfig>& configs);

  // One adapter per tool of each connected server, made afresh. A tool name
  // already taken by an earlier adapter is left out with a warning naming
  // both, so a call or a permission rule never reaches the other tool.
  std::vector<std::shared_ptr<tool::Tool>> Tools() const;
  std::vector<ServerInfo> ServerTools() const;
  std::map<std::string, std::string> Status() const;
  void SetDisabled(const std::vector<std::string>& names);
  // Reloads the server set: an unchanged connected or failed server (same
  // non-empty fingerprint) is kept as it is; the rest are (re)connected and
  // servers no longer configured are closed.
  void ReplaceServers(const base::Context& ctx, const std::vector<ServerConfig>& configs);
  // Closes and connects one server again; appended when it has no record.
  void Reconnect(const base::Context& ctx, const ServerConfig& config);
  // The last error of the first server of that name; empty when none.
  std::string ServerError(std::string_view name) const;
  // Closes every session; the first close error is returned. Records and
  // statuses stay.
  base::Status Close();

 private:
  struct Conn {
    std::string name;
    std::string fingerprint;
    std::shared_ptr<platform::mcp::Session> session;
    std::vector<platform::mcp::ToolInfo> tools;
    std::vector<platform::mcp::PromptInfo> prompts;
    std::vector<platform::mcp::ResourceInfo> resources;
    std::string status;
    std::string err;
  };

  // A record's status and error as they stand now: a connected server whose
  // connection has since ended (a stdio server that exited, a stream that
  // broke) reads "failed" with the reason, until a reconnect or reload.
  static std::string_view LiveStatus(const Conn& c);
  // Whether a record's tools are offered: connected, with a session.
  static bool Offers(const Conn& c);
  // The model's names of every offered tool, per record of servers_ (empty
  // for a record that offers none). Called under mu_.
  std::vector<std::vector<std::string>> ModelNames() const;
  static std::string LiveError(const Conn& c);

  Conn ConnectServer(const base::Context& ctx, const ServerConfig& config) const;
  std::vector<Conn> ConnectAll(const base::Context& ctx, const std::vector<ServerConfig>& configs,
                               const std::vector<size_t>& indices) const;
  std::shared_ptr<provider::MetricSink> Sink() const;

  mutable std::shared_mutex mu_;
  std::vector<Conn> servers_;
  std::vector<std::string> disabled_;
  std::shared_ptr<provider::MetricSink> on_metric_;
  ProjectTrust trust_;
  base::log::Logger log_;
};

}  // namespace zedod::mcp
