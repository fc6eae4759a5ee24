/*
 * Keeps each preference in its own small file and works out from these the model and effort a
 * session uses. PreferencePath turns away an empty home, and loading and saving both go through
 * it. The effort map is a JSON layer over the plain text functions: a change loads the whole map,
 * edits one entry and writes the whole file back. DefaultModel reads but may also write, when the
 * stored id has to be replaced. The cycle and label functions touch no files and work from the
 * provider's effort list.
 */
#include "cli/tui/core/preferences.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "base/json_bom.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/sidemodels/sidemodels.h"
#include "platform/os/bounded_read.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::tui::core {

namespace {

// A preference is a few bytes; the effort map grows with the models used.
constexpr std::size_t kPrefMaxBytes = 1 << 20;

const base::Error kErrPrefNoHome = base::Error::Sentinel("home folder not found");

std::vector<provider::ThinkingEffort> PrefEffortCycle(std::string_view model) {
  // Also the default cycle low, medium, high for a model not in the table.
  return provider::SupportedThinkingEfforts(model);
}

}  // namespace

base::Result<std::string> PreferencePath(std::string_view home, std::string_view name) {
  if (home.empty()) return base::Fail(kErrPrefNoHome);
  return base::path::Join(home, ".zedod", name);
}

// A file holding only white space loads as a successful empty string, not as an error, so a caller
// that needs a value tests for both.
base::Result<std::string> LoadPreference(std::string_view home, std::string_view name) {
  auto path = PreferencePath(home, name);
  if (!path) return base::Fail(path.error());
  auto text = platform::os::ReadRegularFile(*path, kPrefMaxBytes);
  if (!text) return base::Fail(text.error());
  return std::string(base::TrimSpace(*text));
}

void SavePreference(std::string_view home, std::string_view name, std::string_view value) {
  auto path = PreferencePath(home, name);
  if (!path) return;
  const std::string dir = base::path::Dir(*path);
  std::error_code ec;
  // Only a folder created here gets its mode set; an existing one keeps its own. The error_code
  // overloads report failure without throwing, and a failed creation ends the save.
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    ::chmod(dir.c_str(), 0700);
  }
  (void)platform::os::WriteFileAtomically(*path, value, 0600);
}

std::optional<std::map<std::string, std::string>> LoadThinkingEffortsMap(std::string_view home) {
  auto text = LoadPreference(home, kPrefThinkingEfforts);
  if (!text) return std::nullopt;
  const base::json::Json doc = base::json::ParseOrDiscarded(*text);
  if (!doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : doc.items()) {
    // One value of another type drops the whole map: {"a":3} yields nothing, so callers never get
    // part of a file.
    if (!value.is_string()) return std::nullopt;
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

void SaveThinkingEffortForModel(std::string_view home, std::string_view model,
                                std::string_view effort) {
  if (model.empty()) return;
  std::map<std::string, std::string> map =
      LoadThinkingEffortsMap(home).value_or(std::map<std::string, std::string>{});
  map[std::string(model)] = std::string(effort);
  base::json::Json doc = base::json::Json::object();
  for (const auto& [key, value] : map) doc[key] = value;
  std::string text;
  try {
    // The replace handler substitutes invalid UTF-8 in a model id, which the strict default would
    // throw on. If dump still throws, the stored file stays as it was.
    text = doc.dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  SavePreference(home, kPrefThinkingEfforts, text);
}

provider::ThinkingEffort DefaultThinkingEffort(std::string_view home, std::string_view model) {
  const provider::ModelConfig* cfg = provider::GetModelConfig(model);
  if (auto map = LoadThinkingEffortsMap(home)) {
    const auto it = map->find(std::string(model));
    // Support is checked on each read and the file is left alone: a stored "max" the model lacks
    // is passed over, not erased.
    if (it != map->end() && provider::IsThinkingEffortSupported(model, it->second)) {
      return it->second;
    }
  }
  if (cfg != nullptr && !cfg->default_thinking_effort.empty()) return cfg->default_thinking_effort;
  return std::string(provider::kThinkingMedium);
}

provider::ModelConfig DefaultModel(std::string_view home) {
  const std::vector<provider::ModelConfig> offered = provider::GetAvailableModelConfigs();
  if (auto stored = LoadPreference(home, kPrefModel); stored && !stored->empty()) {
    std::string id = *stored;
    // Only an id missing from the model table is looked up as retired. Its replacement is saved
    // first and must still pass the offered check below.
    if (provider::GetModelConfig(id) == nullptr) {
      if (auto [current, retired] = provider::UpgradeRetiredModel(id); retired) {
        id = current;
        SavePreference(home, kPrefModel, id);
      }
    }
    for (const auto& m : offered) {
      if (m.name == id) return m;
    }
    // Reached with an id that is not offered, even if the table knows it. With nothing offered,
    // the guard keeps the stored choice and avoids front() on an empty vector, which is undefined.
    if (!offered.empty()) SavePreference(home, kPrefModel, offered.front().name);
  }
  return offered.empty() ? provider::ModelConfig{} : offered.front();
}

std::vector<provider::ModelConfig> OfferedModels(bool direct) {
  std::vector<provider::ModelConfig> offered = provider::GetAvailableModelConfigs();
  if (direct) {
    std::erase_if(offered, [](const provider::ModelConfig& m) {
      return !sidemodels::ServedDirectly(provider::ResolveRouting(m.name));
    });
  }
  return offered;
}

provider::ThinkingEffort CycleEffort(std::string_view model, std::string_view current, int step) {
  const std::vector<provider::ThinkingEffort> list = PrefEffortCycle(model);
  if (list.empty()) return std::string(current);
  const auto it = std::find(list.begin(), list.end(), current);
  if (it == list.end()) return list.front();
  const long n = static_cast<long>(list.size());
  const long i = static_cast<long>(it - list.begin());
  // The remainder of a negative number is negative in C++, hence the second step: with three
  // efforts, i = 0 and step = -1 give -1 % 3 = -1, then (-1 + 3) % 3 = 2, the last entry.
  return list[static_cast<size_t>(((i + step) % n + n) % n)];
}

std::string EffortLabelForModel(std::string_view model, std::string_view effort) {
  const std::vector<provider::ThinkingEffort> list = PrefEffortCycle(model);
  const bool on_off =
      list.size() == 2 &&
      std::count(list.begin(), list.end(), std::string(provider::kThinkingOff)) == 1 &&
      std::count(list.begin(), list.end(), std::string(provider::kThinkingHigh)) == 1;
  if (on_off && !effort.empty() && effort != provider::kThinkingOff) {
    return i18n::T("model.effort_on");
  }
  return ThinkingEffortLabel(effort);
}

std::string ThinkingEffortLabel(std::string_view effort) {
  if (effort.empty() || effort == provider::kThinkingOff) return i18n::T("model.effort_off");
  if (effort == provider::kThinkingMax) return i18n::T("model.effort_max");
  if (effort == provider::kThinkingXHigh) return i18n::T("model.effort_xhigh");
  return std::string(effort);
}

}  // namespace zedod::cli::tui::core
