/*
 * Chooses the chain of models for a side purpose. ResolveChain lets configured settings win;
 * otherwise PickModel hashes session and purpose into a bucket that names the head. ReachableChain
 * is a separate last step for the caller.
 */
#include "cli/sidemodels/sidemodels.h"

#include "provider/model_config.h"

namespace zedod::cli::sidemodels {

uint32_t Bucket(std::string_view text) {
  uint32_t hash = 2166136261u;
  // Unsigned, because a signed char of 0x80 or above would sign-extend and flip the hash's upper
  // bits too.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash % 100;
}

std::string PickModel(std::string_view session_id, std::string_view purpose,
                      std::string_view main_model) {
  std::string key(session_id);
  key += ':';
  key += purpose;
  const uint32_t bucket = Bucket(key);
  if (bucket >= 90) return std::string(main_model);
  const std::vector<std::string>& models = provider::DefaultSideModels();
  // Multiplies before dividing, as bucket / 90 alone would be 0. With three models, bucket 58
  // gives 174 / 90 = 1, the second.
  return models[bucket * models.size() / 90];
}

std::vector<std::string> ResolveChain(const config::SideModelSettings* settings,
                                      std::string_view session_id, std::string_view purpose,
                                      std::string_view main_model) {
  // A model named for the purpose, or a default side model outside
  // generalPurpose: the settings decide and the experiment does not run.
  if (config::RoleConfigured(settings, purpose)) {
    return config::ResolveChain(settings, purpose, main_model);
  }
  return config::ResolveChainWithHead(settings, PickModel(session_id, purpose, main_model),
                                      main_model);
}

bool ServedDirectly(std::string_view model) {
  return !model.empty() && provider::SchemeOf(model) == "anthropic";
}

std::vector<std::string> ReachableChain(std::vector<std::string> chain, bool direct) {
  if (direct) std::erase_if(chain, [](const std::string& m) { return !ServedDirectly(m); });
  return chain;
}

}  // namespace zedod::cli::sidemodels
