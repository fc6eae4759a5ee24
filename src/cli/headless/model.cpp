// The model, its thinking effort and the durable-cron switch of a headless run.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/strconv.h"
#include "base/text.h"
#include "cli/headless/headless.h"
#include "provider/model_config.h"

namespace zedod::cli::headless {

// Turns flag text and one environment variable into the run's model, effort, vendor and cron
// switch; the functions share no state. An empty model request takes the first one offered, or
// succeeds with an empty name if none is. An unknown name fails with a sorted list of aliases and
// model names, each listed once.
base::Result<std::string> ResolveModel(std::string_view requested) {
  if (requested.empty()) {
    auto offered = provider::GetAvailableModelConfigs();
    return offered.empty() ? std::string() : offered.front().name;
  }
  if (auto [name, known] = provider::ResolveAlias(requested); known) return name;
  std::vector<std::string> valid = provider::AliasNames();
  for (const auto& m : provider::GetAvailableModelConfigs()) valid.push_back(m.name);
  std::sort(valid.begin(), valid.end());
  valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
  return base::Fail(
      base::Errorf("unknown model {} (valid: {})", base::Quote(requested), fmt::join(valid, ", ")));
}

std::pair<provider::ThinkingEffort, std::string> ResolveAndClampThinkingEffort(
    std::string_view requested, std::string_view model) {
  if (requested.empty()) return {provider::DefaultThinkingEffortFor(model), ""};
  provider::ThinkingEffort clamped = provider::ClampThinkingEffort(model, requested);
  std::string warning;
  // Only an explicit request can give a warning, since an empty one has already returned the
  // model's default.
  if (clamped != requested) {
    warning = fmt::format(
        "Warning: --thinking-effort={} is not supported by model {}; falling back to {}\n",
        requested, model, clamped);
  }
  return {clamped, warning};
}

std::string VendorOf(std::string_view model) {
  // "a/b/c" gives "a", as only the first slash counts; "/b" gives "anthropic".
  auto slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0) return "anthropic";
  return std::string(model.substr(0, slash));
}

bool DurableCronEnabled() {
  const char* raw = std::getenv("ZEDOD_ENABLE_DURABLE_CRON");
  if (raw == nullptr) return false;
  std::string v(base::TrimSpace(raw));
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Case and surrounding blanks are already gone, so " Yes " turns it on. Other text, the empty
  // one included, leaves it off.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace zedod::cli::headless
