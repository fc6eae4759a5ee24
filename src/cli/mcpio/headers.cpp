/*
 * Works out the HTTP headers for an MCP server and adds them to its requests.
 * ResolveStaticAndDynamicHeaders starts from the entry's fixed headers and, if a helper program is
 * configured, lays the helper's answer over them. That answer comes through HeaderCache, which
 * runs RunHeadersHelper only when no fresh answer is stored and lets simultaneous callers with one
 * key share a run. HeaderInjectingTransport then wraps a round tripper so that each request
 * carries a given set of headers.
 */
#include <signal.h>
#include <sys/wait.h>

#include "base/duration.h"
#include "base/json.h"
#include "cli/localenv/process.h"
#include "cli/mcpio/build.h"
#include "platform/http/http.h"
#include "platform/os/child_env.h"

namespace zedod::cli::mcpio {
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kTTLKey = "_ttl_seconds";
constexpr std::chrono::seconds kDefaultTTL{300};
// The most of a helper's output read; more fails the helper.
constexpr std::size_t kHelperOutputLimit = 1 << 20;

// Falls back to the default for a lifetime that is absent, zero or not made of digits alone: "60"
// gives 60 seconds, while "-5" and "1.5" give 300.
std::chrono::seconds TTLOf(const Headers& answer) {
  auto it = answer.find(std::string(kTTLKey));
  if (it == answer.end()) return kDefaultTTL;
  const std::string& v = it->second;
  // At most 12 digits pass, which keeps std::stoll below from overflowing and throwing.
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultTTL;
  }
  const long long n = std::stoll(v);
  return n > 0 ? std::chrono::seconds(n) : kDefaultTTL;
}

// Joins the three inputs that RunHeadersHelper hands to the program, so a change in any of them
// causes a new run. The NUL separators keep "a"+"bc" apart from "ab"+"c".
std::string HelperKey(const std::string& name, const MCPServerEntry& entry) {
  std::string key = name;
  key.push_back('\0');
  key += entry.headers_helper;
  key.push_back('\0');
  key += entry.url;
  return key;
}

Result<Headers> ParseHelperOutput(std::string_view out) {
  auto wrap = [](Error err) {
    return Fail(base::Wrap(std::move(err), "expected JSON object on stdout"));
  };
  auto doc = base::json::Parse(out);
  if (!doc) return wrap(doc.error());
  Headers headers;
  // A helper that prints null adds no headers and is not an error.
  if (doc->is_null()) return headers;
  if (!doc->is_object())
    return wrap(Error("json: cannot unmarshal a non-object into a map of headers"));
  for (const auto& [k, v] : doc->items()) {
    // One value that is not a string rejects the whole answer, so the lifetime must be written as
    // "60", not 60.
    if (!v.is_string()) {
      return wrap(base::Errorf("json: cannot unmarshal {} into a header value of type string",
                               v.type_name()));
    }
    headers[k] = v.get<std::string>();
  }
  return headers;
}

}  // namespace

std::optional<Headers> HeaderCache::Lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = cached_.find(key);
  if (it == cached_.end()) return std::nullopt;
  // An answer is already stale at the exact moment of expiry. It is dropped here, when next asked
  // for; no timer clears it.
  if (clock_.Now() >= it->second.expires) {
    cached_.erase(it);
    return std::nullopt;
  }
  return it->second.headers;
}

Headers HeaderCache::Store(const std::string& key, Headers answer) {
  // The lifetime is read before its key is erased; the erase keeps "_ttl_seconds" from being sent
  // as a header.
  const std::chrono::seconds ttl = TTLOf(answer);
  answer.erase(std::string(kTTLKey));
  std::lock_guard lock(mu_);
  cached_[key] = Cached{.headers = answer, .expires = clock_.Now() + ttl};
  return answer;
}

// Answers from the cache, else joins a run in progress for the key, else starts one. The first
// caller registers a Call in calls_, and later callers find it there and sleep until done is set.
// Lookup and Store take mu_ themselves, so they must be called without it held.
Result<Headers> HeaderCache::Get(const std::string& key,
                                 const std::function<Result<Headers>()>& run) {
  if (auto hit = Lookup(key)) return *hit;
  std::shared_ptr<Call> call;
  {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> running = it->second;
      cv_.wait(lock, [&] { return running->done; });
      // A failure reaches the callers already waiting but is not cached, so the next Get runs the
      // helper again.
      if (running->err) return Fail(*running->err);
      if (auto c = cached_.find(key); c != cached_.end()) return c->second.headers;
      return running->headers;
    }
    call = std::make_shared<Call>();
    calls_[key] = call;
  }
  // Runs without mu_ held, so a slow helper does not block callers that use other keys.
  Result<Headers> answer = run();
  Headers stored;
  if (answer) stored = Store(key, std::move(*answer));
  std::lock_guard lock(mu_);
  // Waiters hold their own shared_ptr, so the Call outlives its removal from the map. Removal,
  // done and the result change under one lock, so no waiter sees them half set.
  calls_.erase(key);
  call->done = true;
  if (!answer) {
    call->err = answer.error();
    cv_.notify_all();
    return Fail(answer.error());
  }
  call->headers = stored;
  cv_.notify_all();
  return stored;
}

HeaderCache& DefaultHeaderCache() {
  static HeaderCache cache;
  return cache;
}

