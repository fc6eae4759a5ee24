// validate: the findings for a plugin folder and its marketplace file, the
// way an author checks before publishing.
#include "plugin/validate.h"

#include <filesystem>
#include <system_error>

#include "cli/plugincmd/commands.h"

namespace zedod::cli::plugincmd {

// Returns 1 when at least one finding is at error level and 0 otherwise, so milder findings are
// printed without failing the command.
int Validate(const Session& s, std::span<const std::string> args) {
  std::error_code ec;
  const std::filesystem::path given = args.empty() ? "." : args[0];
  // Relative to the working folder the command was started in.
  std::filesystem::path dir = given.is_absolute() || s.cwd.empty()
                                  ? std::filesystem::absolute(given, ec)
                                  : std::filesystem::path(s.cwd) / given;
  // Only the std::filesystem::absolute branch can set ec; joining onto s.cwd leaves it clear.
  if (ec) return s.Fail(Message(ec.message()));
  dir = dir.lexically_normal();
  std::string folder = dir.string();
  // lexically_normal keeps a trailing slash ("plug/" stays "plug/"), which would double up in the
  // joined paths below. The size check keeps the root "/" from becoming empty.
  if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();

  auto& fs = *s.store.env.fs;
  auto results = plugin::ValidatePluginContents(folder, fs);
  // Order is precedence: the first place that can be read is validated and the loop ends there.
  // One that exists but cannot be read gives way to the next.
  for (std::string_view place :
       {".zedod-plugin/marketplace.json", ".ziruva-plugin/marketplace.json", "marketplace.json"}) {
    const std::string path = folder + "/" + std::string(place);
    if (!fs.Stat(path)) continue;
    auto bytes = fs.ReadFileBytes(path);
    if (!bytes) continue;
    auto more = plugin::ValidateMarketplaceData(*bytes, path);
    results.insert(results.end(), more.begin(), more.end());
    break;
  }
  if (results.empty()) {
    s.out("Validation passed: no issues found.\n");
    return 0;
  }
  std::string text;
  bool failed = false;
  for (const auto& r : results) {
    failed = failed || r.level == plugin::ValidationLevel::kError;
    text += "  [" + std::string(plugin::LevelText(r.level)) + "]";
    if (!r.file.empty()) text += " (" + SanitizeLine(r.file) + ")";
    text += " " + SanitizeLine(r.message) + "\n";
  }
  s.out(text);
  return failed ? 1 : 0;
}

}  // namespace zedod::cli::plugincmd
