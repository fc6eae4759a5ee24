/*
 * Checks how settings JSON becomes a Config and which network fields make LimitsNetwork true. The
 * first test goes through the JSON parser and the settings reader, so it covers key names and
 * defaults as well as the copying. The second sets NetworkConfig fields directly, one per case, to
 * show that each is enough by itself.
 */
#include "sandbox/config.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zedod::sandbox {
namespace {

// Uses EXPECT because the fatal ASSERT macros return without a value and so cannot be used in a
// function that returns a Config.
Config FromJson(const std::string& text) {
  auto json = base::json::Parse(text);
  EXPECT_TRUE(json.has_value()) << text;
  auto settings = config::SandboxSettingsFromJSON(*json);
  EXPECT_TRUE(settings.has_value()) << text;
  return ConfigFromSettings(*settings);
}

TEST(SandboxConfig, FromSettings) {
  const Config empty = FromJson("{}");
  EXPECT_TRUE(empty.enable_log_monitor);  // on unless turned off
  EXPECT_FALSE(empty.network.allowed_domains.has_value());
  EXPECT_FALSE(LimitsNetwork(empty));

  // A network section with no keys already confines the network.
  const Config net = FromJson(R"({"network": {}})");
  // Fatal on purpose, since the next line dereferences the optional.
  ASSERT_TRUE(net.network.allowed_domains.has_value());
  EXPECT_TRUE(net.network.allowed_domains->empty());
  EXPECT_TRUE(net.network.denied_domains.has_value());
  EXPECT_TRUE(LimitsNetwork(net));

  // Leaves some keys out on purpose, such as "https" under "parentProxy", to show what a partly
  // filled section gives.
  const Config full = FromJson(R"({
    "enableLogMonitor": false, "allowPty": true, "enableWeakerNetworkIsolation": true,
    "filesystem": {"allowWrite": ["~/out"], "denyRead": ["~/.ssh"], "allowGitConfig": true},
    "network": {"allowedDomains": ["*.example.com"], "httpProxyPort": 8080,
                "parentProxy": {"http": "p:1", "noProxy": "corp"}},
    "ripgrep": {"command": "rg", "args": ["--hidden"]}})");
  EXPECT_FALSE(full.enable_log_monitor);
  EXPECT_TRUE(full.allow_pty);
  EXPECT_TRUE(full.enable_weaker_network_isolation);
  EXPECT_EQ(full.filesystem.allow_write, std::vector<std::string>{"~/out"});
  EXPECT_EQ(full.filesystem.deny_read, std::vector<std::string>{"~/.ssh"});
  EXPECT_TRUE(full.filesystem.allow_git_config);
  EXPECT_EQ(full.network.allowed_domains, std::vector<std::string>{"*.example.com"});
  EXPECT_EQ(full.network.http_proxy_port, 8080);
  // The parentheses keep the preprocessor from splitting the braced value at its commas. The
  // missing "https" key arrives as an empty string.
  EXPECT_EQ(full.network.parent_proxy,
            (ParentProxyConfig{.http = "p:1", .https = "", .no_proxy = "corp"}));
  EXPECT_EQ(full.ripgrep.args, std::vector<std::string>{"--hidden"});
}

// The two negative rows besides "nothing" mark the boundary: a port of -1 and a Mach lookup list
// leave the network unconfined.
TEST(SandboxConfig, NetworkLimits) {
  struct Case {
    const char* name;
    std::function<void(NetworkConfig&)> set;
    bool limits;
  };
  const Case cases[] = {
      {"nothing", [](NetworkConfig&) {}, false},
      {"empty allow list", [](NetworkConfig& n) { n.allowed_domains.emplace(); }, true},
      {"empty deny list", [](NetworkConfig& n) { n.denied_domains.emplace(); }, true},
      {"local binding", [](NetworkConfig& n) { n.allow_local_binding = true; }, true},
      {"all sockets", [](NetworkConfig& n) { n.allow_all_unix_sockets = true; }, true},
      {"one socket", [](NetworkConfig& n) { n.allow_unix_sockets = {"/s"}; }, true},
      {"http port", [](NetworkConfig& n) { n.http_proxy_port = 1; }, true},
      {"socks port", [](NetworkConfig& n) { n.socks_proxy_port = 65535; }, true},
      {"negative port", [](NetworkConfig& n) { n.http_proxy_port = -1; }, false},
      {"mach lookup only", [](NetworkConfig& n) { n.allow_mach_lookup = {"*"}; }, false},
  };
  for (const Case& c : cases) {
    // A fresh Config for each row keeps one row's setting from deciding the next row's result.
    Config cfg;
    c.set(cfg.network);
    EXPECT_EQ(LimitsNetwork(cfg), c.limits) << c.name;
  }
}

}  // namespace
}  // namespace zedod::sandbox
