/*
 * Serializes batches of samples into the two request bodies, writing each sample into a JSON
 * writer as it is visited. Both builders share the tag path, which filters and joins the tags
 * first and then writes them. They differ only in how the type and the points are written. The
 * result of Finish carries any failure, so the loops check nothing.
 */
#include "cli/metrics/payload.h"

#include "base/json.h"

namespace zedod::cli::metrics {

namespace {

void WriteTags(base::json::Writer& w, const provider::MetricTags& tags) {
  auto formatted = FormatTags(tags);
  // Tested after filtering, so a map holding only empty values also leaves the key out.
  if (formatted.empty()) return;
  w.Key("tags").BeginArray();
  for (const auto& t : formatted) w.String(t);
  w.EndArray();
}

}  // namespace

std::vector<std::string> FormatTags(const provider::MetricTags& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  // std::map orders std::string keys as unsigned bytes.
  for (const auto& [k, v] : tags) {
    // Only the value is tested: an empty key with value "x" still gives ":x".
    if (v.empty()) continue;
    std::string t;
    t.reserve(k.size() + 1 + v.size());
    t += k;
    t += ':';
    t += v;
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::string> BuildPayload(std::span<const Sample> samples) {
  base::json::Writer w;
  w.BeginObject().Key("series").BeginArray();
  for (const Sample& s : samples) {
    w.BeginObject();
    w.Key("metric").String(s.name);
    // The enum's own number goes on the wire, 1 for kCount and 3 for kGauge.
    w.Key("type").Int(static_cast<int>(s.type));
    w.Key("points").BeginArray().BeginObject();
    w.Key("timestamp").Int(s.timestamp);
    w.Key("value").Double(s.value);
    w.EndObject().EndArray();
    WriteTags(w, s.tags);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return std::move(w).Finish();
}

base::Result<std::string> BuildDistributionPayload(std::span<const Sample> samples) {
  base::json::Writer w;
  w.BeginObject().Key("series").BeginArray();
  for (const Sample& s : samples) {
    w.BeginObject();
    w.Key("metric").String(s.name);
    w.Key("type").String("distribution");
    w.Key("points").BeginArray().BeginArray();
    w.Int(s.timestamp).BeginArray().Double(s.value).EndArray();
    w.EndArray().EndArray();
    WriteTags(w, s.tags);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return std::move(w).Finish();
}

}  // namespace zedod::cli::metrics
