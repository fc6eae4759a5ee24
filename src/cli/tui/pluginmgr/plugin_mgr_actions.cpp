// The plugin manager's actions, the commands that run them on toolkit
// workers and the handling of their results (see plugin_mgr_panel.h).
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/pluginio/install.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

std::string PmActionErrText(const base::Error& err) { return err.What(); }

}  // namespace

// ---- actions ----

std::vector<PluginDetailAction> PluginManagerPanelImpl::DetailActions() const {
  // The second string of each entry is the key that ExecuteDetailAction compares, so the two must
  // change together. The last flag is set for uninstalling a plugin and removing a marketplace.
  switch (tab) {
    case PluginTab::kDiscover:
      if (SelectedDiscover() == nullptr) return {};
      return {{"Install for you (user scope)", "install-user", false},
              {"Install for all collaborators (project scope)", "install-project", false},
              {"Install for you, in this repo only (local scope)", "install-local", false}};
    case PluginTab::kInstalled: {
      const int idx = SelectedPlugin();
      // A negative index means that no plugin is selected.
      if (idx < 0) return {};
      const PluginInfo& p = plugins[static_cast<size_t>(idx)];
      // A plugin that failed can only be uninstalled; enabling and updating aren't offered.
      if (p.failed) return {{"Uninstall", "uninstall", true}};
      std::vector<PluginDetailAction> out;
      // The components entry appears only if the plugin has at least one command, agent, skill or
      // hook to list.
      if (!p.command_names.empty() || !p.agent_names.empty() || !p.skill_names.empty() ||
          !p.hook_summary.empty()) {
        out.push_back({i18n::T("plugin.components_action_label"), "view-components", false});
      }
      out.push_back(p.enabled ? PluginDetailAction{"Disable", "disable", false}
                              : PluginDetailAction{"Enable", "enable", false});
      out.push_back({"Update", "update", false});
      out.push_back({"Uninstall", "uninstall", true});
      return out;
    }
    case PluginTab::kMarketplaces: {
      const MarketplaceRow* m = SelectedMarketplace();
      if (m == nullptr) return {};
      return {{"Update marketplace", "update-mkt", false},
              {m->auto_update ? "Disable auto-update" : "Enable auto-update", "toggle-autoupdate",
               false},
              {"Remove marketplace", "remove-mkt", true}};
    }
    case PluginTab::kErrors:
      return {};
  }
  return {};
}

// Leaves the detail view, puts `text` on the status line and returns the reload command, or null
// when no reload callback is set. The panel itself stays open.
termui::Cmd PluginManagerPanelImpl::Notify(const std::string& text) {
  detail = false;
  detail_choice = 0;
  add_status = text;
  add_status_err = false;
  interacted = true;
  // The session reloads its plugins in the background.
  return reload_now_ ? reload_now_() : nullptr;
}

