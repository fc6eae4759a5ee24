/*
 * Turns Read deny rules into a refusal or a question for the paths a shell command reads.
 * CheckReadDenyRules leaves early when no rule could apply, then tests the named paths themselves,
 * and only after that walks the folders among them through DeniedBelow. The order matters: a
 * closed path that is named gives a deny, one met below a folder gives an ask, so an ask never
 * hides a deny for a later path.
 */
#include "permission/bash_read_deny.h"

#include <filesystem>

#include "permission/paths.h"
#include "permission/rule_parser.h"

namespace zedod::permission {
namespace {

// Entries looked at in the folders one command reads before it is put to
// the user instead.
constexpr size_t kMaxDenyWalkEntries = 100000;

bool HasReadDenyRules(const ToolPermissionContext& context) {
  for (const auto& [source, rules] : context.deny_rules) {
    for (const std::string& rule : rules) {
      const RuleValue value = ParseRule(rule);
      if (value.tool_name == "Read" && !value.content.empty()) return true;
    }
  }
  return false;
}

Decision ReadDenyDecision(std::string_view behavior, std::string message,
                          std::optional<Rule> rule = std::nullopt) {
  return Decision{Behavior(behavior), DecisionReason(kReasonRule), std::move(message),
                  std::move(rule), false};
}

// Whether a path below `folder` is one a Read deny rule closes; also true
// when the walk grows too large or breaks off.
bool DeniedBelow(const PathCheckScope& scope, const std::string& folder) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied,
                                         ec);
  size_t seen = 0;
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries up to the 100000th are tested; the next one ends the walk, and the caller asks.
    if (++seen > kMaxDenyWalkEntries) return true;
    if (FindDenyPathRule(scope, "Read", GetPathsForPermissionCheck(it->path().string()))) {
      return true;
    }
  }
  return static_cast<bool>(ec);
}

}  // namespace

std::optional<Decision> CheckReadDenyRules(const PathCheckScope& scope,
                                           std::span<const std::string> paths) {
  if (paths.empty() || !HasReadDenyRules(scope.context)) return std::nullopt;
  for (const std::string& path : paths) {
    if (auto rule = FindDenyPathRule(scope, "Read", GetPathsForPermissionCheck(path))) {
      // Copies the rule's text before the return moves the rule away.
      std::string message = "Denied by path rule: " + rule->raw;
      return ReadDenyDecision(kDeny, std::move(message), std::move(rule));
    }
  }
  for (const std::string& path : paths) {
    std::error_code ec;
    // A missing path sets ec and yields false, so it is passed over without an exception.
    if (!std::filesystem::is_directory(path, ec)) continue;
    if (DeniedBelow(scope, path)) {
      return ReadDenyDecision(kAsk, "This command reads the files below " + path +
                                        ", where Read deny rules close some; requires "
                                        "confirmation");
    }
  }
  return std::nullopt;
}

}  // namespace zedod::permission
