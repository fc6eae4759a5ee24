/*
 * Gives plugin errors their text and sorts them into classes. A fixed table keyed by error type
 * supplies the general message and guidance, and a type not in it still gets a usable answer.
 * ToError wraps a PluginError in a base::Error while keeping it as payload, so callers can recover
 * the type and id with base::As.
 */
#include "plugin/errors.h"

#include <array>

namespace zedod::plugin {
namespace {

// The views do not own their text, so they must point to storage that lives as long as the table,
// as string literals do. Empty guidance means there is no advice to show.
struct ErrorTexts {
  std::string_view type;
  std::string_view message;
  std::string_view guidance;
};

// The size must match the number of rows. An extra row does not compile, but a missing one leaves
// a blank entry whose empty type would match an error without a type.
constexpr std::array<ErrorTexts, 20> kErrorTexts{{
    {kErrManifestInvalid, "plugin manifest is invalid",
     "Check manifest file follows the required schema"},
    {kErrManifestNotFound, "plugin manifest not found",
     "Check that the path in your manifest or marketplace config is correct"},
    {kErrDependencyMissing, "required dependency is not installed or enabled",
     "Install or enable the required dependency, or uninstall this plugin"},
    {kErrDependencyCycle, "circular dependency detected", "Remove one of the cyclic dependencies"},
    {kErrSourceUnsupported, "plugin source type is not supported",
     "Check plugin source type in the marketplace"},
    {kErrPathTraversal, "path traversal detected in plugin paths",
     "Check that plugin paths do not escape the plugin directory"},
    {kErrLoadFailed, "failed to load plugin",
     "Check plugin directory structure and file permissions"},
    {kErrPluginNotFound, "plugin not found in any marketplace",
     "The plugin may not exist in the configured marketplace"},
    {kErrMarketplaceNotFound, "marketplace not found",
     "Add the marketplace first using /plugin marketplace add"},
    {kErrGitAuthFailed, "git authentication failed", "Configure SSH keys or use HTTPS URL instead"},
    {kErrNetworkError, "network error during plugin operation",
     "Check your internet connection and try again"},
    {kErrHookLoadFailed, "failed to load plugin hooks",
     "Check hooks.json file syntax and structure"},
    {kErrComponentLoadFailed, "failed to load plugin component",
     "Check the component directory structure and file permissions"},
    {kErrMCPConfigInvalid, "invalid MCP server configuration",
     "Check MCP server configuration in .mcp.json or manifest"},
    {kErrPluginCacheMiss, "plugin not found in local cache",
     "Run /reload-plugins to refresh the plugin cache"},
    {kErrMarketplaceLoadFailed, "failed to load marketplace data", ""},
    {kErrMarketplaceBlockedByPolicy, "marketplace is blocked by policy",
     "This marketplace is blocked by policy \u2014 contact your administrator"},
    {kErrPluginBlockedByPolicy, "plugin is blocked by policy",
     "This plugin is blocked by policy \u2014 contact your administrator"},
    {kErrUnsupportedManifestField, "manifest declares a field Zedod does not implement",
     "Remove the field from plugin.json or contact the Zedod team if you need this "
     "functionality"},
    {kErrGenericError, "plugin error", ""},
}};

// Returns a pointer into the constant table, which stays valid for the whole run, or nullptr for
// an unknown type.
const ErrorTexts* FindErrorTexts(std::string_view type) {
  for (const ErrorTexts& t : kErrorTexts) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

}  // namespace

std::string PluginError::Error() const {
  // With id "A@m" and type "dependency-cycle" the text starts "plugin A@m: dependency-cycle: ";
  // without an id it starts "plugin: dependency-cycle: ".
  if (plugin_id.empty()) return "plugin: " + type + ": " + message;
  return "plugin " + plugin_id + ": " + type + ": " + message;
}

base::Error ToError(const PluginError& err) { return base::Error(err.Error()).WithPayload(err); }

std::string ErrorMessage(std::string_view type) {
  const ErrorTexts* t = FindErrorTexts(type);
  // An unknown type becomes its own message, so the result is empty only when the type is.
  return std::string(t != nullptr ? t->message : type);
}

std::string ErrorGuidance(const PluginError& err) {
  const ErrorTexts* t = FindErrorTexts(err.type);
  // Empty both for an unknown type and for a known one without guidance, so callers cannot tell
  // the two apart.
  return t != nullptr ? std::string(t->guidance) : std::string();
}

bool IsTransientError(const PluginError& err) {
  // Decided by type alone; the message and plugin id play no part.
  return err.type == kErrNetworkError || err.type == kErrGitAuthFailed;
}

bool IsMarketplaceError(const PluginError& err) {
  return err.type == kErrMarketplaceNotFound || err.type == kErrMarketplaceLoadFailed ||
         err.type == kErrMarketplaceBlockedByPolicy;
}

bool IsPluginSpecificError(const PluginError& err) {
  // What the other two classes leave over, provided a plugin is named. A network error for A@m is
  // therefore not plugin-specific, while a dependency cycle for A@m is. A type added to either
  // class above drops out of this one.
  return !IsTransientError(err) && !IsMarketplaceError(err) && !err.plugin_id.empty();
}

}  // namespace zedod::plugin
