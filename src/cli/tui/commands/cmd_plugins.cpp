// /reload-plugins, the automatic reload and /plugin (see cmd_plugins.h).
#include "cli/tui/commands/cmd_plugins.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

constexpr std::string_view kReloadLabel = "Reloading plugins";

// A running-status block with the spinner's frame, added to the content.
std::shared_ptr<conversation::RunningStatusMessage> AddStatusBlock(Model& m, std::string label) {
  auto block = std::make_shared<conversation::RunningStatusMessage>(std::move(label));
  block->spinner_frame = m.spinner.FrameIndex();
  // The content and the caller share the block. The caller keeps its pointer because removal later
  // is by that same pointer.
  m.content.AddMessage(block);
  return block;
}

// Turns a message into a command, for use as the first step of a sequence. The closure returns a
// copy and keeps its own message.
termui::Cmd PluginMsgCmd(termui::Msg msg) {
  return [msg = std::move(msg)] { return msg; };
}

// Starts a reload or folds the request into the one under way. The automatic flag travels with the
// report and decides its wording in HandlePluginReloadDone.
termui::Cmd StartPluginReload(Model& m, bool automatic) {
  PluginCommandState& st = m.plugin_cmds;
  if (m.plugin_host == nullptr) return nullptr;
  if (st.reload_running) {
    st.reload_queued = true;
    // The manual mark is only ever set here, so a later automatic request cannot undo it.
    // Automatic, manual, automatic while one runs gives a single follow-up, reported as manual.
    if (!automatic) st.reload_queued_manual = true;
    return nullptr;
  }
  // Read before the staging starts, so the report can be compared with the counts that were in
  // force until then.
  const ReloadCounts prev = m.plugin_host->LastReloadResult();
  if (m.reload_status) m.content.RemoveMessage(m.reload_status);
  m.reload_status = AddStatusBlock(m, std::string(kReloadLabel));
  // Set now and not when the start message arrives, so a request made between the two steps of the
  // sequence is queued instead of starting a second reload.
  st.reload_running = true;
  // The worker step captures the host pointer and not the model, which belongs to the UI thread.
  // The host must therefore outlive the command.
  PluginHost* host = m.plugin_host;
  return termui::Sequence(
      {PluginMsgCmd(termui::Msg(PluginReloadStartMsg{})), [host, prev, automatic] {
         // Only the staging runs here. The install function is carried in the report and called
         // once that reaches the UI thread.
         StagedReload staged = host->StageReload();
         return termui::Msg(PluginReloadDoneMsg{.result = staged.counts,
                                                .prev = prev,
                                                .automatic = automatic,
                                                .install = std::move(staged.install)});
       }});
}

// Shared by the quiet dismissal and the recorded close. It leaves no message of its own; the close
// callback adds one.
void DismissPluginPanel(Model& m) {
  m.active_panel = nullptr;
  m.SetRunningLabel(m.DefaultRunningLabel());
}

// Error texts can carry output from outside, such as terminal escapes, so they are made printable
// on one line before being shown.
std::string PluginErrText(const base::Error& err) { return termui::SanitizeLine(err.What()); }

// Opens the manager, or says that it is not available yet.
termui::Cmd OpenPluginPanelOrSay(Model& m, std::vector<PluginPanelOption> options) {
  // OpenPluginPanel returns quietly under the same conditions, so the message has to be given
  // before calling it.
  if (!m.plugin_cmds.new_plugin_panel || m.plugin_host == nullptr) {
    m.ShowInfo(i18n::T("cmd.not_available", "/plugin"));
    return nullptr;
  }
  return OpenPluginPanel(m, std::move(options));
}

}  // namespace

termui::Cmd ReloadPlugins(Model& m) { return StartPluginReload(m, false); }
termui::Cmd ReloadPluginsAuto(Model& m) { return StartPluginReload(m, true); }

