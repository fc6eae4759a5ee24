// The UI messages of timers, background services and side runs: the git
// branch poll, the version check and the update, the credit balance, tips,
// the team panel's tasks, login, session names, side questions and forks,
// plugin reloads and marketplace work, MCP reconnects, the remote-control
// channel and voice input.
//
// Each is posted by a worker thread (a command's result or the session's
// queue) and handled on the UI thread by Model::HandleServiceMsg
// (service_handlers.cpp, side_runs.cpp, plugin_msgs.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/presence/task.h"
#include "cli/tui/conversation/message.h"
#include "cli/tui/tips/tips.h"

namespace zedod::cli::tui::core {

// ---- timers, updates, credits, tips and presence ----

// The branch of the working folder; empty when the poll failed.
struct GitBranchTickMsg {
  std::string branch;
};

// The newest released version; empty when the check failed.
struct VersionCheckMsg {
  std::string latest;
};

struct UpdateResultMsg {
  std::string version;
  std::optional<base::Error> err;
};

struct CreditsBalance {
  double total = 0;
  std::string status;  // "exhausted" when spent
};

// The first balance after a workspace was chosen.
struct CreditsInitMsg {
  std::optional<CreditsBalance> balance;
};

// One credit event of the account's subscription.
struct CreditsUpdateMsg {
  CreditsBalance credits;
  std::string change_type;
};

// The tip delay of the run with tip generation `gen` has passed.
struct TipCheckMsg {
  uint64_t gen = 0;
};

// A tip picked for generation `gen`, or none.
struct TipShowMsg {
  uint64_t gen = 0;
  std::optional<tips::Tip> tip;
};

struct PresenceTeamMsg {
  std::vector<presence::Task> tasks;
  std::optional<base::Error> err;
};

// ---- login, sessions and side runs ----

struct UserInfo {
  std::string id;
  std::string name;
  std::string email;
  std::string created_at;
};

struct LoginResultMsg {
  UserInfo info;
  std::optional<base::Error> err;
};

// The address the browser login waits on, for a user whose browser did not
// open: posted by the login's worker before it waits.
struct LoginURLMsg {
  std::string url;
};

// A session name generated after a turn.
struct RenameResultMsg {
  std::string name;
  std::optional<base::Error> err;
};

struct BtwSpinnerStartMsg {};

// The answer to the side question `question`, asked as run `run` of the
// session's /btw (0: a run known by its question alone).
struct BtwResultMsg {
  std::string question;
  std::string answer;
  std::optional<base::Error> err;
  uint64_t run = 0;
};

// The user chose to continue from a side question's answer in a fork.
struct ForkFromBtwMsg {
  std::string question;
  std::string answer;
};

// ---- plugins, marketplaces, MCP, remote control and voice ----

// What a plugin load gave the session.
struct ReloadCounts {
  int plugins = 0;   // enabled plugins
  int skills = 0;    // every skill the session loads, not only plugins'
  int agents = 0;    // plugins' agent definitions
  int hooks = 0;     // handlers of the hook set the session runs (settings and plugins)
  int commands = 0;  // plugins' slash commands
  int errors = 0;
  int mcp_servers = 0;  // connected servers
  friend bool operator==(const ReloadCounts&, const ReloadCounts&) = default;
};

// "2 plugins · 14 skills · 3 commands · 1 mcp": the counts above 0, in the
// order of the difference below.
std::string FormatReloadCounts(const ReloadCounts& c);
// "+1 plugin · +2 skill · -1 mcp": the fields that changed.
std::string FormatReloadDiff(const ReloadCounts& prev, const ReloadCounts& cur);

struct PluginReloadStartMsg {};

struct PluginReloadDoneMsg {
  ReloadCounts result;
  ReloadCounts prev;
  bool automatic = false;
  // Makes the computed reload the session's state (UI thread; the flag says
  // whether a turn runs); none when there is nothing to install.
  std::function<void(bool turn_running)> install;
};

// The hot-reload watcher saw a change.
struct AutoReloadPluginsMsg {};

struct MarketplaceProgressStartMsg {};

struct MarketplaceAddDoneMsg {
  std::string target;
  std::string name;
  std::optional<base::Error> err;
  conversation::MessagePtr progress;  // the progress block, when one was shown
};

struct MarketplaceUpdateResult {
  std::string name;
  std::optional<base::Error> err;
};

struct MarketplaceUpdateDoneMsg {
  std::string name;
  std::optional<base::Error> err;
  std::optional<std::vector<MarketplaceUpdateResult>> results;
  conversation::MessagePtr progress;
};

// Results for the plugin manager panel.
struct AddMarketplaceDoneMsg {
  std::string name;
  std::optional<base::Error> err;
};
struct UpdateMarketplaceDoneMsg {
  std::string name;
  std::optional<base::Error> err;
};
struct RemoveMarketplaceDoneMsg {
  std::string name;
  std::optional<base::Error> err;
};
// A plugin of a batch install that failed: its id, the plugin error type
// the failure shows as on the Errors tab, and the failure's text.
struct BatchInstallFailure {
  std::string plugin_id;
  std::string type;
  std::string message;
};
struct BatchInstallDoneMsg {
  int total = 0;
  int installed = 0;
  std::optional<base::Error> err;
  std::vector<BatchInstallFailure> failures;  // in the order tried
};
// An update's outcome: whether the version changed, and the version now.
// The id an install resolved to and whether the plugin declares user
// configuration.
struct PluginInstallOutcome {
  std::string id;
  bool has_config = false;
};
struct PluginUpdateOutcome {
  bool changed = true;
  std::string new_version;
};
struct PluginActionDoneMsg {
  std::string action;
  std::string plugin_id;
  std::optional<base::Error> err;
  std::optional<PluginUpdateOutcome> update_result;
  bool has_config = false;
  std::string scope;
};

// `run`: the MCP panel's number of the reconnection (0: none given).
struct McpReconnectDoneMsg {
  std::string name;
  std::optional<base::Error> err;
  uint64_t run = 0;
};

// The remote-control (WeChat) login and inbound prompts. `login` names the
// login that posted the message (InfoHost::StartRemoteLogin): only the one
// started last is heard.
struct WeixinQRReadyMsg {
  std::string qr_ascii;
  std::string qr_url;
  uint64_t login = 0;
};
struct WeixinQRStatusMsg {
  std::string status;
  uint64_t login = 0;
};
struct WeixinLoginSuccessMsg {
  uint64_t login = 0;
};
struct WeixinLoginErrorMsg {
  base::Error err{""};
  uint64_t login = 0;
};
// A prompt from the remote user, in its channel tag.
struct WeixinInboundMsg {
  std::string text;
};

// Voice input.
struct VoicePartialUIMsg {
  std::string delta;
};
struct VoiceResultUIMsg {
  std::string text;
};
struct VoiceErrUIMsg {
  base::Error err{""};
};
struct VoiceMaxDurTimerMsg {
  uint64_t epoch = 0;
};
struct VoiceSpaceHoldTimerMsg {
  uint64_t epoch = 0;
};
struct VoiceSpaceIdleCheckMsg {
  uint64_t epoch = 0;
};

}  // namespace zedod::cli::tui::core
