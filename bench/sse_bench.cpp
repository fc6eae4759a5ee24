// Server-sent event decoding throughput over the recorded wire streams:
// framing alone (goal >= 1000 MB/s) and framing plus decoding each payload
// into provider stream events (goal >= 300 MB/s).
//
//   scripts/build.sh bench -j4 && build/bench/bench/zedod_sse_bench
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/sse.h"
#include "provider/provider.h"
#include "smoke.h"
#include "testkit/paths/paths.h"

namespace {

using zedod::platform::http::SseDecoder;
using zedod::platform::http::SseEvent;
namespace provider = zedod::provider;

// Joins recorded wire streams into one large in-memory corpus and times two passes over it:
// splitting it into events, and splitting it plus turning each payload into provider events. Both
// benchmarks fetch the corpus before their timed loop, so file reading stays out of the figures.
// An iteration starts with a new body and decoder, while the payload decoder and the output vector
// live across iterations to reuse their buffers. The bytes summed over the iterations become the
// reported rates.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every recorded stream as it travels (JSON-lines recordings framed as
// events), each ending with a blank line, repeated to about 16 MB.
const std::string& Corpus() {
  // Built on the first call and shared by both benchmarks afterwards; the reference stays valid
  // until the process ends.
  static const std::string corpus = [] {
    std::string one;
    const std::filesystem::path wire = std::filesystem::path(zedod::testkit::FixturesDir()) / "wire";
    for (const auto& e : std::filesystem::recursive_directory_iterator(wire)) {
      if (!e.is_regular_file() || e.path().filename() == "README.md") continue;
      std::string bytes = ReadFile(e.path());
      // These recordings hold one JSON document per line without event framing, so the framing is
      // added here. The document's own type becomes the event name: a line {"type":"ping"} turns
      // into "event: ping", a data line and a blank line.
      if (e.path().string().ends_with(".chunks.txt")) {
        std::istringstream lines(bytes);
        std::string line;
        while (std::getline(lines, line)) {
          if (line.empty()) continue;
          simdjson::dom::parser parser;
          std::string_view type;
          auto doc = parser.parse(line);
          // A line that does not parse, or has no string type, keeps an empty event name but still
          // contributes its data line.
          if (!doc.error() && doc["type"].get(type) != simdjson::SUCCESS) type = "";
          one += "event: " + std::string(type) + "\ndata: " + line + "\n\n";
        }
      } else {
        one += bytes;
        // The added blank line closes the recording's last event, so it cannot merge with the
        // first event of the next file.
        one += "\n\n";
      }
    }
    // Whole copies are appended, so the corpus ends on an event boundary and may pass the target
    // size by part of a copy.
    std::string all;
    while (all.size() < zedod::bench::SmokeOr(16u << 20, 64u << 10)) all += one;
    return all;
  }();
  return corpus;
}

// Maps one payload of any of the four protocols to the stream event it
// carries, as the clients do.
class PayloadDecoder {
 public:
  // Walks the top-level fields once, in document order, and stops at the first one that carries
  // content. The type must therefore come before a string delta for that delta to be classified by
  // it. False means an empty payload, the "[DONE]" marker or JSON that could not be read; true
  // with nothing added is normal for payloads that carry no content.
  bool Decode(const SseEvent& ev, std::vector<provider::StreamEvent>& out) {
    if (ev.data.empty() || ev.data == "[DONE]") return false;
    buf_.assign(ev.data);
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text, so the payload is
    // copied into a buffer with that much spare capacity, and the capacity is passed along with
    // the length.
    buf_.reserve(buf_.size() + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document doc;
    if (parser_.iterate(simdjson::padded_string_view(buf_.data(), buf_.size(), buf_.capacity()))
            .get(doc)) {
      return false;
    }
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj)) return false;
    std::string_view type;
    for (auto field : obj) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      if (key == "type") {
        if (field.value().get_string().get(type)) return false;
      } else if (key == "delta") {
        return Delta(type, field.value(), out);
      } else if (key == "choices") {
        return Choices(field.value(), out);
      } else if (key == "candidates") {
        return Candidates(field.value(), out);
      }
    }
    return true;
  }

 private:
  // Handles two shapes. A string delta is classified by the event type, so
  // "response.output_text.delta" with "Hi" gives a text event "Hi", and a type matching neither
  // known name counts as tool input. An object delta is classified by its own keys.
  bool Delta(std::string_view type, simdjson::ondemand::value v,
             std::vector<provider::StreamEvent>& out) {
    if (v.type() == simdjson::ondemand::json_type::string) {
      std::string_view text;
      if (v.get_string().get(text)) return false;
      if (type == "response.output_text.delta") {
        out.emplace_back(provider::TextDeltaEvent{std::string(text)});
      } else if (type == "response.reasoning_summary_text.delta") {
        out.emplace_back(provider::ThinkingDeltaEvent{std::string(text)});
      } else {
        out.emplace_back(provider::ToolInputDeltaEvent{std::string(text)});
      }
      return true;
    }
    simdjson::ondemand::object d;
    if (v.get_object().get(d)) return false;
    for (auto field : d) {
      std::string_view key, text;
      if (field.unescaped_key().get(key)) return false;
      // get returns an error code that is zero on success, hence the negation. A value that is not
      // a string, such as a null stop_reason, adds no event and the loop moves on.
      if (key == "text" && !field.value().get_string().get(text)) {
        out.emplace_back(provider::TextDeltaEvent{std::string(text)});
      } else if (key == "thinking" && !field.value().get_string().get(text)) {
        out.emplace_back(provider::ThinkingDeltaEvent{std::string(text)});
      } else if (key == "partial_json" && !field.value().get_string().get(text)) {
        out.emplace_back(provider::ToolInputDeltaEvent{std::string(text)});
      } else if (key == "stop_reason" && !field.value().get_string().get(text)) {
        out.emplace_back(provider::MessageCompleteEvent{std::string(text), {}});
      }
    }
    return true;
  }
  bool Choices(simdjson::ondemand::value v, std::vector<provider::StreamEvent>& out) {
    for (auto choice : v.get_array()) {
      std::string_view text;
      // A missing key does not stop the walk: the error travels through the chained lookups and
      // shows up in get_string, so a choice without text adds nothing.
      auto content = choice["delta"]["content"];
      if (!content.get_string().get(text))
        out.emplace_back(provider::TextDeltaEvent{std::string(text)});
    }
    return true;
  }
  bool Candidates(simdjson::ondemand::value v, std::vector<provider::StreamEvent>& out) {
    for (auto candidate : v.get_array()) {
      simdjson::ondemand::array parts;
      // A candidate without a parts array is skipped and the following ones are still read.
      if (candidate["content"]["parts"].get_array().get(parts)) continue;
      for (auto part : parts) {
        std::string_view text;
        if (!part["text"].get_string().get(text)) {
          out.emplace_back(provider::TextDeltaEvent{std::string(text)});
        }
      }
    }
    return true;
  }

  // Kept between calls so that its internal buffers are reused. String views obtained from it last
  // only until the next payload, which is why the events store copies.
  simdjson::ondemand::parser parser_;
  std::string buf_;
};

