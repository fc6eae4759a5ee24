/*
 * Turns the JSON input of a call into a shell run and the run into one bounded text. Execute
 * decodes the input, asks the optional filter, and then either hands over to the background branch
 * or runs the shell and waits. In the foreground the result is formatted first, then measured,
 * then cut; the measuring needs the streams as held, so they may be released only afterwards. When
 * the shell kept just the beginning of a stream, the separate figures make the truncation note
 * describe the whole output. The permission and classifier methods decode the same input but run
 * nothing.
 */
#include "tool/coretool/bash_tool.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/duration.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;

// An absent field keeps its default here. A time-out of 0 thus means "not given" and becomes two
// minutes in BashTimeout.
struct BashInput {
  std::string command;
  int64_t timeout = 0;  // milliseconds
  std::string description;
  bool run_in_background = false;
  bool dangerously_disable_sandbox = false;
};

// An empty command passes here: "{}" decodes without an error. AutoClassifierInput relies on this
// form, while the paths that run a command or ask for permission use the checked one below.
base::Result<BashInput> DecodeBash(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  BashInput in;
  auto st = json::RecordReader(*value)
                .Str("command", in.command)
                .Int("timeout", in.timeout)
                .Str("description", in.description)
                .Bool("run_in_background", in.run_in_background)
                .Bool("dangerouslyDisableSandbox", in.dangerously_disable_sandbox)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// The prefix "invalid input: " marks input that could not be decoded; a missing or empty command
// gets its own message without it.
base::Result<BashInput> DecodeBashChecked(std::string_view input) {
  auto in = DecodeBash(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->command.empty()) return base::Fail(base::Error("command is required"));
  return in;
}

// The three escaped bytes are the UTF-8 form of a right arrow. The blank after them matters: a hex
// escape takes in as many hex digits as follow, so a letter such as "D" directly behind it would
// become part of the number.
constexpr std::string_view kBashDescriptionText =
    "Clear, concise description of what this command does in active voice. Never use words like "
    "\"complex\" or \"risk\" in the description - just describe what it does.\n"
    "\n"
    "For simple commands (git, npm, standard CLI tools), keep it brief (5-10 words):\n"
    "- ls \xe2\x86\x92 \"List files in current directory\"\n"
    "- git status \xe2\x86\x92 \"Show working tree status\"\n"
    "- npm install \xe2\x86\x92 \"Install package dependencies\"\n"
    "\n"
    "For commands that are harder to parse at a glance (piped commands, obscure flags, etc.), add "
    "enough context to clarify what it does:\n"
    "- find . -name \"*.tmp\" -exec rm {} \\; \xe2\x86\x92 \"Find and delete all .tmp files "
    "recursively\"\n"
    "- git reset --hard origin/main \xe2\x86\x92 \"Discard all local changes and match remote "
    "main\"\n"
    "- curl -s url | jq '.data[]' \xe2\x86\x92 \"Fetch JSON from URL and extract data array "
    "elements\"";

// Entries a read-only command may not contain as a word; a trailing blank
// belongs to the entry.
constexpr std::array<std::string_view, 28> kReadOnlyBlocked = {
    "rm ",         "rm\t",         "rmdir ",     "mv ",        "cp ",       "mkdir ",
    "touch ",      "chmod ",       "chown ",     "chgrp ",     "git add",   "git commit",
    "git push",    "git checkout", "git reset",  "git rebase", "git merge", "git stash",
    "npm install", "pip install",  "go install", "apt ",       "brew ",     "yum ",
    "dnf ",        "curl -o",      "wget ",      "dd ",
};

// Characters after which a command word can begin: blanks, line breaks,
// pipes, lists, subshells, command substitution and quotes (a quoted
// command is still run by `bash -c "..."`).
bool StartsWord(char before) {
  switch (before) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '|':
    case ';':
    case '&':
    case '(':
    case '`':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// A hit at the very start needs no character before it; the search then begins at 1, so text[at -
// 1] exists. A rejected hit does not end the search: in "confirm && rm x" the "rm " at 5 follows
// an "i" and is passed over, and the one at 11 follows a blank and counts.
bool ContainsAsWord(std::string_view text, std::string_view entry) {
  if (text.starts_with(entry)) return true;
  for (size_t at = text.find(entry, 1); at != std::string_view::npos;
       at = text.find(entry, at + 1)) {
    if (StartsWord(text[at - 1])) return true;
  }
  return false;
}

// An empty reason is treated like a completed run. Both give no metadata, so the presence of
// "shell_reason" itself tells that the run did not simply complete.
tool::Metadata FailureMetadata(const env::ShellResult& result) {
  if (result.reason.empty() || result.reason == env::kShellCompleted) return {};
  return {{"exit_code", result.exit_code}, {"shell_reason", result.reason}};
}

}  // namespace

// Without the background field the schema has four properties, with it five. Since additional
// properties are declared as not allowed, a model that follows the schema cannot ask for a
// background run that was not offered.
std::string BashInputSchema(bool background) {
  auto property = [](std::string_view type, std::string_view description) {
    return json::Json{{"type", type}, {"description", description}};
  };
  json::Json properties = {
      {"command", property("string", "The command to execute")},
      {"description", property("string", kBashDescriptionText)},
      {"timeout", property("number", "Optional timeout in milliseconds (max 600000)")},
      {"dangerouslyDisableSandbox",
       property("boolean",
                "Set this to true to dangerously override sandbox mode and run commands without "
                "sandboxing.")},
  };
  if (background) {
    properties["run_in_background"] =
        property("boolean",
                 "Set to true to run this command in the background. Use Read to read the output "
                 "later.");
  }
  json::Json schema = {{"$schema", kSchemaDraft},
                       {"type", "object"},
                       {"additionalProperties", false},
                       {"required", json::Json::array({"command"})},
                       {"properties", std::move(properties)}};
  return json::Write(schema).value_or("");  // fixed texts: cannot fail
}

// The result is at least 1 and at most 150000. Execute depends on both ends: it adds one byte to
// the limit without overflow, and it does not reach the "0 means uncut" case of
// TruncateBashOutput.
int64_t ClampBashMaxOutput(int64_t max_output_bytes) {
  if (max_output_bytes <= 0) return kBashDefaultMaxOutput;
  return std::min(max_output_bytes, kBashMaxOutputCeiling);
}

std::chrono::nanoseconds BashTimeout(int64_t timeout_ms) {
  if (timeout_ms <= 0) return kBashDefaultTimeout;
  // The longest duration is 9223372036854775807 ns, so 9223372036854 ms is the last value that
  // converts; one more would overflow in the conversion at the end.
  constexpr int64_t kMaxMs = std::chrono::nanoseconds::max().count() / 1'000'000;
  if (timeout_ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(timeout_ms);
}

// The notes are appended after whatever the shell held of the streams, so a later cut can remove
// them from the text. The exit code then still reaches the caller through the metadata.
std::string FormatBashOutput(const env::ShellResult& result, std::chrono::nanoseconds timeout) {
  std::string text = result.stdout_text;
  if (!result.stderr_text.empty()) {
    text += "\nSTDERR:\n";
    text += result.stderr_text;
  }
  if (result.reason == env::kShellTimedOut) {
    // Whether the output is blank has to be judged on all of it. A stream may begin with thousands
    // of line feeds and print a letter only after the part that was held; the held text alone
    // would look blank and the separating line feed would be missing.
    const bool blank = base::TrimSpace(text).empty() &&
                       (!result.stdout_whole || result.stdout_whole->blank) &&
                       (!result.stderr_whole || result.stderr_whole->blank);
    if (!blank) text += "\n";
    text += "Command timed out after " + base::FormatDuration(timeout) + ".";
  }
  if (result.exit_code != 0) text += fmt::format("\nExit code: {}", result.exit_code);
  return text;
}

std::string TruncateBashOutput(std::string_view text, int64_t limit) {
  return TruncateBashOutput(text, std::nullopt, limit);
}

std::string TruncateBashOutput(std::string_view text, const std::optional<env::TextFigures>& whole,
                               int64_t limit) {
  // With figures the decision rests on the size of the whole output, since the held text may be
  // far shorter than what the command wrote.
  const uint64_t size = whole ? whole->size : text.size();
  if (limit <= 0 || size <= static_cast<uint64_t>(limit)) return std::string(text);
  const std::string_view head = text.substr(0, static_cast<size_t>(limit));
  // Lines of the whole text (a final line feed ends the last line rather than
  // starting another); a line cut in the middle counts as left out.
  const uint64_t line_feeds =
      whole ? whole->line_feeds : static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // Reading the last byte is possible here because a text that passed the check above is longer
  // than a positive limit and so not empty.
  const char last = whole ? whole->last : text.back();
  // "ab\ncd" has one line feed and an unfinished last line, which makes 2 lines; "ab\ncd\n" has
  // two line feeds and nothing after them, also 2.
  const int64_t total = static_cast<int64_t>(line_feeds) + (last != '\n');
  // If the first byte left out is a line feed, the line before it is shown whole and counts as
  // shown. For "ab\ncd\n" cut at 2, the head "ab" holds no line feed but the next byte is one: 1
  // shown, 1 of 2 removed. This is why the text needs one byte beyond the limit.
  const bool next_is_line_feed =
      text.size() > static_cast<size_t>(limit) && text[static_cast<size_t>(limit)] == '\n';
  const int64_t shown = std::count(head.begin(), head.end(), '\n') + next_is_line_feed;
  const int64_t removed = total - shown;
  return fmt::format("{}\n\n... [{} of {} lines truncated] ...", head, removed, total);
}

// Works by correction: it measures the formatted text, then replaces the share of each partly held
// stream by that stream's full figures. The labels and notes between and after the streams stay
// counted as they are.
std::optional<env::TextFigures> WholeBashOutputFigures(const env::ShellResult& result,
                                                       std::string_view text) {
  if (!result.stdout_whole && !result.stderr_whole) return std::nullopt;
  env::TextFigures whole;
  env::AddFigures(whole, text);
  // Each stream's held beginning stands in `text` for its whole text.
  auto swap_in = [&](const std::string& held, const std::optional<env::TextFigures>& all) {
    if (!all) return;
    // The held part is subtracted first, which cannot go below zero because the text contains it.
    // With 30001 bytes held of 40000 and a 13-byte "\nExit code: 2", the size goes from 30014 to
    // 40013.
    whole.size = whole.size - held.size() + all->size;
    whole.line_feeds = whole.line_feeds -
                       static_cast<uint64_t>(std::count(held.begin(), held.end(), '\n')) +
                       all->line_feeds;
  };
  swap_in(result.stdout_text, result.stdout_whole);
  swap_in(result.stderr_text, result.stderr_whole);
  // The text ends with a stream's text unless a note follows it.
  const bool note_follows = result.reason == env::kShellTimedOut || result.exit_code != 0;
  if (!note_follows) {
    // Standard error comes last in the text when there is any, so it decides the last byte;
    // otherwise standard output does.
    const auto& last_whole = result.stderr_text.empty() ? result.stdout_whole : result.stderr_whole;
    if (last_whole) whole.last = last_whole->last;
  }
  return whole;
}

// The order of the tests counts: an error that carries a ShellError keeps that error's own reason
// even if it also matches a deadline or a cancellation. The exit code is 0 in the first three
// cases and 1 only for the fallback.
env::ShellResult ShellResultFromError(const base::Error& err) {
  if (const auto* shell_error = base::As<env::ShellError>(err)) {
    return {.stderr_text = err.What(), .exit_code = 0, .reason = shell_error->reason};
  }
  if (base::Is(err, base::kDeadlineExceeded)) {
    return {.exit_code = 0, .reason = std::string(env::kShellTimedOut)};
  }
  if (base::Is(err, base::kCanceled)) {
    return {.exit_code = 0, .reason = std::string(env::kShellUserCancelled)};
  }
  return {.stderr_text = err.What(), .exit_code = 1, .reason = std::string(env::kShellSpawnFailed)};
}

// The first match in the order of the list decides which operation is named. The command is
// lowered first, so "RM -rf x" is caught, and the entry is trimmed for the message. "rmdir build"
// does not match "rm " because a "d" follows, and is reported as "rmdir".
std::string CheckBashReadOnly(std::string_view command) {
  const std::string lowered = base::ToLowerASCII(base::TrimSpace(command));
  for (std::string_view entry : kReadOnlyBlocked) {
    if (ContainsAsWord(lowered, entry)) {
      return fmt::format(
          "Command contains blocked operation: {}. The Explore subagent cannot modify files or "
          "system state.",
          base::TrimSpace(entry));
    }
  }
  // The test looks at the bare character wherever it stands, so "ls 2>/dev/null" is refused as
  // well, and so is a quoted ">".
  if (command.find('>') != std::string_view::npos) {
    return "Output redirection (>) is not allowed in read-only mode";
  }
  if (lowered.find("| tee") != std::string::npos || lowered.find("|tee") != std::string::npos) {
    return "Pipe to tee is not allowed in read-only mode";
  }
  return "";
}

BashTool::BashTool(std::shared_ptr<env::Shell> shell, BashToolOptions options)
    : shell_(std::move(shell)), options_(std::move(options)) {}

// The two schema texts are built on the first call and shared by all tools afterwards; the
// initialisation of function-local statics is thread-safe. The choice between them follows the
// same two options that ExecuteBackground checks.
tool::Definition BashTool::Definition() const {
  static const std::string foreground = BashInputSchema(false);
  static const std::string background = BashInputSchema(true);
  const bool offers_background = options_.launcher && options_.task_store;
  return {.name = std::string(kBashToolName),
          .description = prompt::Text(prompt::kToolBash),
          .input_schema = {offers_background ? background : foreground},
          .supports_parallel = true};
}

base::Result<ToolResult> BashTool::Execute(const base::Context& ctx, std::string_view input) {
  auto in = DecodeBashChecked(input);
  if (!in) return base::Fail(in.error());
  // The filter stands before the background branch, so it covers both kinds of run. A refusal is
  // returned as an ordinary result that starts with "Error: " and not as a failed call.
  if (options_.command_filter) {
    if (std::string reason = options_.command_filter(in->command); !reason.empty()) {
      return TextResult("Error: " + reason);
    }
  }
  const std::string tool_call_id = tool::ToolCallIDFromContext(ctx).value_or("");
  // Without a callback the handler stays empty. With one, it owns copies of the callback and the
  // id, so it does not refer back to this call's local variables.
  env::OutputHandler forward;
  if (options_.on_output) {
    forward = [on_output = options_.on_output, tool_call_id](std::string_view chunk) {
      on_output(tool_call_id, chunk);
    };
  }
  const std::chrono::nanoseconds timeout = BashTimeout(in->timeout);
  if (in->run_in_background) {
    return ExecuteBackground(ctx, timeout, tool_call_id, in->command, in->description,
                             in->dangerously_disable_sandbox);
  }

  const int64_t limit = ClampBashMaxOutput(options_.max_output_bytes);
  base::Result<env::ShellResult> run = [&]() -> base::Result<env::ShellResult> {
    // Only a shell with the options interface receives the sandbox flag and the bound on held
    // bytes. For another shell the plain call is made and neither is passed on.
    if (auto* with_options = dynamic_cast<env::OptionShell*>(shell_.get())) {
      // Only the beginning of each stream can be shown (one byte more tells
      // whether a line ends at the cut); the rest is only counted.
      return with_options->ExecuteStreamingWithOptions(
          ctx, in->command, timeout, forward,
          {.dangerously_disable_sandbox = in->dangerously_disable_sandbox,
           .keep_bytes = static_cast<size_t>(limit) + 1});
    }
    return shell_->ExecuteStreaming(ctx, in->command, timeout, forward);
  }();
  // The shell's error is returned as the failure itself; the result derived from it serves only to
  // attach an exit code and a reason. A cancellation, for example, carries exit code 0 and
  // "user_cancelled".
  if (!run) {
    ToolResult partial;
    partial.metadata = FailureMetadata(ShellResultFromError(run.error()));
    return base::Fail(tool::WithPartialResult(run.error(), std::move(partial)));
  }
  std::string text = FormatBashOutput(*run, timeout);
  // This has to come before the streams are cleared, because the correction counts the bytes and
  // line feeds of the held streams.
  const std::optional<env::TextFigures> whole = WholeBashOutputFigures(*run, text);
  // The formatted text already contains both streams. Clearing alone would keep the memory
  // reserved, so shrinking is requested too, before the cut copy is made.
  run->stdout_text.clear();
  run->stdout_text.shrink_to_fit();
  run->stderr_text.clear();
  run->stderr_text.shrink_to_fit();
  ToolResult result = TextResult(TruncateBashOutput(text, whole, limit));
  // The size is taken before the text is cleared; when the shell held everything there are no
  // separate figures and the text is the only source for it.
  const uint64_t size = whole ? whole->size : text.size();
  text.clear();
  text.shrink_to_fit();
  // This assignment replaces the whole metadata, so the truncation mark has to be added after it.
  // Only the exit code and the reason are read here, and those outlive the cleared streams.
  result.metadata = FailureMetadata(*run);
  // The note counts the command's whole output; nothing cuts it again.
  if (size > static_cast<uint64_t>(limit)) {
    result.metadata[std::string(tool::kMetaTruncated)] = true;
  }
  return result;
}

// The input goes through the same checks as in Execute, so input that Execute would refuse for its
// shape yields no permission request either. A description of blanks alone is not empty and is
// passed on as it is.
base::Result<tool::PermissionRequest> BashTool::PermissionRequest(std::string_view input) const {
  auto in = DecodeBashChecked(input);
  if (!in) return base::Fail(in.error());
  tool::PermissionRequest request{
      .tool_name = std::string(kBashToolName),
      .description = in->description.empty() ? "Execute shell command" : in->description,
      .params = {{"command", in->command}},
  };
  if (in->dangerously_disable_sandbox) request.params["dangerouslyDisableSandbox"] = true;
  // The plan is asked for with the same command and flag that Execute would use. A shell that
  // cannot plan leaves the sandbox field unset.
  if (const auto* planner = dynamic_cast<const SandboxExecutionPlanner*>(shell_.get())) {
    request.sandbox = planner->PlanSandboxExecution(
        in->command, {.dangerously_disable_sandbox = in->dangerously_disable_sandbox});
  }
  return request;
}

// Decoding errors come back without the "invalid input: " prefix, and an empty command is returned
// as an empty string instead of being refused.
base::Result<base::json::Json> BashTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeBash(input);
  if (!in) return base::Fail(in.error());
  return json::Json(in->command);
}

}  // namespace zedod::tool::coretool
