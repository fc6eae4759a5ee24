// The information, account and panel commands' handlers (cmd_info.h).
#include <cstdlib>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/cmd_info.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panels/mcp_panel.h"
#include "cli/tui/panels/memory_panel.h"
#include "cli/tui/panels/sandbox_panel.h"
#include "cli/tui/pluginmgr/team_panel.h"
#include "env/file_system.h"
#include "platform/os/bounded_read.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Without a session behind the model the command has nothing to show.
termui::Cmd InfoUnavailable(Model& m, std::string_view name) {
  m.ShowInfo(i18n::T("cmd.not_available", name));
  return nullptr;
}

// getenv returns null for a variable that is not set, and a std::string must not be built from
// null. Unset and empty therefore look the same to the caller.
std::string InfoEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

termui::Cmd ShowStatus(Model& m) {
  if (m.info == nullptr) return InfoUnavailable(m, "/status");
  m.ShowInfo(StatusString(m.info->CurrentStatus()));
  return nullptr;
}

termui::Cmd ShowHelp(Model& m) {
  m.ShowInfo(HelpText());
  return nullptr;
}

termui::Cmd ShowAgents(Model& m) {
  if (m.info == nullptr) return InfoUnavailable(m, "/agents");
  m.ShowInfo(AgentsText(m.info->AgentDefinitions()));
  return nullptr;
}

// The callbacks keep a plain pointer to the host, so the host must outlive the panel and any
// reconnect command that has not finished.
McpActions MakeMcpActions(InfoHost& host) {
  InfoHost* h = &host;
  McpActions a;
  a.servers = [h] { return h->McpServers(); };
  // Calling this only builds a command; the host is asked when that command runs. The name is
  // copied because the caller's string may be gone by then, and run travels back unchanged in the
  // message.
  a.reconnect = [h](const std::string& name, uint64_t run) -> termui::Cmd {
    return [h, name, run] {
      std::string err = h->ReconnectMcp(name);
      McpReconnectDoneMsg done{name, std::nullopt, run};
      // The host reports success as an empty string. err then stays nullopt, which is what
      // HandleInfoMsg takes as leave to install the tools.
      if (!err.empty()) done.err = base::Error(std::move(err));
      return termui::Msg(std::move(done));
    };
  };
  a.cancel_auth = [h] { h->CancelMcpAuth(); };
  a.disable = [h](const std::string& name) { return h->DisableMcpServer(name); };
  a.enable = [h](const std::string& name) { return h->EnableMcpServer(name); };
  return a;
}

termui::Cmd ShowMcp(Model& m) {
  if (m.info == nullptr || !m.info->HasMcpManager()) {
    m.ShowInfo(i18n::T("mcp.not_configured"));
    return nullptr;
  }
  // This list only decides whether a panel is worth opening. The panel gets the servers callback,
  // which asks the host afresh on each call.
  const std::vector<McpServerRow> servers = m.info->McpServers();
  if (servers.empty()) {
    m.ShowInfo(i18n::T("mcp.empty_info"));
    return nullptr;
  }
  Model* model = &m;
  m.active_panel = std::make_shared<McpServersPanel>(MakeMcpActions(*m.info), [model] {
    // Clearing active_panel can destroy this closure and its captured pointer, so the model is
    // bound to a local first and the label is reset through that.
    Model& mm = *model;  // the closure goes with the panel
    mm.active_panel = nullptr;
    mm.SetRunningLabel(mm.DefaultRunningLabel());
  });
  return nullptr;
}

termui::Cmd ShowSandbox(Model& m) {
  const SandboxArgs args = ParseSandboxArgs(m.last_command_args);
  switch (args.kind) {
    case SandboxArgs::Kind::kPanel: {
      // The panel works on sandbox_host while the exclude branch works on info, so each path
      // checks its own pointer.
      if (m.sandbox_host == nullptr) return InfoUnavailable(m, "/sandbox");
      Model* model = &m;
      m.active_panel = std::make_shared<SandboxPanel>(m.sandbox_host, [model] {
        model->RecordPanelDismiss("/sandbox", "sandbox.panel_dismissed");
      });
      return nullptr;
    }
    case SandboxArgs::Kind::kUnknown:
      m.ShowInfo(i18n::T("sandbox.invalid_subcommand", termui::Sanitize(args.pattern)));
      return nullptr;
    case SandboxArgs::Kind::kUsage:
      m.ShowInfo(i18n::T("sandbox.exclude.usage"));
      return nullptr;
    case SandboxArgs::Kind::kExclude:
      break;
  }
  if (m.info == nullptr) return InfoUnavailable(m, "/sandbox");
  // Only the displayed copy is sanitized. The lookup and the stored entry use the pattern as
  // parsed, so a typed escape byte is shown as ^[ but saved unchanged.
  const std::string shown = termui::Sanitize(args.pattern);
  // Checking first keeps a repeated pattern from being added again.
  if (m.info->SandboxExcludeListed(args.pattern)) {
    m.ShowInfo(i18n::T("sandbox.exclude.exists", shown));
    return nullptr;
  }
  if (base::Status st = m.info->AddSandboxExclude(args.pattern); !st) {
    m.ShowInfo(termui::Sanitize(st.error().What()));
    return nullptr;
  }
  m.ShowInfo(i18n::T("sandbox.exclude.added", shown));
  return nullptr;
}