// Runs the action with the key a.action. Installs and updates only set a loading status and return
// a command, whose result handler clears add_loading again. Uninstalling and removing only raise a
// confirmation. Enabling, disabling and the auto-update switch call the store right here, without
// a command.
termui::Cmd PluginManagerPanelImpl::ExecuteDetailAction(const PluginDetailAction& a) {
  const std::string& key = a.action;
  if (key == "install-user" || key == "install-project" || key == "install-local") {
    const DiscoverEntry* e = SelectedDiscover();
    if (e == nullptr) return nullptr;
    add_loading = true;
    add_status = "Installing...";
    add_status_err = false;
    // The key minus its prefix is the scope: "install-local" gives "local".
    return InstallCmd(e->ID(), key.substr(std::string_view("install-").size()));
  }
  if (key == "enable" || key == "disable") {
    const int idx = SelectedPlugin();
    if (idx < 0 || !store_) return nullptr;
    PluginInfo& p = plugins[static_cast<size_t>(idx)];
    const bool on = key == "enable";
    if (auto st = store_->SetPluginEnabled(p.source, on); !st) {
      // Nothing was written: the flag stays and the detail view says why.
      add_status = "Error: " + PmActionErrText(st.error());
      add_status_err = true;
      return nullptr;
    }
    // The row changes only after the store has accepted the new state, so the panel never shows a
    // state that failed to be written.
    p.enabled = on;
    const std::string text = (on ? "Enabled " : "Disabled ") + p.source + ".";
    termui::Cmd reload = Notify(text);
    if (!on_show_info_) return reload;
    interacted = true;
    // The status line and the session's output both get the message; the reload runs in the same
    // batch.
    return termui::Batch({on_show_info_(termui::Sanitize(text) + "\n"), std::move(reload)});
  }
  if (key == "update") {
    const int idx = SelectedPlugin();
    if (idx < 0) return nullptr;
    add_loading = true;
    add_status = "Updating...";
    add_status_err = false;
    return UpdateCmd(plugins[static_cast<size_t>(idx)].source);
  }
  if (key == "uninstall") {
    const int idx = SelectedPlugin();
    if (idx < 0) return nullptr;
    // Nothing is uninstalled yet. The index is a position in `plugins`, kept for the confirmation
    // that replaces the detail view.
    confirm_uninstall = true;
    confirm_uninstall_idx = idx;
    detail = false;
    return nullptr;
  }
  if (key == "view-components") {
    components_view = true;
    components_scroll = 0;
    return nullptr;
  }
  // The plugin actions have all returned by now, so the remaining keys need a selected
  // marketplace. The cast is there because SelectedMarketplace gives a const row and the
  // auto-update switch below writes to it.
  MarketplaceRow* m = const_cast<MarketplaceRow*>(SelectedMarketplace());
  if (m == nullptr) return nullptr;
  if (key == "update-mkt") {
    const std::string name = m->name;
    add_status = "Updating " + name + "...";
    add_status_err = false;
    add_loading = true;
    detail = false;
    return UpdateMarketplaceCmd(name);
  }
  if (key == "toggle-autoupdate") {
    // The row flips first, and its new value is what the store is asked to write.
    m->auto_update = !m->auto_update;
    if (store_) {
      if (auto st = store_->SetAutoUpdate(m->name, m->auto_update); !st) {
        // The registry kept the old value: so does the row.
        m->auto_update = !m->auto_update;
        add_status = PmActionErrText(st.error());
        add_status_err = true;
      }
    }
    return nullptr;
  }
  if (key == "remove-mkt") {
    confirm_remove = true;
    // The marketplace is remembered by name, not by row, until the removal is confirmed.
    confirm_remove_mkt = m->name;
    detail = false;
    return nullptr;
  }
  return nullptr;
}

termui::Cmd PluginManagerPanelImpl::BatchInstall() {
  std::vector<std::string> ids;
  for (const auto& [idx, on] : selected_for_install) {
    // An entry can be present but switched off, and an index can lie outside the current list;
    // both are passed over. The rows are turned into IDs here, so the command never has to read
    // `discover`.
    if (on && idx >= 0 && idx < static_cast<int>(discover.size())) {
      ids.push_back(discover[static_cast<size_t>(idx)].ID());
    }
  }
  // With nothing selected, the status line stays as it was and no command starts.
  if (ids.empty()) return nullptr;
  add_loading = true;
  add_status = "Installing " + std::to_string(ids.size()) + " plugins...";
  add_status_err = false;
  auto store = store_;
  // The command captures the store and the IDs but not `this`: it runs on a worker and must not
  // touch the panel's fields. Its outcome travels back in the message, which
  // HandleBatchInstallDone applies.
  return [store, ids = std::move(ids)] {
    BatchInstallDoneMsg done{.total = static_cast<int>(ids.size())};
    std::optional<base::Error> last;
    for (const std::string& id : ids) {
      // A batch always installs in the user scope; the other scopes are offered only in the detail
      // view of a single plugin.
      auto r = store
                   ? store->Install(id, "user")
                   : base::Result<PluginInstallOutcome>(base::Fail(base::Error("no plugin store")));
      if (r) {
        ++done.installed;
      } else {
        // A failure doesn't end the loop. With three IDs of which the second fails, the message
        // has total 3, installed 2 and one failure.
        last = r.error();
        const plugin::PluginError failure = pluginio::InstallFailure(id, r.error());
        done.failures.push_back(
            {.plugin_id = id, .type = failure.type, .message = failure.message});
      }
    }
    // `err` is set only when nothing was installed, and it then holds the last failure; a partial
    // success is told by `failures` alone.
    if (done.installed == 0) done.err = last;
    return termui::Msg(std::move(done));
  };
}

