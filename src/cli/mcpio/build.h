// Connection configs: the merged server entries turned into connectable
// servers (mcp::ServerConfig) and the list of servers that had to be
// skipped. On the way placeholders are expanded, the transport is chosen, a
// stored login token is attached to remote servers that have one, static
// and helper-made request headers are resolved (the helper's answers
// cached), the child's environment is prepared, and a fingerprint is
// computed that lets the connection manager keep unchanged connections.
//
// Called by the interactive application at start, after plugin reloads and
// on reconnect; BuildAuthHTTPConfig also right after a browser login.
// THREAD-SAFETY: every function may be called from any thread; the header
// cache is shared and guarded by its own lock, which is never held while a
// helper runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/auth/auth.h"
#include "cli/mcpio/load.h"
#include "cli/mcpio/tokens.h"
#include "mcp/server_config.h"
#include "mcp/serverconfig/serverconfig.h"
#include "platform/mcp/transport.h"

namespace zedod::cli::mcpio {

using Headers = std::map<std::string, std::string>;

struct MCPSkip {
  std::string name;
  base::Error err;
  std::string hint;  // always empty here; the interactive application fills it
};

// Placeholders "${NAME}" and "${NAME:-default}" in `text`, each replaced once
// from `lookup` (an empty value counts as unset). Names beginning with
// "ZIRUVA_PLUGIN_", "ZEDOD_PLUGIN_" or "user_config." are left as written
// for the plugin layer; an unset name without a default is left as written
// and reported missing.
struct Expanded {
  std::string text;
  std::vector<std::string> missing;
};
Expanded ExpandEnvVarsWith(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

// The entry with its command, url, helper, arguments and env and header
// values expanded from the process environment, and the missing names
// (unique, in field order). The program's own credentials
// (OwnCredentialEnvPatterns) count as unset unless the entry
// MayExpandOwnCredentials.
std::pair<MCPServerEntry, std::vector<std::string>> ExpandEntryEnv(const MCPServerEntry& entry);

// Whether the entry was read from the user's own settings (origin
// "userSettings") rather than a project's files or a plugin: only such an
// entry puts the program's own credentials where it names them.
bool MayExpandOwnCredentials(const MCPServerEntry& entry);

// The helper's answers, shared by every build in the process. Entries live
// for "_ttl_seconds" (300 s by default) and are dropped when found expired.
class HeaderCache {
 public:
  explicit HeaderCache(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // Runs the helper for `key` through `run` unless a live answer is cached
  // or a run for the key is in progress (then its outcome is shared).
  base::Result<Headers> Get(const std::string& key,
                            const std::function<base::Result<Headers>()>& run);
  // Caches `answer` (without "_ttl_seconds") and returns what was stored.
  Headers Store(const std::string& key, Headers answer);
  std::optional<Headers> Lookup(const std::string& key);

 private:
  struct Call {
    bool done = false;
    Headers headers;
    std::optional<base::Error> err;
  };
  struct Cached {
    Headers headers;
    std::chrono::system_clock::time_point expires;
  };
  const base::Clock& clock_;
  std::mutex mu_;  // guards cached_ and calls_; never held while a helper runs
  std::condition_variable cv_;
  std::map<std::string, Cached> cached_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// The process's one cache.
HeaderCache& DefaultHeaderCache();

inline constexpr std::chrono::seconds kHelperTimeout{10};

// Runs the helper program (no shell, no arguments, no input) with the server
// name and url in its environment; its output must be one JSON object of
// strings ("null" gives none). Fails with "timed out after 10s", "exit <n>:
// <error output>", "expected JSON object on stdout: ..." or the runner's error.
base::Result<Headers> RunHeadersHelper(const base::Context& ctx, const std::string& name,
                                       const MCPServerEntry& entry,
                                       std::chrono::milliseconds timeout = kHelperTimeout);

struct BuildOptions {
  TokenStore* tokens = nullptr;  // none: no stored tokens
  HeaderCache* cache = nullptr;  // none: the process's cache
  std::chrono::milliseconds helper_timeout = kHelperTimeout;
  // Sends requests of servers that get neither headers nor a token; none:
  // the shared default client. Tests and the headers wrap this one.
  platform::mcp::RoundTripper base_round_trip;
};

// The static headers with the helper's over them; a helper failure is
// "headersHelper for MCP server \"<name>\": <cause>".
base::Result<Headers> ResolveStaticAndDynamicHeaders(const std::string& name,
                                                     const MCPServerEntry& entry,
                                                     const BuildOptions& options = {});

// A round-tripper that sets `headers` (names in canonical form, replacing
// any value) on a copy of each request and sends it through `base`.
platform::mcp::RoundTripper HeaderInjectingTransport(Headers headers,
                                                     platform::mcp::RoundTripper base = nullptr);

std::string FingerprintStdio(const std::string& name, std::string_view cwd,
                             const MCPServerEntry& entry);
std::string FingerprintHTTP(std::string_view kind, const std::string& name, const Headers& headers,
                            std::string_view auth_marker, const MCPServerEntry& entry);

// The child's environment: for a plugin's server only the 23 portable
// names of `environ`, otherwise all of it; then the entry's env over it.
std::vector<std::string> StdioEnvironment(const MCPServerEntry& entry,
                                          const std::vector<std::string>& environ);

base::Result<mcp::ServerConfig> BuildServerConfig(const std::string& name, std::string_view cwd,
                                                  const MCPServerEntry& entry,
                                                  const BuildOptions& options = {});
mcp::ServerConfig BuildStdioConfig(const std::string& name, std::string_view cwd,
                                   const MCPServerEntry& entry);
// A remote server with a stored token: the token goes as "Authorization:
// Bearer" through the bearer transport; header failures are dropped. An
// "sse" entry gets an SSE transport, any other a streamable-HTTP one.
mcp::ServerConfig BuildAuthHTTPConfig(const std::string& name, auth::TokenSource token,
                                      const MCPServerEntry& entry,
                                      const BuildOptions& options = {});

struct BuildResult {
  std::vector<mcp::ServerConfig> configs;
  std::vector<MCPSkip> skipped;
};
BuildResult BuildServerConfigs(const std::optional<MCPConfig>& config, std::string_view cwd,
                               const BuildOptions& options = {});

}  // namespace zedod::cli::mcpio