// The project file comes first and the global one second; the panel receives them in this order.
std::vector<MemoryItem> MemoryItems(const InfoHost& host) {
  return {{i18n::T("memory.project"), base::path::Join(host.MemoryProjectDir(), "MEMORY.md")},
          {i18n::T("memory.global"), base::path::Join(host.MemoryGlobalDir(), "MEMORY.md")}};
}

void ViewMemory(Model& m, const MemoryItem& item) {
  // A memory file that is a FIFO, a folder or too large is named with its
  // problem instead of read.
  std::string content;
  if (auto text = platform::os::ReadRegularFile(item.path, env::kMaxDataFileBytes)) {
    content = std::move(*text);
  } else if (!base::Is(text.error(), platform::os::kErrNoSuchFile)) {
    // A missing file is no error here: content stays empty and turns into the "empty" text below.
    // Any other failure puts its message where the file's text would be.
    content = text.error().What();
  }
  if (base::TrimSpace(content).empty()) content = i18n::T("memory.empty");
  m.content.AddMessage(std::make_shared<conversation::CommandMessage>("/memory"));
  auto block = std::make_shared<conversation::AssistantMessage>(
      i18n::T("memory.view_header", item.path, item.label, content));
  // The whole text is already present, so the block is completed before it joins the conversation.
  block->Seal();
  m.content.AddMessage(std::move(block));
}

termui::Cmd EditMemory(Model& m, const MemoryItem& item) {
  (void)m;
  // The environment is read now, not when the returned command runs, so later changes to VISUAL or
  // EDITOR do not affect this edit.
  std::vector<std::string> argv = EditorArgv(InfoEnv("VISUAL"), InfoEnv("EDITOR"), item.path);
  // The callback runs after the editor ends, when item may no longer exist, so it holds its own
  // copy of the path.
  std::string path = item.path;
  return termui::ExecProcess(std::move(argv), [path](std::optional<base::Error> err) {
    return termui::Msg(EditorDoneMsg{path, std::move(err)});
  });
}

termui::Cmd ShowMemory(Model& m) {
  if (m.info == nullptr) return InfoUnavailable(m, "/memory");
  MemoryPanelActions actions;
  actions.view = [&m](const MemoryItem& item) {
    ViewMemory(m, item);
    return m.CommitMessages();
  };
  actions.edit = [&m](const MemoryItem& item) { return EditMemory(m, item); };
  actions.dismiss = [&m] { m.active_panel = nullptr; };
  m.active_panel = std::make_shared<MemoryPanel>(MemoryItems(*m.info), std::move(actions));
  return nullptr;
}

termui::Cmd ShowLogin(Model& m) {
  if (m.info == nullptr) return InfoUnavailable(m, "/login");
  m.ShowInfo(i18n::T("login.starting"));
  return m.info->LoginCmd();
}

termui::Cmd ShowTeam(Model& m) {
  if (m.info == nullptr || !m.info->HasTeamPresence()) {
    // Inside a repository what is missing is the workspace (and its remote).
    const bool in_repo = m.info != nullptr && m.info->InGitRepo();
    // With no session in_repo is false, so that case reads as not being in a repository.
    m.ShowInfo(i18n::T(in_repo ? "team.no_workspace" : "team.not_in_repo"));
    return nullptr;
  }
  TeamPanelDeps deps = m.info->TeamServices();
  deps.dismiss = [&m] { m.active_panel = nullptr; };
  // These are copied out before deps is moved into the panel. The fetch command owns its copies,
  // so it can finish even if the panel has been closed.
  std::shared_ptr<const presence::Client> client = deps.client;
  base::Context ctx = deps.ctx;
  std::string repo = deps.repo_url;
  m.active_panel = std::make_shared<TeamPanel>(std::move(deps));
  if (!client) return nullptr;  // it stays loading
  return [ctx, client, repo] { return FetchTeamTasks(ctx, *client, repo); };
}

// A returned command ends the handling of the message, while nullopt lets it travel on to other
// receivers.
std::optional<termui::Cmd> HandleInfoMsg(Model& m, const termui::Msg& msg) {
  if (const auto* d = msg.As<EditorDoneMsg>()) {
    if (d->err) {
      m.ShowInfo(i18n::T("editor.open_failed", termui::Sanitize(d->err->What())));
    } else {
      m.content.AddMessage(std::make_shared<conversation::CommandMessage>("/memory"));
      m.ShowInfo(i18n::T("editor.opened", termui::Sanitize(d->path)));
    }
    // The editor had the terminal, so the screen is redrawn whether it succeeded or failed.
    return m.FullRepaint();
  }
  if (const auto* r = msg.As<McpReconnectDoneMsg>()) {
    // The tools the reconnection found join the agent between turns only.
    if (!r->err && m.info != nullptr) {
      if (m.running) {
        // A flag is enough: several reconnections during one turn lead to a single installation in
        // InstallPendingMcpTools.
        m.mcp_tools_pending = true;
      } else {
        m.info->InstallMcpTools();
      }
    }
    return std::nullopt;  // the MCP panel still gets it
  }
  return std::nullopt;
}

void InstallPendingMcpTools(Model& m) {
  if (!m.mcp_tools_pending) return;
  // The flag is cleared before installing, so a second call without a new reconnection does
  // nothing.
  m.mcp_tools_pending = false;
  if (m.info != nullptr) m.info->InstallMcpTools();
}

}  // namespace zedod::cli::tui::core
