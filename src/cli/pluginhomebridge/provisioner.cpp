/*
 * Answers which HOME a plugin's hooks run with and remembers prepared homes by plugin id. A lookup
 * checks the state under mu_, queues on the plugin's prepare_lock, checks again, then calls
 * PrepareSandbox with mu_ released. The setters clear the cached home and raise the generation
 * that the lookup compares before it stores its result.
 */
#include "cli/pluginhomebridge/provisioner.h"

#include "cli/pluginhome/sandbox.h"

namespace zedod::cli::pluginhomebridge {

Provisioner::Provisioner(std::string real_home, std::string sandbox_root)
    : real_home_(std::move(real_home)), sandbox_root_(std::move(sandbox_root)) {}

void Provisioner::SetDisabled(std::string_view plugin_id, bool disabled) {
  std::lock_guard lock(mu_);
  PluginState& s = states_[std::string(plugin_id)];
  s.disabled = disabled;
  s.home.clear();
  ++s.generation;
}

void Provisioner::SetRequiredDotfiles(std::string_view plugin_id,
                                      const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  PluginState& s = states_[std::string(plugin_id)];
  s.dotfiles = names;
  s.home.clear();
  ++s.generation;
}

base::Result<std::string> Provisioner::SandboxHomeFor(const hook::Handler& handler) {
  if (handler.plugin_id.empty()) return std::string();
  return SandboxHomeForPlugin(handler.plugin_id);
}

base::Result<std::string> Provisioner::SandboxHomeForPlugin(std::string_view plugin_id) {
  if (plugin_id.empty()) return std::string();
  std::shared_ptr<std::mutex> prepare_lock;
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(plugin_id);
    if (it == states_.end()) it = states_.emplace(std::string(plugin_id), PluginState{}).first;
    if (it->second.disabled) return real_home_;
    if (!it->second.home.empty()) return it->second.home;
    // Copied out so that it can be locked after mu_ is released; prepare_lock is taken before mu_,
    // never while holding it.
    prepare_lock = it->second.prepare_lock;
  }

  // One preparation of this plugin's home at a time; whoever waited here
  // finds the home the first one prepared.
  std::lock_guard preparing(*prepare_lock);
  pluginhome::SandboxOptions options{
      .plugin_id = std::string(plugin_id), .real_home = real_home_, .sandbox_root = sandbox_root_};
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // The block above inserted the entry and nothing erases from states_, so find cannot miss.
    const PluginState& s = states_.find(plugin_id)->second;
    if (s.disabled) return real_home_;
    if (!s.home.empty()) return s.home;
    options.required_dotfiles = s.dotfiles;
    generation = s.generation;
  }
  ++preparations_;
  auto prepared = pluginhome::PrepareSandbox(options);
  if (!prepared) return base::Fail(prepared.error());
  {
    std::lock_guard lock(mu_);
    PluginState& s = states_.find(plugin_id)->second;
    // If a switch raised the generation from 3 to 4 during preparation, the path is returned but
    // not cached, so the next lookup prepares again.
    if (s.generation == generation) s.home = prepared->home;
  }
  return prepared->home;
}

}  // namespace zedod::cli::pluginhomebridge
