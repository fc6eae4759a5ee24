/*
 * Finds or builds the client of a model's scheme and keeps clients up to date with the headers and
 * the sink. For tries the cache, then either waits for a running build or registers its own and
 * passes it to BuildClient. Factories and client setters run with mu_ released; settings_version_
 * and the scheme's factory generation reveal afterwards whether something changed in between.
 */
#include "provider/router.h"

#include <mutex>
#include <utility>

#include "provider/model_config.h"

namespace zedod::provider {

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

void Router::Register(std::string scheme, LLMFactory factory) {
  std::unique_lock lock(mu_);
  // Dropping the client and raising the generation belong under one lock: a build still running
  // with the old factory then finds the generation moved and does not cache its result.
  clients_.erase(scheme);
  ++factory_generation_[scheme];
  factories_.insert_or_assign(std::move(scheme), std::move(factory));
}

void Router::SetFallback(std::string scheme) {
  std::unique_lock lock(mu_);
  fallback_ = std::move(scheme);
}

void Router::SetHeader(std::string key, std::string value) {
  std::vector<std::shared_ptr<LLM>> clients;
  {
    std::unique_lock lock(mu_);
    auto it = headers_.find(key);
    // Returning before the version moves also spares running builds another round of settings.
    if (it != headers_.end() && it->second == value) return;
    headers_.insert_or_assign(key, value);
    ++settings_version_;
    // Copied so that the setters run without the lock; the shared pointers keep a client alive if
    // Register drops it meanwhile. A client still being built is not in this map and learns of the
    // change through settings_version_.
    for (const auto& [scheme, client] : clients_) clients.push_back(client);
  }
  for (const auto& client : clients) {
    if (auto* settable = dynamic_cast<HeaderSettable*>(client.get())) {
      settable->SetHeader(key, value);
    }
  }
}

void Router::SetMetricSink(std::shared_ptr<MetricSink> sink) {
  std::vector<std::shared_ptr<LLM>> clients;
  {
    std::unique_lock lock(mu_);
    metric_sink_ = sink;
    ++settings_version_;
    for (const auto& [scheme, client] : clients_) clients.push_back(client);
  }
  for (const auto& client : clients) {
    if (auto* settable = dynamic_cast<MetricSinkSettable*>(client.get())) {
      settable->SetMetricSink(sink);
    }
  }
}

// Takes mu_ itself, so it must be called without the lock held, as For does.
std::string Router::ResolveScheme(std::string_view model) const {
  std::string scheme = SchemeOf(model);
  std::shared_lock lock(mu_);
  if (!factories_.contains(scheme) && !fallback_.empty()) return fallback_;
  return scheme;
}

std::shared_ptr<LLM> Router::For(std::string_view model) {
  std::string scheme = ResolveScheme(model);
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(scheme); it != clients_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked up again because another thread may have cached the client between the two locks, or
    // during a wait.
    if (auto it = clients_.find(scheme); it != clients_.end()) return it->second;
    auto pending = builds_.find(scheme);
    if (pending == builds_.end()) break;
    std::shared_ptr<Build> build = pending->second;
    // A factory asking for its own scheme would wait for itself.
    if (build->builder == std::this_thread::get_id()) return nullptr;
    built_.wait(lock, [&] { return build->done; });
    // A null result means that build failed; the loop then goes round, and this caller may start a
    // build of its own.
    if (build->client != nullptr) return build->client;
  }
  auto factory = factories_.find(scheme);
  if (factory == factories_.end()) return nullptr;
  LLMFactory make = factory->second;
  // Read under the same lock as the factory, so that the number belongs to exactly this factory.
  const uint64_t generation = factory_generation_[scheme];
  auto build = std::make_shared<Build>();
  build->builder = std::this_thread::get_id();
  builds_.insert_or_assign(scheme, build);
  lock.unlock();
  return BuildClient(scheme, make, generation, build);
}

std::shared_ptr<LLM> Router::BuildClient(const std::string& scheme, const LLMFactory& factory,
                                         uint64_t factory_generation,
                                         const std::shared_ptr<Build>& build) {
  std::shared_ptr<LLM> client = factory();

  // Hand the client everything set so far, outside the lock; when a header or
  // the sink changes meanwhile, hand it over again before caching.
  std::unique_lock lock(mu_);
  while (client != nullptr) {
    // If SetHeader moves the version from 3 to 4 during the handover, the check below fails and
    // the loop copies the headers again. On a match the lock stays held until the client is
    // cached, so no change can slip in between.
    const uint64_t version = settings_version_;
    auto headers = headers_;
    auto sink = metric_sink_;
    lock.unlock();
    if (auto* settable = dynamic_cast<HeaderSettable*>(client.get())) {
      for (const auto& [key, value] : headers) settable->SetHeader(key, value);
    }
    if (auto* settable = dynamic_cast<MetricSinkSettable*>(client.get()); settable && sink) {
      settable->SetMetricSink(sink);
    }
    lock.lock();
    if (version == settings_version_) break;
  }
  // A factory replaced during the build gives its caller this client, but the
  // next call builds from the new factory.
  if (client != nullptr && factory_generation_[scheme] == factory_generation) {
    clients_.insert_or_assign(scheme, client);
  }
  // Waiters hold their own pointer to the Build and can read the result after it leaves builds_.
  // One condition variable serves all schemes, hence notify_all; each waiter checks its own build.
  build->done = true;
  build->client = client;
  builds_.erase(scheme);
  built_.notify_all();
  return client;
}

}  // namespace zedod::provider
