// The Provisioner: answers the hook runner's question "which HOME does this
// plugin hook get?" with the plugin's private home (cli/pluginhome),
// prepared on first use and cached for the session, or the real home for a
// plugin whose manifest switches the private home off.
//
// The key of a home is the full plugin id, "name@marketplace" (the folder's
// name for a plugin given on the command line): hook handlers carry it in
// `plugin_id`, and the session's switches (SetDisabled, SetRequiredDotfiles)
// and the uninstall step use the same text.
//
// The interactive application creates one per session and sets the switches
// when it integrates or reloads plugins; the hook executor calls
// SandboxHomeFor from whichever thread runs a hook.
//
// THREAD-SAFETY: every operation may be called from any thread. `mu_` guards
// the maps and is never held while a home is prepared; preparation of one
// plugin's home is serialised by that plugin's own lock, so concurrent first
// hooks of a plugin prepare it once and other plugins are not held up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/localenv/hook_executor.h"

namespace zedod::cli::pluginhomebridge {

class Provisioner final : public localenv::SandboxHomeProvisioner {
 public:
  // `real_home`: the user's home; `sandbox_root`: <plugins folder>/sandbox.
  Provisioner(std::string real_home, std::string sandbox_root);

  // Whether the plugin's hooks use the real home; forgets its cached home.
  void SetDisabled(std::string_view plugin_id, bool disabled);
  // The accepted requires_dotfiles names (empty: none); forgets its cached
  // home so the next hook re-prepares it.
  void SetRequiredDotfiles(std::string_view plugin_id, const std::vector<std::string>& names);

  // "" for a handler without a plugin id; else SandboxHomeForPlugin.
  base::Result<std::string> SandboxHomeFor(const hook::Handler& handler) override;
  // "" for an empty id; the real home when disabled; else the plugin's
  // home, prepared when not cached. A failed preparation is not cached.
  base::Result<std::string> SandboxHomeForPlugin(std::string_view plugin_id);

  // How many preparations this provisioner has run, failed ones included.
  uint64_t Preparations() const { return preparations_.load(); }

 private:
  struct PluginState {
    bool disabled = false;
    std::vector<std::string> dotfiles;
    std::string home;         // prepared home; empty until then
    uint64_t generation = 0;  // bumped by every switch, so a stale preparation is not kept
    std::shared_ptr<std::mutex> prepare_lock = std::make_shared<std::mutex>();
  };

  const std::string real_home_;
  const std::string sandbox_root_;
  std::atomic<uint64_t> preparations_{0};
  std::mutex mu_;  // guards states_
  std::map<std::string, PluginState, std::less<>> states_;
};

}  // namespace zedod::cli::pluginhomebridge
