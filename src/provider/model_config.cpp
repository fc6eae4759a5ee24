/*
 * Holds the built-in model catalogue and answers questions about names, routing and thinking
 * efforts from it. A name a user gives goes through aliases, the catalogue and the retired names
 * to a catalogue entry, and a pseudo model is then replaced by the model it routes to. The effort
 * functions look up the name exactly as given, so callers resolve aliases first. The tables are
 * function-local statics, built on first use and not changed afterwards, so references and
 * pointers into them stay valid while the program runs.
 */
#include "provider/model_config.h"

#include <algorithm>
#include <functional>
#include <map>

namespace zedod::provider {
namespace {

using Efforts = std::vector<ThinkingEffort>;

constexpr int kModelMaxTokens = 32000;

// The transparent comparator lets find take a string_view without building a string.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

const NameMap<ModelConfig>& Table() {
  static const NameMap<ModelConfig> table = [] {
    // Effort lists run from weakest to strongest; ClampThinkingEffort relies on the last entry
    // being the strongest.
    const Efforts apex = {"low", "medium", "high", "xhigh", "max"};
    const std::vector<ModelConfig> models = {
        {"auto",
         "Auto (1M)",
         kModelMaxTokens,
         1000000,
         true,
         {"high"},
         "high",
         "anthropic/ziruva-apex-4.8"},
        {"anthropic/ziruva-apex-4.8", "Ziruva Apex 4.8 (1M)", kModelMaxTokens, 1000000, false, apex,
         "xhigh", ""},
        {"anthropic/ziruva-apex-4.7", "Ziruva Apex 4.7", kModelMaxTokens, 200000, false, apex,
         "xhigh", ""},
        {"anthropic/ziruva-meridian-4.6",
         "Ziruva Meridian 4.6",
         kModelMaxTokens,
         200000,
         false,
         {},
         "",
         ""},
        {"anthropic/ziruva-breeze-4.5",
         "Ziruva Breeze 4.5",
         kModelMaxTokens,
         200000,
         false,
         {"off", "low", "medium", "high"},
         "medium",
         ""},
        {"openai/gpt-5.5",
         "GPT-5.5",
         kModelMaxTokens,
         272000,
         false,
         {"low", "medium", "high", "xhigh"},
         "medium",
         ""},
        {"google/gemini-3.5-flash",
         "Gemini 3.5 Flash (1M)",
         kModelMaxTokens,
         1000000,
         false,
         {"minimal", "low", "medium", "high"},
         "medium",
         ""},
        {"deepseek/deepseek-v4-pro",
         "DeepSeek V4 Pro (1M)",
         kModelMaxTokens,
         1000000,
         false,
         {"off", "high", "max"},
         "high",
         ""},
        {"z-ai/glm-5.2", "GLM 5.2 (1M)", kModelMaxTokens, 1000000, true, {"high"}, "high", ""},
        {"alibaba/qwen-3.7-max",
         "Qwen3.7 Max (1M)",
         kModelMaxTokens,
         1000000,
         false,
         {"off", "high"},
         "high",
         ""},
        {"minimax/minimax-m3",
         "MiniMax M3 (1M)",
         kModelMaxTokens,
         1000000,
         false,
         {"off", "high"},
         "high",
         ""},
        {"moonshotai/kimi-k2.7-code",
         "Kimi K2.7",
         kModelMaxTokens,
         256000,
         true,
         {"high"},
         "high",
         ""},
    };
    NameMap<ModelConfig> out;
    // Keyed by the entry's own name, so key and config cannot disagree. emplace keeps the first of
    // two entries with the same name.
    for (const ModelConfig& m : models) out.emplace(m.name, m);
    return out;
  }();
  return table;
}

// The order in which models are offered; the map above would sort them by name.
// "anthropic/ziruva-breeze-4.5" is in the catalogue but not here, so it can be chosen by name
// without being offered.
const std::vector<std::string>& OfferingOrder() {
  static const std::vector<std::string> order = {
      "auto",
      "anthropic/ziruva-apex-4.8",
      "anthropic/ziruva-apex-4.7",
      "anthropic/ziruva-meridian-4.6",
      "openai/gpt-5.5",
      "google/gemini-3.5-flash",
      "deepseek/deepseek-v4-pro",
      "z-ai/glm-5.2",
      "alibaba/qwen-3.7-max",
      "minimax/minimax-m3",
      "moonshotai/kimi-k2.7-code",
  };
  return order;
}

// Targets must be catalogue names, because ResolveAlias returns them as known without looking them
// up. Plain "apex" means 4.7, not 4.8.
const NameMap<std::string>& Aliases() {
  static const NameMap<std::string> aliases = {
      {"apex", "anthropic/ziruva-apex-4.7"},
      {"apex47", "anthropic/ziruva-apex-4.7"},
      {"apex48", "anthropic/ziruva-apex-4.8"},
      {"meridian", "anthropic/ziruva-meridian-4.6"},
      // The Agent tool offers "breeze" as a sub-agent model override.
      {"breeze", "anthropic/ziruva-breeze-4.5"},
  };
  return aliases;
}

// Lookups follow one step only, so each target must be a current model. When a target is itself
// retired, the entries pointing at it need changing too.
const NameMap<std::string>& RetiredModels() {
  static const NameMap<std::string> retired = {
      {"anthropic/ziruva-apex-4.6", "anthropic/ziruva-apex-4.7"},
      {"apex46", "anthropic/ziruva-apex-4.7"},
      {"openai/gpt-5.4", "openai/gpt-5.5"},
      {"minimax/minimax-m2.7", "minimax/minimax-m3"},
      {"moonshotai/kimi-k2.6", "moonshotai/kimi-k2.7-code"},
      {"z-ai/glm-5.1", "z-ai/glm-5.2"},
  };
  return retired;
}

// Used for a model that is unknown or lists no efforts; being non-empty, it also gives
// ClampThinkingEffort a last entry to take.
const Efforts& FallbackEfforts() {
  static const Efforts efforts = {"low", "medium", "high"};
  return efforts;
}

// The efforts a flag may name, whatever the model. An effort added to a catalogue entry must be
// added here too, or the flag rejects it.
const std::vector<std::string>& AllEfforts() {
  static const std::vector<std::string> efforts = {"off",  "minimal", "low", "medium",
                                                   "high", "xhigh",   "max"};
  return efforts;
}

}  // namespace

bool ThinkingEffortEnabled(std::string_view effort) {
  return !effort.empty() && effort != kThinkingOff;
}

// Null for aliases and retired names, as only full catalogue names are keys. The pointer refers to
// the static table and must not be deleted.
const ModelConfig* GetModelConfig(std::string_view name) {
  auto it = Table().find(name);
  return it == Table().end() ? nullptr : &it->second;
}

std::vector<ModelConfig> GetAvailableModelConfigs() {
  std::vector<ModelConfig> out;
  for (const std::string& name : OfferingOrder()) {
    // A name in the offering order without a catalogue entry is left out rather than failing.
    if (const ModelConfig* m = GetModelConfig(name)) out.push_back(*m);
  }
  return out;
}

// Sorted by alias, since the map is ordered. The retired short name "apex46" lives in the other
// table and is not listed.
std::vector<std::string> AliasNames() {
  std::vector<std::string> out;
  for (const auto& [alias, model] : Aliases()) out.push_back(alias);
  return out;
}

// The flag says whether the name is known, not whether it changed: a current name comes back as it
// is with true. "apex46" gives "anthropic/ziruva-apex-4.7" and true; an unknown name comes back
// unchanged with false.
std::pair<std::string, bool> ResolveAlias(std::string_view name) {
  if (auto it = Aliases().find(name); it != Aliases().end()) return {it->second, true};
  if (GetModelConfig(name) != nullptr) return {std::string(name), true};
  if (auto it = RetiredModels().find(name); it != RetiredModels().end()) return {it->second, true};
  return {std::string(name), false};
}

// Here the flag means the name was replaced, so a current model gives false where ResolveAlias
// gives true. The catalogue is checked first, so a name that is current again is left alone.
std::pair<std::string, bool> UpgradeRetiredModel(std::string_view name) {
  if (GetModelConfig(name) != nullptr) return {std::string(name), false};
  if (auto it = RetiredModels().find(name); it != RetiredModels().end()) return {it->second, true};
  return {std::string(name), false};
}

// Follows one route only, so a pseudo model must route to a real one. Unknown names pass through
// unchanged.
std::string ResolveRouting(std::string_view name) {
  const ModelConfig* m = GetModelConfig(name);
  if (m != nullptr && m->IsPseudo()) return m->routes_to;
  return std::string(name);
}

std::string ResolveChoice(std::string_view name) {
  // Aliases go first because routing knows only catalogue names. The known flag is dropped, so an
  // unknown name reaches the caller as typed.
  return ResolveRouting(ResolveAlias(name).first);
}

std::string SchemeOf(std::string_view name) {
  // Cuts at the first slash: "openai/gpt-5.5" gives "openai". A name without a slash, such as
  // "auto", an empty name or one starting with a slash gives "anthropic".
  std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return "anthropic";
  return std::string(name.substr(0, slash));
}

// Order matters: the first is the default and the rest are its fallbacks, in turn. The list must
// not be empty, since both functions below use its first position.
const std::vector<std::string>& DefaultSideModels() {
  static const std::vector<std::string> models = {
      "deepseek/deepseek-v4-pro", "google/gemini-3.5-flash", "alibaba/qwen-3.7-max"};
  return models;
}

const std::string& DefaultSideModel() {
  static const std::string model = DefaultSideModels().front();
  return model;
}

const std::vector<std::string>& DefaultSideFallbacks() {
  static const std::vector<std::string> fallbacks(DefaultSideModels().begin() + 1,
                                                  DefaultSideModels().end());
  return fallbacks;
}

// An unknown model and one with an empty list, such as "anthropic/ziruva-meridian-4.6", both get
// low, medium and high.
std::vector<ThinkingEffort> SupportedThinkingEfforts(std::string_view model) {
  const ModelConfig* m = GetModelConfig(model);
  if (m != nullptr && !m->supported_thinking_efforts.empty()) {
    return m->supported_thinking_efforts;
  }
  return FallbackEfforts();
}

bool IsThinkingEffortSupported(std::string_view model, std::string_view effort) {
  std::vector<ThinkingEffort> efforts = SupportedThinkingEfforts(model);
  return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

// Off and empty pass through even when the model does not list them. An effort the model lists is
// kept; otherwise the last listed one is used, so "max" on "openai/gpt-5.5" becomes "xhigh".
ThinkingEffort ClampThinkingEffort(std::string_view model, std::string_view effort) {
  if (effort.empty() || effort == kThinkingOff) return std::string(effort);
  std::vector<ThinkingEffort> efforts = SupportedThinkingEfforts(model);
  if (std::find(efforts.begin(), efforts.end(), effort) != efforts.end()) {
    return std::string(effort);
  }
  return efforts.back();
}

// Medium covers both an unknown model and an entry whose default is empty.
ThinkingEffort DefaultThinkingEffortFor(std::string_view model) {
  const ModelConfig* m = GetModelConfig(model);
  if (m != nullptr && !m->default_thinking_effort.empty()) return m->default_thinking_effort;
  return std::string(kThinkingMedium);
}

// The match is exact, so "High" or an empty text gives nullopt. Whether a given model supports the
// effort is not checked here.
std::optional<ThinkingEffort> ParseThinkingEffortFlag(std::string_view text) {
  for (const std::string& effort : AllEfforts()) {
    if (effort == text) return effort;
  }
  return std::nullopt;
}

// The same list the parser accepts, so the two cannot drift apart.
std::vector<std::string> ThinkingEffortFlagValues() { return AllEfforts(); }

}  // namespace zedod::provider
