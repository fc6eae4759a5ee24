// Plugin reloads, marketplace work, MCP reconnects, the remote-control
// channel and voice input: the results of work done off the UI thread.
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/commands/cmd_plugins.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/channel.h"
#include "cli/tui/model/model.h"
#include "cli/tui/pluginmgr/remote_control_panel.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

// Counts of zero or less are left out, so a reload that loaded nothing gives an empty string. With
// 2 plugins, 0 skills and 3 hooks the result is "2 plugins · 3 hooks".
std::string FormatReloadCounts(const ReloadCounts& c) {
  std::string out;
  auto add = [&](int n, std::string_view word) {
    if (n <= 0) return;
    // The separator depends on what has been written so far, not on the position in the list, so
    // whichever count comes first has no dot before it.
    if (!out.empty()) out += " · ";
    out += std::to_string(n) + " " + std::string(word);
  };
  add(c.plugins, "plugins");
  add(c.skills, "skills");
  add(c.agents, "agents");
  add(c.hooks, "hooks");
  add(c.commands, "commands");
  add(c.mcp_servers, "mcp");
  add(c.errors, "errors");
  return out;
}

// Only counts that differ are listed, and an unchanged set gives an empty string. Going from 3
// plugins and 2 hooks to 5 plugins and 1 hook gives "+2 plugin · -1 hook".
std::string FormatReloadDiff(const ReloadCounts& prev, const ReloadCounts& cur) {
  std::string out;
  auto add = [&](int before, int after, std::string_view word) {
    if (before == after) return;
    if (!out.empty()) out += " · ";
    // Widened before the subtraction, so two ints far apart cannot overflow.
    const long long d = static_cast<long long>(after) - before;
    // std::to_string writes the minus sign itself; only a rise needs its sign added.
    out += (d > 0 ? "+" : "") + std::to_string(d) + " " + std::string(word);
  };
  add(prev.plugins, cur.plugins, "plugin");
  add(prev.skills, cur.skills, "skill");
  add(prev.agents, cur.agents, "agent");
  add(prev.hooks, cur.hooks, "hook");
  add(prev.commands, cur.commands, "command");
  add(prev.mcp_servers, cur.mcp_servers, "mcp");
  add(prev.errors, cur.errors, "error");
  return out;
}

namespace {

// The text of a marketplace or plugin error, made safe to print: it may
// quote a remote repository's answer.
std::string ErrText(const base::Error& err) { return termui::Sanitize(err.What()); }

// The batch branch of HandlePluginMsg joins these lines with no separator of its own, so any break
// between two marketplaces has to be part of the translated text.
std::string MarketplaceUpdateLine(std::string_view name, const std::optional<base::Error>& err) {
  const std::string safe_name = termui::Sanitize(name);
  return err ? i18n::T("plugin.marketplace_update_failed", safe_name, ErrText(*err))
             : i18n::T("plugin.marketplace_updated", safe_name);
}

}  // namespace

