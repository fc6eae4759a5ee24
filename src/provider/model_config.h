// The built-in model table and the reasoning-effort vocabulary.
//
// Everything here is fixed at start-up and read-only afterwards, so it is safe
// to call from any thread without locks. Model names are "vendor/model"; the
// pseudo model "auto" stands for a real model (ResolveRouting).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zedod::provider {

// "off", "minimal", "low", "medium", "high", "xhigh" or "max"; empty means not set.
using ThinkingEffort = std::string;

inline constexpr std::string_view kThinkingOff = "off";
inline constexpr std::string_view kThinkingMinimal = "minimal";
inline constexpr std::string_view kThinkingLow = "low";
inline constexpr std::string_view kThinkingMedium = "medium";
inline constexpr std::string_view kThinkingHigh = "high";
inline constexpr std::string_view kThinkingXHigh = "xhigh";
inline constexpr std::string_view kThinkingMax = "max";

// False for "" and "off".
bool ThinkingEffortEnabled(std::string_view effort);

struct ModelConfig {
  std::string name;     // "vendor/model", the table key
  std::string display;  // shown to the user
  int max_tokens = 0;   // output-token limit of calls to the model
  int context_window = 0;
  bool always_on_thinking = false;
  // Lowest first; empty means the fallback list low, medium, high.
  std::vector<ThinkingEffort> supported_thinking_efforts;
  // Empty means "medium".
  ThinkingEffort default_thinking_effort;
  // For a pseudo model, the real model it stands for.
  std::string routes_to;

  bool IsPseudo() const { return !routes_to.empty(); }
};

// Exact-name lookup (aliases and retired names are not resolved); nullptr when
// the model is not in the table.
const ModelConfig* GetModelConfig(std::string_view name);

// The offered models in offering order; the first is the default model.
std::vector<ModelConfig> GetAvailableModelConfigs();

// The alias names, in no particular order.
std::vector<std::string> AliasNames();

// An alias gives its model; a table name itself; a retired name its
// replacement (all known); anything else comes back unchanged, not known.
std::pair<std::string, bool> ResolveAlias(std::string_view name);

// A retired name gives its replacement and true; anything else itself and false.
std::pair<std::string, bool> UpgradeRetiredModel(std::string_view name);

// The real model a pseudo model stands for (one step); other names unchanged.
std::string ResolveRouting(std::string_view name);

// A user's choice of model as the router must see it: the alias or retired
// name resolved, then a pseudo model routed to the model it stands for. An
// unknown name comes back unchanged.
std::string ResolveChoice(std::string_view name);

// The vendor part of "vendor/model"; "anthropic" when there is none.
std::string SchemeOf(std::string_view name);

// The built-in side models; the first is the default side model, the rest its
// fallbacks.
const std::vector<std::string>& DefaultSideModels();
const std::string& DefaultSideModel();
const std::vector<std::string>& DefaultSideFallbacks();

// A fresh copy of the model's effort list, or of low, medium, high.
std::vector<ThinkingEffort> SupportedThinkingEfforts(std::string_view model);
bool IsThinkingEffortSupported(std::string_view model, std::string_view effort);
// "" and "off" unchanged; a supported effort unchanged; anything else the
// highest effort the model accepts.
ThinkingEffort ClampThinkingEffort(std::string_view model, std::string_view effort);
// The model's default effort, else "medium".
ThinkingEffort DefaultThinkingEffortFor(std::string_view model);

// One of the seven efforts, spelled exactly; the empty text is not one.
std::optional<ThinkingEffort> ParseThinkingEffortFlag(std::string_view text);
// The seven efforts from "off" to "max".
std::vector<std::string> ThinkingEffortFlagValues();

}  // namespace zedod::provider
