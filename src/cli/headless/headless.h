// Headless print mode: answers one prompt without a user interface. The
// process entry calls Run on the main thread with the process context (which
// the first interrupt cancels) and the options it took from the flags; Run
// wires the agent to the settings, permission engine, stores and model
// router, runs one turn (or resumes a paused one) and writes the answer to
// standard output as text, one JSON document or JSON lines. Notices go to
// standard error only.
//
// The helpers below are Run's steps, declared here for their tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/auth/auth.h"
#include "config/load.h"
#include "permission/engine.h"
#include "provider/provider.h"

namespace zedod::cli::headless {

struct HeadlessOptions {
  std::string prompt;
  std::string output_format = "text";
  std::string input_format = "text";
  bool verbose = false;
  std::string allowed_tools;
  std::string disallowed_tools;
  std::string permission_mode;
  int max_turns = 0;
  std::string system_prompt_override;
  std::string append_system_prompt;
  std::string model_name;
  bool persist_session = true;
  std::string resume_session_id;
  bool continue_latest = false;
  int context_window_override = 0;
  std::string requested_effort;
  bool skip_permissions = false;
  std::string anthropic_api_key;
  std::string workspace_selector;
  std::string program_version;
  std::optional<auth::AuthResult> auth;  // absent with --anthropic
};

base::Status Run(const base::Context& ctx, const HeadlessOptions& options);

// ---- Input ----

// Marks the time-out of ReadStdinWithTimeout.
extern const base::Error kErrStdinTimeout;

// Waits up to `first_byte_limit` for standard input (`fd`) to offer its first
// byte (or its end), then reads it to the end; the text comes back trimmed.
// The end of `ctx` stops the wait and the read with the context's error.
base::Result<std::string> ReadStdinWithTimeout(const base::Context& ctx, int fd,
                                               std::chrono::milliseconds first_byte_limit);

// The prompt text: -p alone when standard input is a terminal, else -p and
// the piped text joined by a line break. Warnings go to `stderr_fd`.
base::Result<std::string> ReadInput(const base::Context& ctx, const HeadlessOptions& options,
                                    bool stdin_piped, int stdin_fd, int stderr_fd,
                                    std::chrono::milliseconds first_byte_limit);

// ---- Permissions ----

base::Result<std::string> ResolvePermissionMode(const HeadlessOptions& options);
// Splits "Bash(git log:*), Read" at blanks and commas outside parentheses.
std::vector<std::string> ParseToolList(std::string_view text);
// The run's engine: the settings' context with the mode of the flags, the
// tool lists under "cliArg" and no prompting. Bypass mode, asked for by
// either flag, is refused when the settings disable it; plan mode starts
// through the engine's plan switch.
base::Result<std::shared_ptr<permission::Engine>> BuildPermissionEngine(
    const config::MergedConfig& settings, const HeadlessOptions& options, const std::string& cwd,
    const std::string& home);

// ---- Model ----

base::Result<std::string> ResolveModel(std::string_view requested);
// The effort to run with, and the warning to print ("" when none).
std::pair<provider::ThinkingEffort, std::string> ResolveAndClampThinkingEffort(
    std::string_view requested, std::string_view model);
// "anthropic" unless the name holds a "/" after its first character.
std::string VendorOf(std::string_view model);
bool DurableCronEnabled();

// ---- System prompt ----

// The run's fixed blocks: the override alone when given; else the vendor's
// base prompt and a block with the memory guide, the environment section of
// `cwd` (git runs under `ctx`), the headless text and the appended text.
std::vector<provider::SystemBlock> BuildSystemBlocks(const base::Context& ctx, std::string_view cwd,
                                                     std::string_view project_data_dir,
                                                     std::string_view home,
                                                     std::string_view model_name,
                                                     const HeadlessOptions& options);

}  // namespace zedod::cli::headless
