// Validation of a plugin folder or a marketplace manifest, the way an author
// checks before publishing: findings (errors for what will break, warnings
// for what is odd) instead of failures. Stricter than loading.
//
// Called by the `plugin validate` subcommand and the /plugin validate
// command. Reads files through env::FileSystem, writes nothing; any thread.
// Findings carry names and paths from the files as they are: whoever prints
// them passes them through the terminal sanitiser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "env/file_system.h"

namespace zedod::plugin {

enum class ValidationLevel { kError, kWarning };

// "error" or "warning".
std::string_view LevelText(ValidationLevel level);

struct ValidationResult {
  ValidationLevel level = ValidationLevel::kError;
  std::string message;
  std::string file;  // the path the finding is about
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

// The manifest found in the folder, its markdown components, its hooks file
// and its .mcp.json, in that order.
std::vector<ValidationResult> ValidatePluginContents(std::string_view dir, env::FileSystem& fs);
// One plugin.json's bytes; every finding names `path`.
std::vector<ValidationResult> ValidateManifestData(std::string_view bytes, std::string_view path);
// One marketplace.json's bytes; every finding names `path`.
std::vector<ValidationResult> ValidateMarketplaceData(std::string_view bytes,
                                                      std::string_view path);

}  // namespace zedod::plugin
