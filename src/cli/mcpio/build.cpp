#include "cli/mcpio/build.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "cli/auth/bearer.h"
#include "platform/os/child_env.h"

namespace zedod::cli::mcpio {
using base::Error;
using base::Fail;
using base::Result;

namespace {

// What a plugin's stdio server inherits of the environment.
constexpr std::array<std::string_view, 23> kPluginEnvNames = {
    "PATH",         "HOME",        "USER",        "LOGNAME",     "SHELL",    "LANG",
    "LC_ALL",       "LC_CTYPE",    "LC_MESSAGES", "TZ",          "TERM",     "COLORTERM",
    "TMPDIR",       "TEMP",        "TMP",         "USERPROFILE", "USERNAME", "APPDATA",
    "LOCALAPPDATA", "PROGRAMDATA", "SYSTEMROOT",  "WINDIR",      "PATHEXT"};

std::string Quote(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Why an entry with placeholders left unexpanded is skipped: the names that
// are unset, and apart from them the program's own credentials, which only
// the user's own settings may name.
Error MissingVariables(const MCPServerEntry& entry, std::vector<std::string> missing) {
  std::vector<std::string> withheld;
  if (!MayExpandOwnCredentials(entry)) {
    std::erase_if(missing, [&](const std::string& n) {
      if (!platform::os::EnvNameMatchesAny(n, platform::os::OwnCredentialEnvPatterns())) {
        return false;
      }
      withheld.push_back(n);
      return true;
    });
  }
  std::string text;
  if (!missing.empty()) text = "missing environment variables: " + Joined(missing);
  if (!withheld.empty()) {
    text += (text.empty() ? "" : "; ") +
            std::string("zedod's own credentials are expanded only in the user's own settings: ") +
            Joined(withheld);
  }
  return Error(text);
}

platform::mcp::RoundTripper BaseOf(const BuildOptions& options) {
  return options.base_round_trip ? options.base_round_trip : platform::mcp::DefaultRoundTripper();
}

Result<mcp::ServerConfig> BuildRemote(std::string_view kind, const std::string& name,
                                      const MCPServerEntry& entry, const BuildOptions& options) {
  auto headers = ResolveStaticAndDynamicHeaders(name, entry, options);
  if (!headers) return Fail(headers.error());
  platform::mcp::RoundTripper rt =
      headers->empty() ? BaseOf(options) : HeaderInjectingTransport(*headers, BaseOf(options));
  mcp::ServerConfig cfg{.name = name, .timeout_ms = entry.timeout};
  cfg.transport = kind == "sse"
                      ? platform::mcp::NewSSETransport(entry.url, std::move(rt))
                      : platform::mcp::NewStreamableHTTPTransport(entry.url, std::move(rt));
  cfg.fingerprint = FingerprintHTTP(kind, name, *headers, "", entry);
  return cfg;
}

}  // namespace

std::vector<std::string> StdioEnvironment(const MCPServerEntry& entry,
                                          const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  out.reserve(environ.size() + entry.env.size());
  for (const std::string& kv : environ) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(kv).substr(0, eq);
    if (!entry.plugin_source.empty() &&
        std::find(kPluginEnvNames.begin(), kPluginEnvNames.end(), name) == kPluginEnvNames.end()) {
      continue;
    }
    if (entry.env.contains(std::string(name))) continue;  // the entry's value wins
    out.push_back(kv);
  }
  for (const auto& [k, v] : entry.env) out.push_back(k + "=" + v);
  return out;
}

mcp::ServerConfig BuildStdioConfig(const std::string& name, std::string_view cwd,
                                   const MCPServerEntry& entry) {
  platform::mcp::CommandSpec spec{
      .program = entry.command,
      .args = entry.args,
      .env = StdioEnvironment(entry, platform::os::ScrubbedEnvironment()),
      .dir = std::string(cwd),
  };
  return mcp::ServerConfig{.name = name,
                           .transport = platform::mcp::NewCommandTransport(std::move(spec)),
                           .timeout_ms = entry.timeout,
                           .fingerprint = FingerprintStdio(name, cwd, entry)};
}

Result<mcp::ServerConfig> BuildServerConfig(const std::string& name, std::string_view cwd,
                                            const MCPServerEntry& entry,
                                            const BuildOptions& options) {
  const std::string& type = entry.type;
  if (type.empty()) {
    if (!entry.command.empty()) return BuildStdioConfig(name, cwd, entry);
    if (!entry.url.empty()) return BuildRemote("http", name, entry, options);
    return Fail(base::Errorf("MCP server {} has no command or url", Quote(name)));
  }
  if (type == "stdio") return BuildStdioConfig(name, cwd, entry);
  if (type == "http") return BuildRemote("http", name, entry, options);
  if (type == "sse") return BuildRemote("sse", name, entry, options);
  if (type == "ws") {
    return Fail(base::Errorf(
        "MCP server {}: WebSocket transport not supported (use http or sse, or front the server "
        "with an http reverse proxy)",
        Quote(name)));
  }
  return Fail(
      base::Errorf("MCP server {}: unsupported transport type {}", Quote(name), Quote(type)));
}

mcp::ServerConfig BuildAuthHTTPConfig(const std::string& name, auth::TokenSource token,
                                      const MCPServerEntry& entry, const BuildOptions& options) {
  // Header failures are dropped: the token alone may be enough.
  Headers headers = ResolveStaticAndDynamicHeaders(name, entry, options).value_or(Headers{});
  auto bearer = std::make_shared<auth::BearerTransport>(auth::BearerTransport{
      .token_source = std::move(token),
      .base = options.base_round_trip,
      .extra_headers = headers,
      .on_token_error = auth::OnTokenError::kFail,
  });
  platform::mcp::RoundTripper rt = [bearer](const base::Context& ctx,
                                            const platform::http::Request& req) {
    return bearer->RoundTrip(ctx, req);
  };
  const std::string_view kind = entry.type == "sse" ? "sse" : "http";
  mcp::ServerConfig cfg{.name = name, .timeout_ms = entry.timeout};
  cfg.transport = kind == "sse"
                      ? platform::mcp::NewSSETransport(entry.url, std::move(rt))
                      : platform::mcp::NewStreamableHTTPTransport(entry.url, std::move(rt));
  cfg.fingerprint = FingerprintHTTP(kind, name, headers, "bearer", entry);
  return cfg;
}

BuildResult BuildServerConfigs(const std::optional<MCPConfig>& config, std::string_view cwd,
                               const BuildOptions& options) {
  BuildResult out;
  if (!config || !config->servers) return out;
  std::map<std::string, StoredToken> tokens;
  if (options.tokens != nullptr) {
    if (auto loaded = options.tokens->LoadTokens()) tokens = std::move(*loaded);
  }
  auto skip = [&](const std::string& name, Error err) {
    base::log::Warn("skipping MCP server", {{"name", name}, {"error", err}});
    out.skipped.push_back(MCPSkip{.name = name, .err = std::move(err), .hint = ""});
  };
  for (const auto& [name, entry] : *config->servers) {
    // Read from a project's own .mcp.json: started only in a trusted folder.
    const bool project = entry.scope.empty() && entry.plugin_source.empty() && !entry.origin.empty();
    auto [expanded, missing] = ExpandEntryEnv(entry);
    if (!missing.empty()) {
      skip(name, MissingVariables(entry, missing));
      continue;
    }
    // A stored token for exactly this URL makes an authorised remote
    // server; SSE servers are authorised by the same browser flow, so they
    // get theirs too.
    if (mcp::serverconfig::IsHTTP(expanded) || mcp::serverconfig::IsSSE(expanded)) {
      auto it = tokens.find(name);
      if (it != tokens.end() && it->second.server_url == expanded.url &&
          !it->second.access_token.empty()) {
        out.configs.push_back(BuildAuthHTTPConfig(
            name, options.tokens->BuildTokenSource(name, it->second), expanded, options));
        out.configs.back().project = project;
        continue;
      }
    }
    auto cfg = BuildServerConfig(name, cwd, expanded, options);
    if (!cfg) {
      skip(name, cfg.error());
      continue;
    }
    cfg->project = project;
    out.configs.push_back(std::move(*cfg));
  }
  return out;
}

}  // namespace zedod::cli::mcpio
