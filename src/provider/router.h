// Router: picks the client of a model's vendor ("vendor/model"), building one
// client per vendor scheme on first use and caching it.
//
// The model-client builder registers a factory per scheme and a fallback
// scheme; the front ends set request headers and the metric sink, before or
// after clients exist: a client built later receives everything set so far.
// All operations are safe to call from any thread. A factory runs outside the
// router's lock, so it may itself ask the router for another scheme's client;
// callers that want the scheme being built meanwhile wait for that one build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "provider/metrics.h"
#include "provider/provider.h"

namespace zedod::provider {

// Builds a new client each time it is called.
using LLMFactory = std::function<std::shared_ptr<LLM>()>;

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Stores the scheme's factory and drops its cached client, so the next For
  // builds a new one.
  void Register(std::string scheme, LLMFactory factory);
  // The scheme used for models whose scheme has no factory; "" for none.
  void SetFallback(std::string scheme);
  // Stored for clients built later, and set on every cached client that takes
  // headers (unless the stored value is already this one).
  void SetHeader(std::string key, std::string value);
  // Stored for clients built later, and set on every cached client that takes
  // a sink.
  void SetMetricSink(std::shared_ptr<MetricSink> sink);

  // The client of the model's scheme (or of the fallback scheme), built and
  // cached on first use; nullptr when no factory serves the model, and when a
  // factory asks for the very scheme it is building.
  std::shared_ptr<LLM> For(std::string_view model);

 private:
  // One build in progress; guarded by mu_.
  struct Build {
    std::thread::id builder;
    bool done = false;
    std::shared_ptr<LLM> client;
  };

  std::string ResolveScheme(std::string_view model) const;
  // Runs the factory outside the lock for the build registered in builds_,
  // then caches and publishes the client.
  std::shared_ptr<LLM> BuildClient(const std::string& scheme, const LLMFactory& factory,
                                   uint64_t factory_generation,
                                   const std::shared_ptr<Build>& build);

  // mu_ guards every field below; built_ is signalled when a build ends.
  mutable std::shared_mutex mu_;
  std::condition_variable_any built_;
  std::map<std::string, LLMFactory, std::less<>> factories_;
  std::map<std::string, uint64_t, std::less<>> factory_generation_;
  std::map<std::string, std::shared_ptr<LLM>, std::less<>> clients_;
  std::map<std::string, std::shared_ptr<Build>, std::less<>> builds_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<MetricSink> metric_sink_;
  uint64_t settings_version_ = 0;  // moves on each header or sink change
  std::string fallback_;
};

// An empty router: no factories, no sink, no fallback.
std::shared_ptr<Router> NewRouter();

}  // namespace zedod::provider
