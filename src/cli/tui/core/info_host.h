// What the information, account and panel commands (/status, /help,
// /agents, /mcp, /sandbox, /memory, /login, /remote-control, /team-tasks)
// ask of the
// interactive session, and the texts they build from it.
//
// The interactive session (cli/tui/app) implements InfoHost over its
// services; the UI model's tests use small fakes. The text builders are
// plain functions of plain records so that the exact wording can be pinned.
//
// THREAD-SAFETY: InfoHost is called on the UI thread, except ReconnectMcp,
// which runs on a worker thread (CancelMcpAuth may then come from the UI
// thread), and the commands the functions return, which run on toolkit
// worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/tui/core/team_host.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

// Everything the status text shows, gathered by the session.
struct StatusFacts {
  std::string version;
  std::string session_id;
  std::string session_title;
  std::string cwd;
  std::string user_display;
  std::string workspace_name;  // empty: none chosen
  std::string model_name;
  std::string permission_mode;  // the engine's mode; "default" without an engine
  int messages = 0;
  int skills = 0;
  int agents = 0;
  struct Sandbox {
    bool enabled = false;
    bool active = false;
    std::string unavailable_reason;
    std::string platform;
  };
  std::optional<Sandbox> sandbox;  // none: no sandbox service
  bool has_intent_extractor = false;
  std::string task_id;  // the extractor's current task; empty: none
  std::string otel_endpoint;
  bool otel_capture = true;     // false when ZEDOD_OTEL_CAPTURE_CONTENT is "false"
  std::string credits_text;     // the remaining balance as worded; empty: none
  double credits_consumed = 0;  // the initial balance less the current one
  int64_t context_window = 0;
  int64_t context_tokens = 0;  // the estimate; read only when the window is above 0
};

// One sub-agent definition as /agents lists it.
struct AgentSummaryRow {
  std::string name;
  std::string description;
  std::string model;
  std::vector<std::string> tools;
};

// One configured MCP server as its panel lists it.
struct McpServerRow {
  std::string name;
  std::string status;
  std::vector<std::string> tools;
  // Tools the model calls by another name: (as listed, as the model calls it).
  std::vector<std::pair<std::string, std::string>> renamed;
};

class InfoHost {
 public:
  virtual ~InfoHost() = default;

  // /status (the context estimate is the slow part of it).
  virtual StatusFacts CurrentStatus() const = 0;
  // /agents: the session's definitions in order, hidden ones included.
  virtual std::vector<AgentSummaryRow> AgentDefinitions() const = 0;

  // /mcp. HasMcpManager: false when no server was configured.
  virtual bool HasMcpManager() const = 0;
  virtual std::vector<McpServerRow> McpServers() const = 0;
  // Reconnects (a remote server after the browser authorisation) one
  // server; an error text, empty on success. Worker thread.
  virtual std::string ReconnectMcp(const std::string& name) = 0;
  virtual void CancelMcpAuth() = 0;
  // List or unlist the server as disabled in its settings scope; an error
  // text, empty on success.
  virtual std::string DisableMcpServer(const std::string& name) = 0;
  virtual std::string EnableMcpServer(const std::string& name) = 0;
  // Registers the tools the MCP servers now offer with the agent. Called
  // between turns only: the agent's tool table is not guarded.
  virtual void InstallMcpTools() = 0;

  // /sandbox exclude: whether the project's local settings already list the
  // pattern (a settings file that cannot be read lists nothing), and the
  // addition, applied to the running sandbox at once.
  virtual bool SandboxExcludeListed(const std::string& pattern) const = 0;
  virtual base::Status AddSandboxExclude(const std::string& pattern) = 0;

  // /memory: the two memory folders.
  virtual const std::string& MemoryProjectDir() const = 0;
  virtual const std::string& MemoryGlobalDir() const = 0;

  // /team-tasks: whether team presence runs here (a git repository with a
  // remote, and a workspace with presence chosen), and what the team panel
  // works with (its dismiss is the opener's).
  virtual bool HasTeamPresence() const = 0;
  // Whether the working folder lies in a git repository.
  virtual bool InGitRepo() const { return false; }
  virtual TeamPanelDeps TeamServices() const { return {}; }

  // /remote-control: whether the channel runs; a new QR login on a worker
  // thread, which cancels the one before it, and its number (the login
  // messages carry it); the number of the login started last (0: none); the
  // disconnect: stops the channel, then deletes its saved credentials (the
  // deletion's failure; none when there were none).
  virtual bool RemoteConnected() const { return false; }
  virtual uint64_t StartRemoteLogin() { return 0; }
  virtual uint64_t CurrentRemoteLogin() const { return 0; }
  virtual base::Status DisconnectRemote() { return base::Ok(); }

  // /login: the browser login on a worker, yielding LoginResultMsg. The
  // stored login is replaced only by a new one that succeeded.
  virtual platform::termui::Cmd LoginCmd() = 0;

  // The release check at start; none for development builds.
  virtual platform::termui::Cmd CheckVersionCmd() = 0;
};

// ---- the texts ----

// "auto" for auto and acceptEdits, "plan", "bypass" for bypassPermissions,
// else "default" (in the current language).
std::string PermissionModeLabel(std::string_view mode);
// The /status text, Markdown.
std::string StatusString(const StatusFacts& f);
// The /help text: every row of the command table in order.
std::string HelpText();
// The /agents text.
std::string AgentsText(const std::vector<AgentSummaryRow>& defs);
// The age of an RFC 3339 time at `now`: "just now" below a minute (future
// times included), then whole minutes, hours or days; an unparsable text
// comes back unchanged.
std::string RelativeTime(std::string_view timestamp, std::chrono::system_clock::time_point now);
std::string RelativeTime(std::string_view timestamp);
// The same age of a time point.
std::string RelativeAge(std::chrono::system_clock::time_point t,
                        std::chrono::system_clock::time_point now);

// What "/sandbox <args>" asks for.
struct SandboxArgs {
  enum class Kind { kPanel, kUnknown, kUsage, kExclude };
  Kind kind = Kind::kPanel;
  std::string pattern;  // kExclude: unquoted and trimmed
};
// `args` trimmed: empty opens the panel; "exclude" as a whole word followed
// by a pattern (one pair of matching quotes taken off) excludes it; an empty
// pattern asks for the usage; anything else is an unknown sub-command.
SandboxArgs ParseSandboxArgs(std::string_view args);

// The editor command for a file: VISUAL, else EDITOR, else "vi", split at
// white space, with the path as the last argument.
std::vector<std::string> EditorArgv(std::string_view visual, std::string_view editor,
                                    const std::string& path);

}  // namespace zedod::cli::tui::core
