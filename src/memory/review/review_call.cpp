/*
 * Does the work both reviews share: one traced model call, whole-file replacement, and the reads,
 * times and dates that their checks need. CallModel reports failures to its caller and marks them
 * on the span. ModTime instead turns a failure into the epoch, so callers can simply compare two
 * values.
 */
#include <fmt/format.h>

#include <ctime>

#include "memory/extractor.h"
#include "memory/review/review_internal.h"
#include "otelutil/trace.h"
#include "prompt/prompt.h"
#include "provider/aggregate.h"
#include "provider/model_config.h"

namespace zedod::memory::review::detail {

// An empty chain is traced under the default side model, while the router still receives the empty
// chain. The answer can be an empty string, which the callers check for.
base::Result<std::string> CallModel(const base::Context& ctx, provider::Router& router,
                                    const std::vector<std::string>& chain, ReviewCall call) {
  const std::string first = chain.empty() ? provider::DefaultSideModel() : chain.front();
  // The span name uses the part after the last slash: "anthropic/ziruva-test" becomes
  // "ziruva-test". An id without a slash is used whole.
  const std::size_t slash = first.rfind('/');
  const std::string short_name = slash == std::string::npos ? first : first.substr(slash + 1);
  std::string joined;
  for (const auto& m : chain.empty() ? std::vector<std::string>{first} : chain) {
    if (!joined.empty()) joined += ',';
    joined += m;
  }
  namespace trace = platform::trace;
  auto [span_ctx, span] = otelutil::StartClientSpan(
      ctx, "memory", fmt::format("{}{}", call.span_prefix, short_name),
      {trace::String("gen_ai.operation.name", "chat"), trace::String("gen_ai.request.model", first),
       trace::String("zedod.model_chain", joined), trace::String("zedod.component", "memory"),
       trace::String("zedod.feature", std::string(call.feature)),
       trace::Bool("zedod.internal", true)});
  // Ends the span on every way out, after the error status has been set. It holds a reference, so
  // it must be declared after the span.
  struct EndSpan {
    std::shared_ptr<trace::Span>& s;
    ~EndSpan() { s->End(); }
  } end_span{span};

  // The preset supplies the call settings. Its system text and messages, if it has any, are
  // overwritten below.
  provider::ChatParams params = std::move(call.preset);
  params.system = {provider::SystemBlock{prompt::Text(call.system_text_name)}};
  params.messages = std::vector<message::Message>{
      message::Message{.role = std::string(message::kRoleUser),
                       .content = {message::TextBlock{std::move(call.input)}}}};
  auto reply = provider::ChatAggregatedWithFallback(span_ctx, router, chain, params);
  if (!reply) {
    span->SetStatus(trace::StatusCode::kError, reply.error().What());
    return base::Fail(reply.error());
  }
  return FirstTextFromResponse(reply->content);
}

base::Status ReplaceFile(env::FileSystem& fs, std::string_view path, std::string_view content) {
  // Atomic writing is an optional ability of a file system, so it is looked up at run time.
  if (auto* atomic = dynamic_cast<env::AtomicFileWriter*>(&fs)) {
    return atomic->WriteFileAtomic(path, content);
  }
  return fs.WriteFile(path, content);
}

std::chrono::system_clock::time_point ModTime(env::FileSystem& fs, std::string_view path) {
  auto info = fs.Stat(path);
  return info ? info->mod_time : std::chrono::system_clock::time_point{};
}

base::Result<std::string> ReadOrEmpty(env::FileSystem& fs, std::string_view path) {
  auto text = env::ReadDataFile(fs, path);
  if (!text) return base::Fail(text.error());
  // A successful read can still hold no value, which means no file is there and becomes an empty
  // string.
  return std::move(*text).value_or(std::string());
}

std::string LocalDateDaysBefore(std::chrono::system_clock::time_point t, int days) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Noon keeps a change of daylight-saving time from moving the date.
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The day may drop to zero or below, and mktime brings it back into range: April 7 minus 30 is
  // April -23, which becomes March 8.
  tm.tm_mday -= days;
  // Lets mktime work out daylight-saving time for the shifted date, which may differ from that of
  // t.
  tm.tm_isdst = -1;
  std::time_t shifted = std::mktime(&tm);
  return LocalDate(std::chrono::system_clock::from_time_t(shifted));
}

}  // namespace zedod::memory::review::detail