// ---- commands ----

termui::Cmd PluginManagerPanelImpl::InstallCmd(std::string id, std::string scope) {
  // As in the batch, only copies go into the command, so it stays independent of the panel.
  auto store = store_;
  return [store, id = std::move(id), scope = std::move(scope)] {
    // The requested ID goes in first, so that the message names a plugin even when the install
    // fails.
    PluginActionDoneMsg done{.action = "install", .plugin_id = id, .scope = scope};
    if (!store) {
      done.err = base::Error("no plugin store");
    } else if (auto r = store->Install(id, scope); r) {
      // The store may know the plugin under a fuller ID than the one asked for; the one it returns
      // is used from here on.
      done.plugin_id = r->id;
      done.has_config = r->has_config;
    } else {
      done.err = r.error();
    }
    return termui::Msg(std::move(done));
  };
}

termui::Cmd PluginManagerPanelImpl::UpdateCmd(std::string id) {
  auto store = store_;
  return [store, id = std::move(id)] {
    PluginActionDoneMsg done{.action = "update", .plugin_id = id};
    if (!store) {
      done.err = base::Error("no plugin store");
    } else if (auto r = store->Update(id); r) {
      // Tells the handler whether the version changed; it stays empty when the update fails.
      done.update_result = *r;
    } else {
      done.err = r.error();
    }
    return termui::Msg(std::move(done));
  };
}

termui::Cmd PluginManagerPanelImpl::UninstallCmd(std::string id) {
  auto store = store_;
  return [store, id = std::move(id)] {
    PluginActionDoneMsg done{.action = "uninstall", .plugin_id = id};
    if (!store) {
      done.err = base::Error("no plugin store");
    } else if (auto st = store->Uninstall(id); !st) {
      // Success carries no value: an empty `err` is what tells the handler that the uninstall
      // worked.
      done.err = st.error();
    }
    return termui::Msg(std::move(done));
  };
}

termui::Cmd PluginManagerPanelImpl::AddMarketplaceCmd(std::string source) {
  auto store = store_;
  return [store, source = std::move(source)] {
    AddMarketplaceDoneMsg done;
    if (!store) {
      done.err = base::Error("no plugin store");
    } else if (auto r = store->AddMarketplace(source); r) {
      // The name comes from the store, as the user typed only a source; HandleAddMarketplaceDone
      // looks for the new row by it.
      done.name = std::move(*r);
    } else {
      done.err = r.error();
    }
    return termui::Msg(std::move(done));
  };
}

termui::Cmd PluginManagerPanelImpl::UpdateMarketplaceCmd(std::string name) {
  auto store = store_;
  return [store, name = std::move(name)] {
    // The name goes along in the message because the selection may have moved by the time the
    // result arrives.
    UpdateMarketplaceDoneMsg done{.name = name};
    if (!store) {
      done.err = base::Error("no plugin store");
    } else if (auto st = store->UpdateMarketplace(name); !st) {
      done.err = st.error();
    }
    return termui::Msg(std::move(done));
  };
}