// Installs first, then replaces the status block with the report, and last starts the follow-up.
// This keeps the reports of two reloads in the order they ran.
termui::Cmd HandlePluginReloadDone(Model& m, const PluginReloadDoneMsg& msg) {
  // Runs on the UI thread and is told whether a turn is in progress at this moment, not when the
  // reload was requested.
  if (msg.install) msg.install(m.running);
  if (m.reload_status) m.content.RemoveMessage(m.reload_status);
  m.reload_status = nullptr;
  m.spinner.Stop("plugin-reload");
  if (msg.automatic) {
    const std::string diff = FormatReloadDiff(msg.prev, msg.result);
    // An automatic reload that changed no counts stays silent: 3 skills before and 3 after print
    // nothing. A manual one reports its totals even then.
    if (!diff.empty()) m.ShowInfo("Plugins auto-reloaded: " + diff + "\n");
  } else {
    const std::string counts = FormatReloadCounts(msg.result);
    m.ShowInfo(counts.empty() ? std::string("Reloaded: no plugins\n")
                              : "Reloaded: " + counts + "\n");
  }
  PluginCommandState& st = m.plugin_cmds;
  // Must be cleared before the follow-up below, or StartPluginReload would queue that request
  // again instead of running it.
  st.reload_running = false;
  termui::Cmd next;
  if (st.reload_queued) {
    // Both marks are read and reset before the restart, so requests made during the follow-up can
    // queue one of their own.
    const bool manual = st.reload_queued_manual;
    st.reload_queued = false;
    st.reload_queued_manual = false;
    next = StartPluginReload(m, !manual);
  }
  return termui::Batch({m.CommitMessages(), std::move(next)});
}

// ---- /plugin ----

termui::Cmd ShowPlugins(Model& m) { return ShowPluginsWithArgs(m, m.last_command_args); }

// Maps the parsed arguments to starting options for the manager, or to a direct action. Options
// are applied in order and a later one of the same kind wins, which the install case relies on.
termui::Cmd ShowPluginsWithArgs(Model& m, std::string_view text) {
  const PluginArgs a = ParsePluginArgs(text);
  std::vector<PluginPanelOption> opts;
  switch (a.action) {
    case PluginAction::kNone:
      return OpenPluginPanelOrSay(m, {});
    case PluginAction::kHelp:
      m.ShowInfo(i18n::T("plugin.help_text"));
      return nullptr;
    case PluginAction::kInstall:
      opts.push_back(PluginPanelInitialTab(PluginTab::kDiscover));
      if (!a.plugin.empty() && !a.marketplace.empty()) {
        opts.push_back(PluginPanelInitialSelectedSource(a.plugin + "@" + a.marketplace));
      } else if (!a.plugin.empty()) {
        opts.push_back(PluginPanelInitialSearch(a.plugin));
      } else if (!a.marketplace.empty()) {
        // Overrides the Discover tab pushed above: "install @bar" ends on the Marketplaces tab
        // with "bar" to add.
        opts.push_back(PluginPanelInitialTab(PluginTab::kMarketplaces));
        opts.push_back(PluginPanelInitialAddMarketplace(a.marketplace));
      }
      return OpenPluginPanelOrSay(m, std::move(opts));
    case PluginAction::kManage:
      return OpenPluginPanelOrSay(m, {PluginPanelInitialTab(PluginTab::kInstalled)});
    case PluginAction::kUninstall:
    case PluginAction::kEnable:
    case PluginAction::kDisable:
      opts.push_back(PluginPanelInitialTab(PluginTab::kInstalled));
      // Without a plugin name there is nothing to act on, so the Installed tab opens with no
      // selection and no automatic action.
      if (!a.plugin.empty()) {
        // For these actions the parser leaves the name whole, so "x@m" arrives here as one string,
        // unlike install, which splits it.
        opts.push_back(PluginPanelInitialSelectedSource(a.plugin));
        opts.push_back(
            PluginPanelInitialAutoAction(a.action == PluginAction::kUninstall ? "uninstall"
                                         : a.action == PluginAction::kEnable  ? "enable"
                                                                              : "disable"));
      }
      return OpenPluginPanelOrSay(m, std::move(opts));
    case PluginAction::kValidate:
      RunPluginValidate(m, a.validate_path);
      return nullptr;
    case PluginAction::kMarketplace:
      break;
  }
  switch (a.marketplace_action) {
    case MarketplaceAction::kAdd:
      if (!a.marketplace_arg.empty()) return RunPluginMarketplaceAdd(m, a.marketplace_arg);
      return OpenPluginPanelOrSay(m, {PluginPanelInitialTab(PluginTab::kMarketplaces),
                                      PluginPanelInitialAddMarketplace("")});
    case MarketplaceAction::kRemove:
      if (!a.marketplace_arg.empty()) {
        RunPluginMarketplaceRemove(m, a.marketplace_arg);
        return nullptr;
      }
      return OpenPluginPanelOrSay(m, {PluginPanelInitialTab(PluginTab::kMarketplaces)});
    case MarketplaceAction::kUpdate:
      // An empty name is passed on as it is and means that the whole list gets updated.
      return RunPluginMarketplaceUpdate(m, a.marketplace_arg);
    case MarketplaceAction::kList:
      RunPluginMarketplaceList(m);
      return nullptr;
    case MarketplaceAction::kMenu:
      // Leaves the switch for the plain Marketplaces tab below, which is also where an unknown
      // marketplace action ends up.
      break;
  }
  return OpenPluginPanelOrSay(m, {PluginPanelInitialTab(PluginTab::kMarketplaces)});
}

