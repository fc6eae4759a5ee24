#include "provider/router.h"

#include <mutex>
#include <utility>

#include "provider/model_config.h"

namespace zedod::provider {

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

void Router::Register(std::string scheme, LLMFactory factory) {
  std::unique_lock lock(mu_);
  clients_.erase(scheme);
  factories_.insert_or_assign(std::move(scheme), std::move(factory));
}

void Router::SetFallback(std::string scheme) {
  std::unique_lock lock(mu_);
  fallback_ = std::move(scheme);
}

void Router::SetHeader(std::string key, std::string value) {
  std::unique_lock lock(mu_);
  auto it = headers_.find(key);
  if (it != headers_.end() && it->second == value) return;
  for (const auto& [scheme, client] : clients_) {
    if (auto* settable = dynamic_cast<HeaderSettable*>(client.get())) {
      settable->SetHeader(key, value);
    }
  }
  headers_.insert_or_assign(std::move(key), std::move(value));
}

void Router::SetMetricSink(std::shared_ptr<MetricSink> sink) {
  std::unique_lock lock(mu_);
  metric_sink_ = std::move(sink);
  for (const auto& [scheme, client] : clients_) {
    if (auto* settable = dynamic_cast<MetricSinkSettable*>(client.get())) {
      settable->SetMetricSink(metric_sink_);
    }
  }
}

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
  // Build under the write lock so that a header or sink set meanwhile cannot
  // miss the new client.
  std::unique_lock lock(mu_);
  if (auto it = clients_.find(scheme); it != clients_.end()) return it->second;
  auto factory = factories_.find(scheme);
  if (factory == factories_.end()) return nullptr;
  std::shared_ptr<LLM> client = factory->second();
  if (auto* settable = dynamic_cast<HeaderSettable*>(client.get())) {
    for (const auto& [key, value] : headers_) settable->SetHeader(key, value);
  }
  if (auto* settable = dynamic_cast<MetricSinkSettable*>(client.get()); settable && metric_sink_) {
    settable->SetMetricSink(metric_sink_);
  }
  clients_.emplace(std::move(scheme), client);
  return client;
}

}  // namespace zedod::provider