// Starts the helper with the server's name and URL in its environment, collects stdout and stderr
// until both close, then reaps it and parses stdout. Time-out, cancellation and excess output end
// the reading early and kill the helper's process group.
Result<Headers> RunHeadersHelper(const base::Context& ctx, const std::string& name,
                                 const MCPServerEntry& entry, std::chrono::milliseconds timeout) {
  // Without the secrets no child gets (platform/os/child_env.h).
  std::vector<std::string> env = platform::os::ScrubbedEnvironment();
  env.push_back("ZIRUVA_CODE_MCP_SERVER_NAME=" + name);
  env.push_back("ZIRUVA_CODE_MCP_SERVER_URL=" + entry.url);
  env.push_back("ZEDOD_MCP_SERVER_NAME=" + name);
  env.push_back("ZEDOD_MCP_SERVER_URL=" + entry.url);
  auto child = localenv::Spawn({.program = entry.headers_helper, .env = std::move(env)});
  if (!child) return Fail(child.error());
  auto [run_ctx, done] = base::WithTimeout(ctx, timeout);
  std::string out, err_out;
  bool too_long = false;
  const int cancel_fd = run_ctx.CancelFd();
  // Both pipes are drained together, since a helper blocked on a full stderr pipe would never
  // finish its stdout.
  while ((child->stdout_fd || child->stderr_fd) && !run_ctx.Done() && !too_long) {
    const auto ready = localenv::WaitPipes(*child, cancel_fd, 20);
    if (!ready) break;
    if (ready->out && !localenv::ReadReady(child->stdout_fd.get(), localenv::kPipeReadChunk, out)) {
      child->stdout_fd.Reset();
    }
    if (ready->err &&
        !localenv::ReadReady(child->stderr_fd.get(), localenv::kPipeReadChunk, err_out)) {
      child->stderr_fd.Reset();
    }
    // The limit applies to each stream separately and is checked after a read, so a buffer can
    // briefly exceed it.
    too_long = out.size() > kHelperOutputLimit || err_out.size() > kHelperOutputLimit;
  }
  // Both flags are taken before done(), so releasing the derived context cannot be mistaken for a
  // time-out. If the caller's own context has ended, the cause is cancellation.
  const bool timed_out = run_ctx.Done() && !ctx.Done();
  const bool cancelled = ctx.Done();
  done();
  // The kill must come before Reap, which would otherwise wait for a helper that is still running.
  if (timed_out || cancelled || too_long) (void)localenv::SignalProcessGroup(child->pid, SIGKILL);
  std::optional<int> status = localenv::Reap(child->pid);
  if (timed_out) {
    return Fail(base::Errorf("timed out after {}", base::FormatDuration(timeout)));
  }
  if (cancelled) return Fail(*ctx.Err());
  if (too_long) return Fail(Error("expected JSON object on stdout: output too long"));
  if (!status) return Fail(Error("wait: the helper could not be waited for"));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // Exit code 3 with "denied" on stderr gives "exit 3: denied", and without stderr "exit status
    // 3". A helper killed by a signal has no exit code, so its stderr is reported under -1.
    const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    if (!err_out.empty()) return Fail(base::Errorf("exit {}: {}", code, err_out));
    if (WIFSIGNALED(*status))
      return Fail(base::Errorf("signal: {}", ::strsignal(WTERMSIG(*status))));
    return Fail(base::Errorf("exit status {}", code));
  }
  return ParseHelperOutput(out);
}

Result<Headers> ResolveStaticAndDynamicHeaders(const std::string& name, const MCPServerEntry& entry,
                                               const BuildOptions& options) {
  Headers headers = entry.headers;
  if (entry.headers_helper.empty()) return headers;
  HeaderCache& cache = options.cache != nullptr ? *options.cache : DefaultHeaderCache();
  // On a cache hit the lambda is not called and no process starts.
  auto dynamic = cache.Get(HelperKey(name, entry), [&] {
    // A fresh context: the caller's cancellation does not stop a run that
    // other builds may be waiting for.
    return RunHeadersHelper(base::Context::Background(), name, entry, options.helper_timeout);
  });
  if (!dynamic) {
    std::string quoted;
    base::json::AppendQuoted(quoted, name);
    return Fail(base::Wrap(dynamic.error(), "headersHelper for MCP server " + quoted));
  }
  // The helper's value replaces a fixed header with the same key.
  for (auto& [k, v] : *dynamic) headers[k] = v;
  return headers;
}

platform::mcp::RoundTripper HeaderInjectingTransport(Headers headers,
                                                     platform::mcp::RoundTripper base) {
  if (!base) base = platform::mcp::DefaultRoundTripper();
  std::vector<std::pair<std::string, std::string>> canonical;
  // Names are brought to canonical form once here rather than on every request.
  for (auto& [k, v] : headers) canonical.emplace_back(platform::http::CanonicalHeaderKey(k), v);
  return [canonical = std::move(canonical), base = std::move(base)](
             const base::Context& ctx, const platform::http::Request& req) {
    // The request is const and belongs to the caller, so the headers are set on a copy.
    platform::http::Request copy = req;
    for (const auto& [k, v] : canonical) copy.headers.Set(k, v);
    return base(ctx, copy);
  };
}

}  // namespace zedod::cli::mcpio
