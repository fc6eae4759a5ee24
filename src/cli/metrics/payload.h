// The two JSON bodies samples travel in, shaped as the series and
// distribution-points payloads of the Datadog metrics API. Pure functions;
// any thread.
//
//   series:
//   {"series":[{"metric":"m","type":1,"points":[{"timestamp":T,"value":V}],"tags":["k:v"]}]}
//   distribution:
//   {"series":[{"metric":"m","type":"distribution","points":[[T,[V]]],"tags":["k:v"]}]}
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/metrics/ring.h"

namespace zedod::cli::metrics {

// "key:value" for each tag with a non-empty value, keys in byte order, with
// nothing escaped or replaced.
std::vector<std::string> FormatTags(const provider::MetricTags& tags);

// The series payload of counts and gauges, and the distribution payload, for
// `samples` in order; "tags" is left out of an entry that has none. Fails
// when a value is one JSON cannot hold.
base::Result<std::string> BuildPayload(std::span<const Sample> samples);
base::Result<std::string> BuildDistributionPayload(std::span<const Sample> samples);

}  // namespace zedod::cli::metrics
