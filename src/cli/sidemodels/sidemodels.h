// The side-model experiment: which chain of models a side purpose (the
// auto-mode permission classifier, for one) uses. When the user's settings
// name a model for the purpose, or a default side model, the settings decide.
// Otherwise the session takes part in an A/B test: a stable hash of the
// session id and the purpose puts it in one of 100 buckets, and the bucket
// picks one of the built-in side models, or the session's main model, as the
// head of the chain.
//
// Called by the interactive application when it builds the permission
// classifier and again when the session id changes. Pure functions: the same
// inputs give the same chain on every machine; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/side_models.h"

namespace zedod::cli::sidemodels {

// The 32-bit FNV-1a hash of the text's bytes, modulo 100.
uint32_t Bucket(std::string_view text);

// The head model of the experiment for the session and purpose: buckets 90
// to 99 give the main model, the others one of the built-in side models
// (0-29 the first, 30-59 the second, 60-89 the third).
std::string PickModel(std::string_view session_id, std::string_view purpose,
                      std::string_view main_model);

// The chain of models for the purpose. `settings` is null when no settings
// file has a sideModels section.
std::vector<std::string> ResolveChain(const config::SideModelSettings* settings,
                                      std::string_view session_id, std::string_view purpose,
                                      std::string_view main_model);

// Whether the user's own Anthropic endpoint (direct mode: the user's key,
// and base URL when given) serves the model: an Anthropic model id, or one
// without a vendor.
bool ServedDirectly(std::string_view model);

// The chain a side purpose may use. In direct mode only the models the
// user's endpoint serves stay, in order, so no side request leaves for
// another host; an empty result means the purpose is off. Otherwise the
// chain unchanged.
std::vector<std::string> ReachableChain(std::vector<std::string> chain, bool direct);

}  // namespace zedod::cli::sidemodels