// Builds the request the manager works from: a data snapshot, callbacks and options. The callbacks
// hold the model by reference, so the model must outlive the panel.
termui::Cmd OpenPluginPanel(Model& m, std::vector<PluginPanelOption> options) {
  PluginHost* host = m.plugin_host;
  if (host == nullptr || !m.plugin_cmds.new_plugin_panel) return nullptr;
  // Must come before PluginData below, so the snapshot shows the plugins as they are at opening.
  host->ReloadPluginInfo();
  options.push_back(PluginPanelDismissOnly([&m] { DismissPluginPanel(m); }));
  // The automatic form is used, so a change made in the manager is reported as a difference and
  // not as full totals.
  options.push_back(PluginPanelReloadNow([&m] { return ReloadPluginsAuto(m); }));
  PluginPanelRequest req;
  req.data = host->PluginData();
  req.close = [&m] {
    DismissPluginPanel(m);
    std::string text = i18n::T("plugin.panel_dismissed");
    // The text is shown before the next line moves it into the pending command, which would leave
    // it unusable here.
    m.ShowInfo(text);
    m.pending_commands.push_back(PendingCommand{"/plugin", std::move(text)});
  };
  req.show_info = [&m](std::string text) {
    m.ShowInfo(std::move(text));
    return m.CommitMessages();
  };
  req.refresh = [host] {
    host->ReloadPluginInfo();
    return host->PluginData();
  };
  req.options = std::move(options);
  m.active_panel = m.plugin_cmds.new_plugin_panel(std::move(req));
  return nullptr;
}

void RunPluginMarketplaceList(Model& m) {
  if (m.plugin_host == nullptr) return;
  auto list = m.plugin_host->ListMarketplaces();
  if (!list) {
    m.ShowInfo(i18n::T("plugin.marketplace_action_failed", "list", PluginErrText(list.error())));
    return;
  }
  if (list->empty()) {
    m.ShowInfo(i18n::T("plugin.marketplace_list_empty"));
    return;
  }
  std::vector<MarketplaceEntry> entries = std::move(*list);
  // Sorted by name, so the output does not depend on the order in which the host returns the
  // entries.
  std::sort(entries.begin(), entries.end(),
            [](const MarketplaceEntry& a, const MarketplaceEntry& b) { return a.name < b.name; });
  std::string text = i18n::T("plugin.marketplace_list_header") + "\n";
  for (const MarketplaceEntry& e : entries) {
    text += i18n::T("plugin.marketplace_list_entry", termui::SanitizeLine(e.name),
                    termui::SanitizeLine(e.source)) +
            "\n";
  }
  m.ShowInfo(std::move(text));
}

// Runs the add on a worker with a status block in the meantime. The block is stored in the model
// and also sent with the result, so the report still carries its own block if another action has
// replaced the stored one.
termui::Cmd RunPluginMarketplaceAdd(Model& m, std::string source) {
  PluginHost* host = m.plugin_host;
  if (host == nullptr) return nullptr;
  auto block =
      AddStatusBlock(m, i18n::T("plugin.marketplace_adding", termui::SanitizeLine(source)));
  m.marketplace_status = block;
  return termui::Sequence(
      {PluginMsgCmd(termui::Msg(MarketplaceProgressStartMsg{})), [host, source, block] {
         MarketplaceAddDoneMsg done{.target = source, .progress = block};
         // The host gets the source as typed; only the text for display is sanitized.
         auto added = host->AddMarketplace(source);
         if (added) {
           done.name = std::move(*added);
         } else {
           done.err = added.error();
         }
         return termui::Msg(std::move(done));
       }});
}

