/*
 * Pins the texts and the grouping of plugin errors through the public functions. The first test
 * builds records and follows one through conversion to an error value, wrapping and lookup; the
 * other two walk tables whose rows pair a type with the expected results. The type texts are
 * written as literals, so the tests do not follow a constant that is changed in the header.
 */
#include "plugin/errors.h"

#include <gtest/gtest.h>

namespace zedod::plugin {
namespace {

TEST(PluginErrorTest, TextForms) {
  EXPECT_EQ((PluginError{"load-failed", "fmt@team", "hooks: read x: boom"}).Error(),
            "plugin fmt@team: load-failed: hooks: read x: boom");
  EXPECT_EQ((PluginError{"load-failed", "", "parse installed_plugins.json: bad"}).Error(),
            "plugin: load-failed: parse installed_plugins.json: bad");
  const PluginError cycle{"dependency-cycle", "a@m", "circular dependency detected"};
  // Wrap puts its context in front of the record's text, so the plugin prefix ends up in the
  // middle of the result. Code that needs the type has to ask As for the record instead of parsing
  // the text.
  base::Error wrapped = base::Wrap(ToError(cycle), "resolve dependencies");
  EXPECT_EQ(wrapped.What(),
            "resolve dependencies: plugin a@m: dependency-cycle: circular "
            "dependency detected");
  const PluginError* found = base::As<PluginError>(wrapped);
  // Ends the test on a null result, because the next line dereferences it to compare the three
  // fields.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, cycle);
}

// Has a row for each of the 20 constants in the header, then an unknown type and an empty one. The
// table is not derived from the constants, so a new type needs its own row.
// marketplace-load-failed and generic-error are known types that have a message but no guidance.
TEST(PluginErrorTest, MessagesAndGuidanceTable) {
  struct Case {
    const char* type;
    const char* message;
    const char* guidance;
  };
  const Case cases[] = {
      {"manifest-invalid", "plugin manifest is invalid",
       "Check manifest file follows the required schema"},
      {"manifest-not-found", "plugin manifest not found",
       "Check that the path in your manifest or marketplace config is correct"},
      {"dependency-missing", "required dependency is not installed or enabled",
       "Install or enable the required dependency, or uninstall this plugin"},
      {"dependency-cycle", "circular dependency detected", "Remove one of the cyclic dependencies"},
      {"source-unsupported", "plugin source type is not supported",
       "Check plugin source type in the marketplace"},
      {"path-traversal", "path traversal detected in plugin paths",
       "Check that plugin paths do not escape the plugin directory"},
      {"load-failed", "failed to load plugin",
       "Check plugin directory structure and file permissions"},
      {"plugin-not-found", "plugin not found in any marketplace",
       "The plugin may not exist in the configured marketplace"},
      {"marketplace-not-found", "marketplace not found",
       "Add the marketplace first using /plugin marketplace add"},
      {"git-auth-failed", "git authentication failed",
       "Configure SSH keys or use HTTPS URL instead"},
      {"network-error", "network error during plugin operation",
       "Check your internet connection and try again"},
      {"hook-load-failed", "failed to load plugin hooks",
       "Check hooks.json file syntax and structure"},
      {"component-load-failed", "failed to load plugin component",
       "Check the component directory structure and file permissions"},
      {"mcp-config-invalid", "invalid MCP server configuration",
       "Check MCP server configuration in .mcp.json or manifest"},
      {"plugin-cache-miss", "plugin not found in local cache",
       "Run /reload-plugins to refresh the plugin cache"},
      {"marketplace-load-failed", "failed to load marketplace data", ""},
      {"marketplace-blocked-by-policy", "marketplace is blocked by policy",
       "This marketplace is blocked by policy \xE2\x80\x94 contact your administrator"},
      {"plugin-blocked-by-policy", "plugin is blocked by policy",
       "This plugin is blocked by policy \xE2\x80\x94 contact your administrator"},
      {"unsupported-manifest-field", "manifest declares a field Zedod does not implement",
       "Remove the field from plugin.json or contact the Zedod team if you need this "
       "functionality"},
      {"generic-error", "plugin error", ""},
      {"made-up", "made-up", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorMessage(c.type), c.message) << c.type;
    // The id and the empty message are fillers: the expected guidance depends on the type alone.
    EXPECT_EQ(ErrorGuidance(PluginError{c.type, "x@y", ""}), c.guidance) << c.type;
  }
}

// The groups exclude one another but do not cover everything: load-failed without an id falls in
// none. An id does not outweigh the type, so network-error with a@m stays transient. An unknown
// type with an id counts as plugin-specific, because it is in neither of the other groups.
TEST(PluginErrorTest, Groups) {
  struct Case {
    const char* type;
    const char* id;
    bool transient, marketplace, specific;
  };
  const Case cases[] = {
      {"network-error", "", true, false, false},
      {"network-error", "a@m", true, false, false},
      {"git-auth-failed", "a@m", true, false, false},
      {"marketplace-not-found", "a@m", false, true, false},
      {"marketplace-load-failed", "", false, true, false},
      {"marketplace-blocked-by-policy", "", false, true, false},
      {"load-failed", "a@m", false, false, true},
      {"load-failed", "", false, false, false},
      {"made-up", "a@m", false, false, true},
  };
  for (const Case& c : cases) {
    const PluginError e{c.type, c.id, "m"};
    EXPECT_EQ(IsTransientError(e), c.transient) << c.type << " " << c.id;
    EXPECT_EQ(IsMarketplaceError(e), c.marketplace) << c.type << " " << c.id;
    EXPECT_EQ(IsPluginSpecificError(e), c.specific) << c.type << " " << c.id;
  }
}

}  // namespace
}  // namespace zedod::plugin