void Report(benchmark::State& state, std::size_t bytes, const char* goal) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // kIsRate divides by the elapsed time, so bytes must be the total over all iterations. A
  // megabyte here is 1,000,000 bytes.
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.SetLabel(goal);
}

void BM_SseFraming(benchmark::State& state) {
  const std::string& corpus = Corpus();
  std::size_t bytes = 0, events = 0;
  SseEvent ev;
  for (auto _ : state) {
    auto body = zedod::platform::http::MemoryBody(corpus);
    // Reading uses up the body, so both objects are made anew per iteration. An error from Next
    // ends the loop just as the end of the stream does.
    SseDecoder dec(*body);
    while (dec.Next(ev).value_or(false)) ++events;
    bytes += corpus.size();
  }
  // Makes the count observable, so the compiler cannot discard the work that produced it.
  benchmark::DoNotOptimize(events);
  Report(state, bytes, "goal >= 1000 MB/s");
}
BENCHMARK(BM_SseFraming)->Unit(benchmark::kMillisecond);

void BM_SseFramingAndDecoding(benchmark::State& state) {
  const std::string& corpus = Corpus();
  std::size_t bytes = 0, events = 0;
  SseEvent ev;
  PayloadDecoder decoder;
  std::vector<provider::StreamEvent> out;
  for (auto _ : state) {
    auto body = zedod::platform::http::MemoryBody(corpus);
    SseDecoder dec(*body);
    while (dec.Next(ev).value_or(false)) {
      // Clearing keeps the vector's capacity, and it makes out.size() below the count for this
      // event alone.
      out.clear();
      decoder.Decode(ev, out);
      events += out.size();
    }
    bytes += corpus.size();
  }
  benchmark::DoNotOptimize(events);
  Report(state, bytes, "goal >= 300 MB/s");
}
BENCHMARK(BM_SseFramingAndDecoding)->Unit(benchmark::kMillisecond);

}  // namespace
