// The hot-reload watcher: while an interactive session runs, it polls what
// decides the session's plugins (five keys of each settings file, and the
// modification time and size of installed_plugins.json) and calls back once
// per change, so the session can reload its plugins. One small digest per
// poll; the registry is only examined, never read.
//
// Started by the interactive session after its UI exists, with the settings
// files it reads, <plugins>/installed_plugins.json, an interval of 1 s and a
// callback that posts one reload message to the UI's queue; stopped first at
// shutdown. The watcher owns one thread; the callback runs on it and must
// only hand work over. It is given a context that ends when the watcher is
// asked to stop, so a post waiting on a full queue gives up and Stop never
// waits on a UI that no longer drains its queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/ticker.h"

namespace zedod::cli::pluginio {

using PluginStateDigest = std::array<std::uint8_t, 32>;

// The keys of a settings file that count, in this order.
inline constexpr std::array<std::string_view, 5> kHotReloadKeys = {
    "enabledPlugins", "hooks", "strictKnownMarketplaces", "blockedMarketplaces",
    "disabledMcpServers"};

// SHA-256 over the snapshots (the five keys' values, compacted) of every
// settings file that reads and decodes as a JSON object, in list order.
PluginStateDigest ComputeSettingsDigest(const std::vector<std::string>& settings_files);
// The file's modification time in nanoseconds and its size, 8 bytes each in
// little-endian order; zeros when the path is empty or cannot be examined.
std::array<std::uint8_t, 16> ComputeFileStatDigest(std::string_view path);
// SHA-256 of the settings digest followed by the registry digest.
PluginStateDigest ComputePluginStateDigest(const std::vector<std::string>& settings_files,
                                           std::string_view installed_plugins_file);

class HotReloader {
 public:
  using Callback = std::function<void(const base::Context& stop)>;

  // Takes the digest of the present state on the caller's thread (so what
  // exists at start never triggers a reload), then starts polling at each
  // tick of `ticker`.
  HotReloader(std::vector<std::string> settings_files, std::string installed_plugins_file,
              std::unique_ptr<base::Ticker> ticker, Callback on_change);
  // Stops.
  ~HotReloader();
  HotReloader(const HotReloader&) = delete;
  HotReloader& operator=(const HotReloader&) = delete;

  // Ends the watcher: the callback's context ends, no further callback
  // starts, and a running one is waited for. Any thread; idempotent.
  void Stop();

 private:
  void Run();

  const std::vector<std::string> settings_files_;
  const std::string installed_plugins_file_;
  std::unique_ptr<base::Ticker> ticker_;
  Callback on_change_;
  std::pair<base::Context, base::CancelFunc> stop_;  // the callbacks' context, its cancel
  PluginStateDigest last_{};  // only the watcher thread touches it after start
  std::once_flag stopped_;
  std::jthread thread_;
};

// The watcher as a session starts it: polls every `interval`.
std::unique_ptr<HotReloader> StartPluginHotReload(std::vector<std::string> settings_files,
                                                  std::string installed_plugins_file,
                                                  std::chrono::nanoseconds interval,
                                                  HotReloader::Callback on_change);

}  // namespace zedod::cli::pluginio
