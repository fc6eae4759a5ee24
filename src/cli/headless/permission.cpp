// The permission mode and the tool lists of a headless run.
#include <array>

#include "base/strconv.h"
#include "base/text.h"
#include "cli/headless/headless.h"

namespace zedod::cli::headless {
namespace {
// Turns the permission flags into an engine for one run. BuildPermissionEngine starts from the
// settings' context, resolves the mode, adds the rules that ParseToolList splits out of the flags,
// and builds the engine last, so a bad or banned mode fails before one exists.
constexpr std::array<std::string_view, 5> kHeadlessModes = {"default", "acceptEdits",
                                                            "bypassPermissions", "plan", "auto"};
}

base::Result<std::string> ResolvePermissionMode(const HeadlessOptions& options) {
  // The skip flag wins over the mode flag, whose text is then not even checked.
  if (options.skip_permissions) return std::string("bypassPermissions");
  if (options.permission_mode.empty()) return std::string("default");
  for (auto mode : kHeadlessModes) {
    if (options.permission_mode == mode) return std::string(mode);
  }
  return base::Fail(base::Errorf(
      "invalid --permission-mode {} (valid: default, acceptEdits, bypassPermissions, plan, auto)",
      base::Quote(options.permission_mode)));
}

std::vector<std::string> ParseToolList(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  int depth = 0;
  auto finish = [&] {
    auto trimmed = base::TrimSpace(current);
    // Empty items are dropped, so the comma and blank in "Bash(git log:*), Read" end one item, not
    // two.
    if (!trimmed.empty()) items.emplace_back(trimmed);
    current.clear();
  };
  // Only ASCII bytes are compared, so walking bytes keeps multi-byte
  // characters whole.
  for (char c : text) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Holding the depth at 0 keeps a stray ")" from stopping all later splits. After an unclosed
      // "(", the rest of the text stays one item.
      if (depth > 0) --depth;
    } else if ((c == ' ' || c == ',') && depth == 0) {
      finish();
      continue;
    }
    current.push_back(c);
  }
  // The last item has no separator after it.
  finish();
  return items;
}

}  // namespace zedod::cli::headless

namespace zedod::cli::headless {

base::Result<std::shared_ptr<permission::Engine>> BuildPermissionEngine(
    const config::MergedConfig& settings, const HeadlessOptions& options, const std::string& cwd,
    const std::string& home) {
  permission::ToolPermissionContext context = settings.perm_ctx;
  auto mode = ResolvePermissionMode(options);
  if (!mode) return base::Fail(mode.error());
  // Either flag asks for bypass mode; both must honour a settings ban.
  if (*mode == "bypassPermissions") {
    if (settings.bypass_mode_disabled) {
      std::string flag = options.skip_permissions ? "--dangerously-skip-permissions"
                                                  : "--permission-mode bypassPermissions";
      return base::Fail(
          base::Errorf("{} is disabled by settings.json (bypassPermissions=disable)", flag));
    }
    context.is_bypass_available = true;
  }
  bool plan = *mode == "plan";
  // With no mode flag the settings' own mode stays, while an explicit "default" replaces it. Plan
  // is left out here because it is entered on the finished engine below.
  if (!(*mode == "default" && options.permission_mode.empty()) && !plan) context.mode = *mode;
  for (auto& rule : ParseToolList(options.allowed_tools)) {
    context.allow_rules[permission::RuleSource("cliArg")].push_back(std::move(rule));
  }
  for (auto& rule : ParseToolList(options.disallowed_tools)) {
    context.deny_rules[permission::RuleSource("cliArg")].push_back(std::move(rule));
  }
  // No user is there to answer a prompt in this mode.
  context.should_avoid_prompts = true;
  auto engine = std::make_shared<permission::Engine>(std::move(context), settings.source_roots, cwd,
                                                     home, nullptr);
  if (plan) engine->EnterPlanMode();
  return engine;
}

}  // namespace zedod::cli::headless