// The result has three cases: std::nullopt means that no branch here matched, a null command means
// the message was handled with nothing left to run, and any other command is follow-up work. A new
// branch must not return std::nullopt for a message it has already acted on.
std::optional<termui::Cmd> Model::HandlePluginMsg(const termui::Msg& msg) {
  auto sync_busy = [this] { return SyncPanelBusy(); };
  auto end_marketplace = [this](const conversation::MessagePtr& progress) {
    if (progress) content.RemoveMessage(progress);
    // The stored status may be the very message the result carried; the comparison keeps it from
    // being removed twice.
    if (marketplace_status && marketplace_status != progress)
      content.RemoveMessage(marketplace_status);
    marketplace_status = nullptr;
    // The key must match the one started for MarketplaceProgressStartMsg, or the spinner would go
    // on running.
    spinner.Stop("plugin-marketplace");
  };

  if (msg.Is<PluginReloadStartMsg>()) return spinner.Start("plugin-reload");
  if (const auto* m = msg.As<PluginReloadDoneMsg>()) return HandlePluginReloadDone(*this, *m);
  if (msg.Is<AutoReloadPluginsMsg>()) {
    // The open manager refreshes its own lists and reloads after its changes.
    if (std::dynamic_pointer_cast<PluginManagerPanel>(active_panel)) return nullptr;
    // The plugin host comes first and the services are the fallback; with neither, there is
    // nothing to reload.
    if (plugin_host != nullptr) return ReloadPluginsAuto(*this);
    return services != nullptr ? services->AutoReloadPlugins() : nullptr;
  }
  if (msg.Is<MarketplaceProgressStartMsg>()) return spinner.Start("plugin-marketplace");
  if (const auto* m = msg.As<MarketplaceAddDoneMsg>()) {
    end_marketplace(m->progress);
    ShowInfo(m->err ? i18n::T("plugin.marketplace_add_failed", termui::Sanitize(m->target),
                              ErrText(*m->err))
                    : i18n::T("plugin.marketplace_added", termui::Sanitize(m->name)));
    return CommitMessages();
  }
  if (const auto* m = msg.As<MarketplaceUpdateDoneMsg>()) {
    end_marketplace(m->progress);
    std::string text;
    // A result list means that several marketplaces were updated: each gets its own line, so one
    // failure doesn't hide the others' success. Without a list, the message's own name and error
    // describe a single update.
    if (m->results) {
      for (const MarketplaceUpdateResult& r : *m->results)
        text += MarketplaceUpdateLine(r.name, r.err);
    } else {
      text = MarketplaceUpdateLine(m->name, m->err);
    }
    ShowInfo(std::move(text));
    return CommitMessages();
  }

  // Results for the plugin manager panel: dropped when it was closed.
  auto plugins = std::dynamic_pointer_cast<PluginManagerPanel>(active_panel);
  if (const auto* m = msg.As<AddMarketplaceDoneMsg>()) {
    if (!plugins) return nullptr;
    (void)plugins->HandleAddMarketplaceDone(*m);
    // Called after the panel's handler, so the spinner follows the busy state that the handler
    // left behind.
    return sync_busy();
  }
  if (const auto* m = msg.As<UpdateMarketplaceDoneMsg>()) {
    if (!plugins) return nullptr;
    (void)plugins->HandleUpdateMarketplaceDone(*m);
    return sync_busy();
  }
  // These three go through Close even when the panel is gone, unlike the two results above, which
  // are then simply dropped.
  if (msg.Is<RemoveMarketplaceDoneMsg>() || msg.Is<BatchInstallDoneMsg>() ||
      msg.Is<PluginActionDoneMsg>()) {
    if (!plugins) return Close(msg, nullptr);
    termui::Cmd cmd;
    if (const auto* r = msg.As<RemoveMarketplaceDoneMsg>()) {
      cmd = plugins->HandleRemoveMarketplaceDone(*r);
    } else if (const auto* b = msg.As<BatchInstallDoneMsg>()) {
      cmd = plugins->HandleBatchInstallDone(*b);
    } else {
      // The dereference needs no check: the outer condition admits three types, and the two
      // branches above have ruled out the others.
      cmd = plugins->HandlePluginActionDone(*msg.As<PluginActionDoneMsg>());
    }
    return Close(msg, termui::Batch({std::move(cmd), sync_busy()}));
  }

  if (const auto* m = msg.As<McpReconnectDoneMsg>()) {
    if (auto mcp = std::dynamic_pointer_cast<McpPanel>(active_panel)) mcp->HandleReconnectDone(*m);
    return nullptr;
  }

  // The remote-control login: dropped when its panel was closed, and when
  // a newer login has been started since.
  auto remote = std::dynamic_pointer_cast<RemoteControlPanel>(active_panel);
  const uint64_t current_login = info != nullptr ? info->CurrentRemoteLogin() : 0;
  if (const auto* m = msg.As<WeixinQRReadyMsg>()) {
    // If login 4 reports after login 5 has become the current one, the numbers differ and the open
    // panel keeps showing login 5.
    if (remote && m->login == current_login) {
      remote->SetQRCode(m->qr_ascii, termui::SanitizeLine(m->qr_url));
    }
    return nullptr;
  }
  if (const auto* m = msg.As<WeixinQRStatusMsg>()) {
    if (remote && m->login == current_login) remote->SetQRStatus(m->status);
    return nullptr;
  }
  // A stale success leaves the panel alone but still passes through Close.
  if (const auto* m = msg.As<WeixinLoginSuccessMsg>()) {
    if (remote && m->login == current_login) remote->SetConnected();
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<WeixinLoginErrorMsg>()) {
    if (remote && m->login == current_login) remote->SetError(ErrText(m->err));
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<WeixinInboundMsg>()) return Close(msg, HandleInbound(*m));

  if (const auto* m = msg.As<VoicePartialUIMsg>()) {
    ApplyVoicePartial(m->delta);
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<VoiceResultUIMsg>()) {
    ApplyVoiceResult(m->text);
    return Close(msg, nullptr);
  }
  if (const auto* m = msg.As<VoiceErrUIMsg>()) {
    ApplyVoiceError(m->err);
    return Close(msg, nullptr);
  }
  // The timers may change the composer or show a capture error.
  if (const auto* m = msg.As<VoiceMaxDurTimerMsg>()) {
    return Close(msg, HandleVoiceMaxDuration(m->epoch));
  }
  if (const auto* m = msg.As<VoiceSpaceHoldTimerMsg>()) {
    return Close(msg, HandleSpaceHoldTimer(m->epoch));
  }
  if (const auto* m = msg.As<VoiceSpaceIdleCheckMsg>()) {
    return Close(msg, HandleSpaceIdleCheck(m->epoch));
  }
  return std::nullopt;
}

// A message from the channel acts like a typed prompt: during a turn it is sent to the agent as an
// interjection and listed as pending, otherwise it starts a turn of its own.
termui::Cmd Model::HandleInbound(const WeixinInboundMsg& m) {
  // The remote user's text is shown made safe; the agent gets it as sent.
  const std::string display = FormatChannelDisplay(m.text);
  AnalyzeIntent(m.text);
  if (running) {
    // Without a turn host the id stays empty, but the text is still listed as pending.
    std::string id = turn_host != nullptr ? turn_host->SendInterject(m.text, {}) : std::string();
    PendingInterject p;
    p.id = std::move(id);
    p.display_text = display;
    p.expanded_text = display;
    content.AddPendingSteer(std::move(p));
    return nullptr;
  }
  content.AddMessage(std::make_shared<conversation::UserInputMessage>(display));
  // The model is marked as running before the turn's command is handed back, so a message that
  // arrives in between takes the interjection path above.
  termui::Cmd run = StartRunning();
  std::vector<message::ContentBlock> blocks;
  blocks.push_back(message::TextBlock{.text = m.text});
  return termui::Batch({std::move(run), TurnCommand(std::move(blocks))});
}

termui::Cmd Model::SyncPanelBusy() {
  // The cast gives null both for no open panel and for a panel that has no busy state; either way
  // the spinner is stopped below.
  auto busy = std::dynamic_pointer_cast<panel::BusyPanel>(active_panel);
  if (busy && busy->IsBusy()) return spinner.Start("plugin-add");
  spinner.Stop("plugin-add");
  return nullptr;
}

}  // namespace zedod::cli::tui::core
