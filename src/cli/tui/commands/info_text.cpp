// The texts of the information commands: the status, help and agent lists,
// the permission-mode label, relative ages, the /sandbox arguments and the
// editor command line.
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "base/time.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/core/chrome.h"
#include "cli/tui/core/info_host.h"

namespace zedod::cli::tui::core {

// Matching is exact, case included. "acceptEdits" shares the label of "auto", and a mode not named
// here, the empty one included, gets the default label.
std::string PermissionModeLabel(std::string_view mode) {
  if (mode == "auto" || mode == "acceptEdits") return i18n::T("status.mode.auto");
  if (mode == "plan") return i18n::T("status.mode.plan");
  if (mode == "bypassPermissions") return i18n::T("status.mode.bypass");
  return i18n::T("status.mode.default");
}

// Joins the parts in a fixed order. A fact that may be absent (title, user, workspace, sandbox,
// endpoint) is skipped when empty, so no label stands without a value.
std::string StatusString(const StatusFacts& f) {
  std::string s;
  s += i18n::T("status.version", f.version);
  s += i18n::T("status.session", f.session_id);
  if (!f.session_title.empty()) s += i18n::T("status.session_name", f.session_title);
  s += i18n::T("status.cwd", f.cwd);
  if (!f.user_display.empty()) s += i18n::T("status.user", f.user_display);
  if (!f.workspace_name.empty()) s += i18n::T("status.workspace_l", f.workspace_name);
  s += i18n::T("status.model_l", f.model_name);
  s += i18n::T("status.permission_mode", PermissionModeLabel(f.permission_mode));
  s += i18n::T("status.msg_skills", f.messages, f.skills, f.agents);
  if (f.sandbox) {
    auto flag = [](bool on) {
      return i18n::T(on ? "sandbox.overrides.on" : "sandbox.overrides.off");
    };
    // A bullet of its own: a bare line would run on into the bullet above.
    s += "- ";
    // A reason for being unavailable takes precedence: that text shows the reason in place of the
    // active flag.
    if (!f.sandbox->unavailable_reason.empty()) {
      s += i18n::T("status.sandbox_unavailable", flag(f.sandbox->enabled),
                   f.sandbox->unavailable_reason, f.sandbox->platform);
    } else {
      s += i18n::T("status.sandbox", flag(f.sandbox->enabled), flag(f.sandbox->active),
                   f.sandbox->platform);
    }
    s += "\n";
  }
  // Unlike the optional facts above, an empty task id still yields a text here, the "none" one, as
  // long as an extractor is present.
  if (f.has_intent_extractor) {
    s += f.task_id.empty() ? i18n::T("status.task_none") : i18n::T("status.task", f.task_id);
  }
  if (!f.otel_endpoint.empty()) {
    s += i18n::T("status.otel", f.otel_endpoint, f.otel_capture ? "true" : "false");
  }
  s += "\n";
  const double consumed = f.credits_consumed;
  s += f.credits_text.empty() ? i18n::T("status.credits_only", consumed)
                              : i18n::T("status.credits", consumed, f.credits_text);
  // The test also guards the division: a window of 0 would have no share to show. Multiplying by
  // 100 comes first so that integer counts do not round to 0: 50000 of 200000 gives 25.
  if (f.context_window > 0) {
    s += i18n::T("status.context", FormatTokensShort(f.context_tokens),
                 FormatTokensShort(f.context_window), f.context_tokens * 100 / f.context_window);
  }
  s += "\n";
  return s;
}

// The rows come from the same table that drives the commands, so a command added there is listed
// here without a change; only its description is looked up by name.
std::string HelpText() {
  std::string s = i18n::T("help.header");
  for (const SlashCommand& row : SlashCommands()) {
    s += i18n::T("help.entry", row.name, CommandDescription(row.name));
  }
  s += "\n";
  return s;
}

std::string AgentsText(const std::vector<AgentSummaryRow>& defs) {
  if (defs.empty()) return i18n::T("agents.empty");
  std::string s = i18n::T("agents.list_header", defs.size());
  for (const AgentSummaryRow& d : defs) {
    s += "- **" + d.name + "**";
    if (!d.description.empty()) s += " — " + d.description;
    s += "\n";
    // Model and tools share one indented line below the bullet, and the line is left out when both
    // are empty. Model "m" with tools "a" and "b" gives "  model: `m`  tools: `a, b`".
    std::string extra;
    if (!d.model.empty()) extra += "  model: `" + d.model + "`";
    if (!d.tools.empty()) {
      std::string joined;
      for (const std::string& t : d.tools) joined += (joined.empty() ? "" : ", ") + t;
      extra += "  tools: `" + joined + "`";
    }
    if (!extra.empty()) s += extra + "\n";
  }
  s += "\n";
  return s;
}

std::string RelativeTime(std::string_view timestamp, std::chrono::system_clock::time_point now) {
  const base::Result<base::TimePoint> t = base::ParseRFC3339(timestamp);
  // Text that does not parse is shown as it was given rather than dropped.
  if (!t) return std::string(timestamp);
  return RelativeAge(*t, now);
}

// Each step rounds down to whole units: 90 seconds is 1 minute, 119 minutes is 1 hour. A time
// later than `now` gives a negative age, which the first test turns into "just now".
std::string RelativeAge(std::chrono::system_clock::time_point t,
                        std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  const auto age = now - t;
  if (age < std::chrono::minutes(1)) return i18n::T("time.just_now");
  if (age < std::chrono::hours(1)) {
    return i18n::T("time.minutes_ago", duration_cast<std::chrono::minutes>(age).count());
  }
  const auto hours = duration_cast<std::chrono::hours>(age).count();
  if (hours < 24) return i18n::T("time.hours_ago", hours);
  // Days are whole blocks of 24 hours, not calendar days: 47 hours is 1 day.
  return i18n::T("time.days_ago", hours / 24);
}

std::string RelativeTime(std::string_view timestamp) {
  return RelativeTime(timestamp, std::chrono::system_clock::now());
}

// Blank input returns the default SandboxArgs; other input is unknown, a usage request or an
// exclude pattern. Unknown input is handed back trimmed.
SandboxArgs ParseSandboxArgs(std::string_view raw) {
  const std::string_view args = base::TrimSpace(raw);
  if (args.empty()) return {};
  constexpr std::string_view kExclude = "exclude";
  // The word must end there or be followed by white space, so "exclude *.log" matches and
  // "excluded" does not.
  const bool word =
      args.starts_with(kExclude) &&
      (args.size() == kExclude.size() || base::TrimSpace(args.substr(kExclude.size(), 1)).empty());
  if (!word) return {SandboxArgs::Kind::kUnknown, std::string(args)};
  std::string_view pattern = base::TrimSpace(args.substr(kExclude.size()));
  // Strips one matching pair of quotes. The size test keeps a lone quote from counting as both
  // ends; a pair that differs stays part of the pattern.
  if (pattern.size() >= 2 && (pattern.front() == '"' || pattern.front() == '\'') &&
      pattern.back() == pattern.front()) {
    pattern = base::TrimSpace(pattern.substr(1, pattern.size() - 2));
  }
  // Checked after the quotes are gone, so a bare "exclude" and an exclude with empty quotes both
  // ask for the usage text.
  if (pattern.empty()) return {SandboxArgs::Kind::kUsage, {}};
  return {SandboxArgs::Kind::kExclude, std::string(pattern)};
}

// `visual` wins over `editor`, and "vi" stands in when both are empty. The command is split into
// words but the path is added afterwards as one argument, so "code --wait" with "/tmp/a b.txt"
// gives three arguments.
std::vector<std::string> EditorArgv(std::string_view visual, std::string_view editor,
                                    const std::string& path) {
  std::string_view command = !visual.empty() ? visual : !editor.empty() ? editor : "vi";
  std::vector<std::string> argv;
  for (std::string_view w : base::Fields(command)) argv.emplace_back(w);
  // Without this the path would become the first argument and be taken for the program.
  if (argv.empty()) argv.emplace_back("vi");  // only white space set
  argv.push_back(path);
  return argv;
}

}  // namespace zedod::cli::tui::core