termui::Cmd PluginManagerPanelImpl::RemoveMarketplaceCmd(std::string name) {
  auto store = store_;
  return [store, name = std::move(name)] {
    RemoveMarketplaceDoneMsg done{.name = name};
    if (!store) {
      done.err = base::Error("no plugin store");
    } else if (auto st = store->RemoveMarketplace(name); !st) {
      done.err = st.error();
    }
    return termui::Msg(std::move(done));
  };
}

// ---- results ----

termui::Cmd PluginManagerPanelImpl::HandlePluginActionDone(const PluginActionDoneMsg& m) {
  // Cleared before the error check, since a failed action must end the loading state too.
  add_loading = false;
  if (m.err) {
    add_status = "Error: " + PmActionErrText(*m.err);
    add_status_err = true;
    return nullptr;
  }
  std::string text;
  if (m.action == "install") {
    text = m.has_config ? "Installed " + m.plugin_id + ". Configure with: zedod plugin configure " +
                              m.plugin_id
                        : "Installed " + m.plugin_id + ".";
    if (m.scope == "local") {
      text += "\nNote: consider adding .zedod/settings.local.json to your .gitignore.";
    }
  } else if (m.action == "update") {
    // A missing result counts as an update. The else branch can therefore read new_version without
    // another check.
    if (!m.update_result || m.update_result->changed) {
      text = "Updated " + m.plugin_id + ".";
    } else {
      // "fmt@team" is shortened to "fmt"; an ID without "@" is kept whole, as substr then runs to
      // the end.
      const std::string name = m.plugin_id.substr(0, m.plugin_id.find('@'));
      text = name + " is already at the latest version (" + m.update_result->new_version + ").";
    }
  } else {
    // Uninstall is the one other action that the commands here send in this message.
    text = "Uninstalled " + m.plugin_id + ".";
  }
  confirm_uninstall = false;
  // This index and the keys of selected_for_install are row positions, which may no longer fit
  // once the lists have changed.
  confirm_uninstall_idx = -1;
  selected_for_install.clear();
  interacted = true;
  return Finished(termui::Sanitize(text) + "\n");
}

termui::Cmd PluginManagerPanelImpl::Finished(const std::string& text, bool close) {
  // The session's reload picks the change up: the watcher's own notice came
  // while this panel was open, and an open manager lets those pass.
  termui::Cmd reload = reload_now_ ? reload_now_() : nullptr;
  // Both callbacks run before the panel closes, and their commands are batched afterwards. Either
  // may be unset, which leaves a null command.
  termui::Cmd show = on_show_info_ ? on_show_info_(text) : nullptr;
  // The panel is closed only if there is a callback to close it with.
  if (close && (dismiss_ || dismiss_only_)) ClosePanel();
  return termui::Batch({std::move(show), std::move(reload)});
}

void PluginManagerPanelImpl::ShowInstallFailures(const std::vector<BatchInstallFailure>& failures) {
  // A plugin's latest failure replaces its earlier one; the rows of failed
  // installs come before the load errors.
  for (const BatchInstallFailure& f : failures) {
    // Drops every old row of a plugin that failed again, so no plugin keeps an outdated message.
    std::erase_if(install_errors_,
                  [&](const PluginErrorInfo& e) { return e.plugin_id == f.plugin_id; });
  }
  std::vector<PluginErrorInfo> fresh;
  for (const BatchInstallFailure& f : failures) {
    fresh.push_back({.type = f.type, .plugin_id = f.plugin_id, .message = f.message});
  }
  // Inserting the new rows as one block keeps the batch's order: failures A and B in front of an
  // old row C give A, B, C.
  install_errors_.insert(install_errors_.begin(), fresh.begin(), fresh.end());
  MergeErrors();
  tab = PluginTab::kErrors;
  detail = false;
  search_mode = false;
  // The search, the selection and the scroll position belonged to the tab just left, so the Errors
  // tab starts from its first row.
  search_query.clear();
  choice = 0;
  scroll_offset = 0;
  free_scroll_lines = 0;
}

