// Plugin problems the user should see: the typed PluginError, its text form,
// the closed vocabulary of error types with their default messages and
// guidance, and the tests that sort errors into groups.
//
// Created by loading, the dependency closure and the session integration;
// shown by the plugin manager. The tables are constant; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::plugin {

// One of the type texts below; unknown texts are carried and displayed as is.
using ErrorType = std::string;

inline constexpr std::string_view kErrManifestInvalid = "manifest-invalid";
inline constexpr std::string_view kErrManifestNotFound = "manifest-not-found";
inline constexpr std::string_view kErrDependencyMissing = "dependency-missing";
inline constexpr std::string_view kErrDependencyCycle = "dependency-cycle";
inline constexpr std::string_view kErrSourceUnsupported = "source-unsupported";
inline constexpr std::string_view kErrPathTraversal = "path-traversal";
inline constexpr std::string_view kErrLoadFailed = "load-failed";
inline constexpr std::string_view kErrPluginNotFound = "plugin-not-found";
inline constexpr std::string_view kErrMarketplaceNotFound = "marketplace-not-found";
inline constexpr std::string_view kErrGitAuthFailed = "git-auth-failed";
inline constexpr std::string_view kErrNetworkError = "network-error";
inline constexpr std::string_view kErrHookLoadFailed = "hook-load-failed";
inline constexpr std::string_view kErrComponentLoadFailed = "component-load-failed";
inline constexpr std::string_view kErrMCPConfigInvalid = "mcp-config-invalid";
inline constexpr std::string_view kErrPluginCacheMiss = "plugin-cache-miss";
inline constexpr std::string_view kErrMarketplaceLoadFailed = "marketplace-load-failed";
inline constexpr std::string_view kErrMarketplaceBlockedByPolicy = "marketplace-blocked-by-policy";
inline constexpr std::string_view kErrPluginBlockedByPolicy = "plugin-blocked-by-policy";
inline constexpr std::string_view kErrUnsupportedManifestField = "unsupported-manifest-field";
inline constexpr std::string_view kErrGenericError = "generic-error";

struct PluginError {
  ErrorType type;
  std::string plugin_id;  // empty when the error concerns no single plugin
  std::string message;

  // "plugin <id>: <type>: <message>", or "plugin: <type>: <message>" without an id.
  std::string Error() const;
  friend bool operator==(const PluginError&, const PluginError&) = default;
};

// The error as an error value: its text is Error(); base::As<PluginError>
// finds the record again.
base::Error ToError(const PluginError& err);

// The default message of a type; an unknown type gives its own text.
std::string ErrorMessage(std::string_view type);
// The one-line guidance for the error's type; empty for types without one.
std::string ErrorGuidance(const PluginError& err);

bool IsTransientError(const PluginError& err);
bool IsMarketplaceError(const PluginError& err);
// Neither transient nor a marketplace error, and naming a plugin.
bool IsPluginSpecificError(const PluginError& err);

}  // namespace zedod::plugin
