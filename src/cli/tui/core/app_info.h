// What the header, the input box and the status bar read of the interactive
// application: a narrow read-only view of it. The application implements it;
// StaticAppInfo, a record of plain values, serves tests, benchmarks and any
// front end without a live session.
//
// THREAD-SAFETY: called on the UI thread only.
#pragma once

#include <string>
#include <string_view>

namespace zedod::cli::tui::core {

class AppInfo {
 public:
  virtual ~AppInfo() = default;
  virtual std::string Version() const = 0;
  virtual std::string InstallMethod() const = 0;
  virtual std::string ModelID() const = 0;
  virtual std::string ThinkingEffort() const = 0;
  // The thinking effort as shown for the model ("high", "max", ...).
  virtual std::string EffortLabel() const = 0;
  virtual int ContextWindow() const = 0;  // 0: no compaction
  virtual int EstimateContextTokens() const = 0;
  virtual std::string Cwd() const = 0;
  virtual std::string HomeDir() const = 0;
  virtual std::string WorkspaceName() const = 0;  // empty: none chosen
  virtual std::string UserDisplay() const = 0;
  virtual std::string APIKeyDisplay() const = 0;
  virtual std::string CreditsText() const = 0;
  virtual std::string GitBranch() const = 0;
  // The `input.editLastQueuedKey` setting as written; empty when absent.
  virtual std::string EditLastQueuedKey() const = 0;
  // Sends a product-analytics event; does nothing without a tracker.
  virtual void TrackEvent(std::string_view name) = 0;
  // The conversation's session id (a next-prompt suggestion of another
  // session is ignored); empty: none.
  virtual std::string SessionID() const { return {}; }
};

struct StaticAppInfo final : AppInfo {
  std::string version;
  std::string install_method;
  std::string model_id;
  std::string thinking_effort;
  int context_window = 0;
  int context_tokens = 0;
  std::string cwd;
  std::string home;
  std::string workspace;
  std::string user_display;
  std::string api_key_display;
  std::string credits_text;
  std::string git_branch;
  std::string edit_last_queued_key;
  std::string session_id;
  int tracked = 0;  // events sent

  std::string Version() const override { return version; }
  std::string InstallMethod() const override { return install_method; }
  std::string ModelID() const override { return model_id; }
  std::string ThinkingEffort() const override { return thinking_effort; }
  std::string EffortLabel() const override { return thinking_effort; }
  int ContextWindow() const override { return context_window; }
  int EstimateContextTokens() const override { return context_tokens; }
  std::string Cwd() const override { return cwd; }
  std::string HomeDir() const override { return home; }
  std::string WorkspaceName() const override { return workspace; }
  std::string UserDisplay() const override { return user_display; }
  std::string APIKeyDisplay() const override { return api_key_display; }
  std::string CreditsText() const override { return credits_text; }
  std::string GitBranch() const override { return git_branch; }
  std::string EditLastQueuedKey() const override { return edit_last_queued_key; }
  void TrackEvent(std::string_view) override { ++tracked; }
  std::string SessionID() const override { return session_id; }
};

}  // namespace zedod::cli::tui::core