termui::Cmd PluginManagerPanelImpl::HandleBatchInstallDone(const BatchInstallDoneMsg& m) {
  add_loading = false;
  selected_for_install.clear();
  // BatchInstall adds a failure row for each error it meets, so this branch is for an error that
  // comes without any row.
  if (m.failures.empty() && m.err && m.installed == 0) {
    add_status = "Error: " + PmActionErrText(*m.err);
    add_status_err = true;
    return nullptr;
  }
  if (m.failures.empty()) {
    interacted = true;
    return Finished("Installed " + std::to_string(m.installed) + " plugins.\n");
  }
  // Every failed plugin gets a row of its own on the Errors tab, which the
  // panel stays open on.
  if (m.installed > 0) RefreshAll();
  ShowInstallFailures(m.failures);
  // The status counts as an error even when some of the plugins were installed.
  add_status_err = true;
  if (m.installed == 0) {
    // `failures` can't be empty at this point, so back() is valid when `err` is missing.
    add_status = "Error: " + (m.err ? PmActionErrText(*m.err) : m.failures.back().message);
    return nullptr;
  }
  // Two successes in a batch of three read "Installed 2 of 3 plugins."; the text passed on below
  // also lists each failure.
  add_status =
      "Installed " + std::to_string(m.installed) + " of " + std::to_string(m.total) + " plugins.";
  std::string text = add_status + "\n";
  for (const BatchInstallFailure& f : m.failures) text += f.plugin_id + ": " + f.message + "\n";
  interacted = true;
  // False keeps the panel open, so that the Errors tab can be read.
  return Finished(termui::Sanitize(text), false);
}

termui::Cmd PluginManagerPanelImpl::HandleAddMarketplaceDone(const AddMarketplaceDoneMsg& m) {
  add_loading = false;
  if (m.err) {
    // add_mode and add_input are left alone on failure, so the source can be corrected and sent
    // again.
    add_status = PmActionErrText(*m.err);
    add_status_err = true;
    return nullptr;
  }
  add_mode = false;
  add_input.clear();
  add_status.clear();
  add_status_err = false;
  // The refresh has to come before the search below, which expects the new marketplace in the
  // list.
  RefreshAll();
  tab = PluginTab::kMarketplaces;
  detail = false;
  choice = 0;
  for (size_t i = 0; i < marketplaces.size(); ++i) {
    if (marketplaces[i].name == m.name) {
      // Row 0 of this tab isn't a marketplace, hence the shift by one: the marketplace at index 0
      // is choice 1. If the name isn't found, row 0 stays selected.
      choice = static_cast<int>(i) + 1;
      break;
    }
  }
  scroll_offset = 0;
  free_scroll_lines = 0;
  return nullptr;
}

termui::Cmd PluginManagerPanelImpl::HandleUpdateMarketplaceDone(
    const UpdateMarketplaceDoneMsg& m) {
  add_loading = false;
  if (m.err) {
    add_status = "Update failed: " + PmActionErrText(*m.err);
    add_status_err = true;
    return nullptr;
  }
  // The panel stays open with a status line; unlike a removal, an update doesn't go through
  // Finished.
  RefreshAll();
  add_status = "Updated " + m.name;
  add_status_err = false;
  return nullptr;
}

termui::Cmd PluginManagerPanelImpl::HandleRemoveMarketplaceDone(
    const RemoveMarketplaceDoneMsg& m) {
  add_loading = false;
  // The confirmation ends whatever the outcome, and a failure is then shown on the status line.
  confirm_remove = false;
  confirm_remove_mkt.clear();
  if (m.err) {
    add_status = "Remove failed: " + PmActionErrText(*m.err);
    add_status_err = true;
    return nullptr;
  }
  interacted = true;
  // The count is fixed because each message stands for one marketplace.
  return Finished("Removed 1 marketplace\n");
}

}  // namespace zedod::cli::tui::core
