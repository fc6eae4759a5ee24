// The path checks of the file tools and the path-safety tests.
//
// The write check (Edit, Write, MultiEdit) and the read check (Read, Glob,
// Grep) each give a decision or nothing; nothing means no opinion, and the
// engine's evaluation goes on. They protect the agent's own configuration,
// version-control and editor folders, shell start-up files and credentials;
// let the agent write its plans, scratchpad, memory and job files unasked; and
// let acceptEdits and auto mode write inside the project.
//
// Called by the engine's evaluation (and the Bash check, for redirect targets)
// on a snapshot of its context, with no lock held. No check fails; the file
// system is touched only to resolve links. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "permission/paths.h"
#include "permission/types.h"

namespace zedod::permission {

// A safety finding; `classifier_approvable` lets the auto approver settle the
// question instead of the user.
struct SafetyResult {
  std::string message;
  bool classifier_approvable = false;
  friend bool operator==(const SafetyResult&, const SafetyResult&) = default;
};

// What the checks read besides the request.
struct PathCheckScope {
  const ToolPermissionContext& context;  // mode and rules
  const SourceRoots& roots;              // where each source's path rules are rooted
  std::string_view working_dir;          // the project folder
  std::string_view home_dir;             // empty when unknown
  std::string_view plan_mode_dir;        // the plans folder while plan mode is on, else empty
};

// What a write outside the plan gets while plan mode is on: a safety
// question that no mode, allow rule or classifier settles, so that only the
// user can let it through (and a headless run refuses it).
inline constexpr std::string_view kPlanModeWriteMessage =
    "Plan mode is active: only the plan file may be written until the plan is approved.";
Decision PlanModeWriteRefusal();

// The write check for `rule_tool` ("Edit", "Write", "MultiEdit") on the
// request's "file_path".
std::optional<Decision> CheckWritePermission(const PathCheckScope& scope,
                                             std::string_view rule_tool, const Request& request);

// The read check for `rule_tool` ("Read", "Glob", "Grep") on the request's
// "file_path"; Glob and Grep without one are checked on the project folder.
std::optional<Decision> CheckPathReadPermission(const PathCheckScope& scope,
                                                std::string_view rule_tool, const Request& request);

// The deny path rule that closes the place with these candidate forms to a
// tool of `rule_tool`'s kind: a rule for any tool that changes files (Edit,
// Write, MultiEdit, NotebookEdit) holds for all of them, and a Read rule
// holds for Glob and Grep as well as for Read.
std::optional<Rule> FindDenyPathRule(const PathCheckScope& scope, std::string_view rule_tool,
                                     const PathCandidates& candidates);

// The write-safety finding for `path`; nothing for an empty path.
std::optional<SafetyResult> CheckWriteSafety(std::string_view path);
// The first finding over candidate forms: UNC paths, the agent's security
// configuration, suspicious names, dangerous folders and dangerous files.
std::optional<SafetyResult> CheckWriteSafetyPaths(std::span<const std::string> forms);
// The first finding over candidate forms: credential folders, key and trust
// files, certificate and key endings. Never classifier-approvable.
std::optional<SafetyResult> CheckReadSensitivityPaths(std::span<const std::string> forms);

}  // namespace zedod::permission
