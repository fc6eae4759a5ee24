// Product analytics: the Tracker the interactive session reports product
// events through (a login page shown, a model changed, a permission granted,
// the session's summary at exit), and New, which decides whether analytics
// are on.
//
// A working tracker turns each Track call into one event record: fixed
// properties (a random event id, the local time, the build's version, the
// platform), then the super properties, then the call's own; credential-like
// keys are removed at every depth, absolute paths under path-like keys are cut
// to their last element, and the record waits in a queue of the newest 200
// for the uploader (uploader.h), which sends them every 5 s. Whenever
// analytics are off or unconfigured New returns a NopTracker.
//
// The interactive session creates one tracker and closes it at exit; the
// headless run creates none. Events come from the UI thread, the agent's
// thread and worker threads.
//
// THREAD-SAFETY: every operation may be called from any thread at any time;
// none blocks on the network (Flush and Close excepted, which upload) and
// none reports a failure. Nothing is recorded after Close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/ticker.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/upload_log.h"

namespace zedod::cli::analytics {

// Event and profile properties: a JSON object (text keys, any JSON values).
using Props = base::json::Json;

class Tracker {
 public:
  virtual ~Tracker() = default;
  // Uploads what is queued, then stops the uploader; returns when done.
  virtual void Close() = 0;
  // Uploads the queued events now, on the caller's thread.
  virtual void Flush() = 0;
  // Merges `props` into the properties added to every later event.
  virtual void SetSuperProps(const Props& props) = 0;
  // Asks for a profile update of user `id`; its properties are sent as given.
  virtual void SetUserProfile(std::string_view id, const Props& props) = 0;
  // Records one event; returns at once.
  virtual void Track(std::string_view name, const Props& props) = 0;
};

class NopTracker final : public Tracker {
 public:
  void Close() override {}
  void Flush() override {}
  void SetSuperProps(const Props&) override {}
  void SetUserProfile(std::string_view, const Props&) override {}
  void Track(std::string_view, const Props&) override {}
};

// The build's settings: its analytics project token ("" when the build has
// none) and the analytics service's base URL.
std::string_view BuildToken();
std::string_view BuildBaseURL();

// Replaces the analytics service's base URL for a run.
inline constexpr std::string_view kBaseURLEnv = "ZEDOD_ANALYTICS_URL";

// Seams for tests; the defaults are the real ones.
struct Options {
  telemetry::GetenvFunc getenv;        // the process environment when empty (HOME too)
  const base::Clock* clock = nullptr;  // event times, log lines, elapsed times
  std::function<std::unique_ptr<base::Ticker>()> new_ticker;  // every 5 s when empty
  std::optional<std::string> build_token;                     // BuildToken() when absent
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds final_upload_timeout{10000};
  telemetry::WarnFunc warn;  // notices about the log; standard error when empty
};

// A working tracker, or a NopTracker when any of these holds, in this order:
// `disabled` (the settings' analytics switch); ZEDOD_ANALYTICS_DISABLED is
// "1" or "true"; no token (the argument, else ZEDOD_MIXPANEL_TOKEN_DEV, else
// the build's unless `version` is "dev"); no home folder when `log_path` is
// empty (the log is then ~/.zedod/analytics/upload.log). `super_props` are
// merged as SetSuperProps does. Never fails.
std::shared_ptr<Tracker> New(bool disabled, std::string_view token, std::string_view log_path,
                             std::string_view version, const Props& super_props = {},
                             const Options& options = {});

}  // namespace zedod::cli::analytics