// Unlike add and update, this calls the host directly on the UI thread, so it needs no status
// block and returns no command.
void RunPluginMarketplaceRemove(Model& m, std::string_view name) {
  if (m.plugin_host == nullptr) return;
  const std::string safe = termui::SanitizeLine(name);
  if (auto st = m.plugin_host->RemoveMarketplace(name); !st) {
    m.ShowInfo(
        i18n::T("plugin.marketplace_action_failed", "remove " + safe, PluginErrText(st.error())));
    return;
  }
  m.ShowInfo(i18n::T("plugin.marketplace_action_success", "Removed marketplace " + safe));
}

// With a name, the report carries that name and its error. Without one, the marketplaces are
// listed first and the report carries one result for each.
termui::Cmd RunPluginMarketplaceUpdate(Model& m, std::string name) {
  PluginHost* host = m.plugin_host;
  if (host == nullptr) return nullptr;
  if (!name.empty()) {
    auto block =
        AddStatusBlock(m, i18n::T("plugin.marketplace_updating", termui::SanitizeLine(name)));
    m.marketplace_status = block;
    return termui::Sequence(
        {PluginMsgCmd(termui::Msg(MarketplaceProgressStartMsg{})), [host, name, block] {
           MarketplaceUpdateDoneMsg done{.name = name, .progress = block};
           if (auto st = host->UpdateMarketplace(name); !st) done.err = st.error();
           return termui::Msg(std::move(done));
         }});
  }
  // Listed before the status block is added, so a failed or empty list is answered at once with
  // nothing to clean up.
  auto list = host->ListMarketplaces();
  if (!list) {
    m.ShowInfo(i18n::T("plugin.marketplace_update_failed", "all", PluginErrText(list.error())));
    return nullptr;
  }
  if (list->empty()) {
    m.ShowInfo(i18n::T("plugin.marketplace_list_empty"));
    return nullptr;
  }
  std::vector<std::string> names;
  for (const MarketplaceEntry& e : *list) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  auto block =
      AddStatusBlock(m, i18n::T("plugin.marketplace_updating_all", static_cast<int>(names.size())));
  m.marketplace_status = block;
  return termui::Sequence(
      {PluginMsgCmd(termui::Msg(MarketplaceProgressStartMsg{})), [host, names, block] {
         std::vector<MarketplaceUpdateResult> results;
         for (const std::string& n : names) {
           MarketplaceUpdateResult r{.name = n};
           // An error is kept in this entry and the loop goes on. With a, b and c, where b fails,
           // c is still updated and three results come back.
           if (auto st = host->UpdateMarketplace(n); !st) r.err = st.error();
           results.push_back(std::move(r));
         }
         return termui::Msg(
             MarketplaceUpdateDoneMsg{.results = std::move(results), .progress = block});
       }});
}

// Accepts a folder or a file inside it, and passes a folder to the host.
void RunPluginValidate(Model& m, std::string_view path) {
  if (path.empty()) {
    m.ShowInfo(i18n::T("plugin.validate_no_path"));
    return;
  }
  if (m.plugin_host == nullptr) return;
  std::string folder(path);
  std::error_code ec;
  // The overload with an error code does not throw. A path that does not exist is left unchanged,
  // and the host gets to report on it.
  const auto status = std::filesystem::status(folder, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    folder = std::filesystem::path(folder).parent_path().string();
    // A bare file name such as "plugin.json" has an empty parent path, which stands for the
    // current folder.
    if (folder.empty()) folder = ".";
  }
  const std::vector<ValidationFinding> findings = m.plugin_host->ValidatePlugin(folder);
  std::string text = i18n::T("plugin.validate_header", termui::SanitizeLine(folder)) + "\n";
  for (const ValidationFinding& f : findings) {
    // Levels other than "error" use the warning text, while the level itself is printed as given.
    text += i18n::T(f.level == "error" ? "plugin.validate_error" : "plugin.validate_warning",
                    termui::SanitizeLine(f.level), termui::SanitizeLine(f.message)) +
            "\n";
  }
  // Printed only when there are no findings at all, so a single warning is enough to leave it out.
  if (findings.empty()) text += i18n::T("plugin.validate_pass") + "\n";
  m.ShowInfo(std::move(text));
}

}  // namespace zedod::cli::tui::core
