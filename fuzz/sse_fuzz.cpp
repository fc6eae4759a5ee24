// Any response body read as server-sent events: the decoder must not crash,
// must give the same events however the body is cut into reads, and each
// event, read as a Messages stream event, must fold into a message or fail
// cleanly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/anthropic/anthropic.h"
#include "platform/http/http.h"
#include "platform/http/sse.h"

namespace {

using zedod::platform::http::Body;
using zedod::platform::http::SseDecoder;
using zedod::platform::http::SseEvent;

// A body that hands out at most `step` bytes a read, as a slow network does.
class SlowBody final : public Body {
 public:
  SlowBody(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}
  zedod::base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), bytes_.size() - pos_, step_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  void Close() override { pos_ = bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t step_;
  size_t pos_ = 0;
};

std::vector<SseEvent> Decode(std::string_view bytes, size_t step) {
  SlowBody body(bytes, step);
  SseDecoder decoder(body);
  std::vector<SseEvent> events;
  SseEvent ev;
  for (;;) {
    auto more = decoder.Next(ev);
    if (!more) std::abort();  // a body that never fails cannot fail the decoder
    if (!*more) break;
    events.push_back(ev);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<SseEvent> whole = Decode(input, input.size() + 1);
  const size_t step = size == 0 ? 1 : 1 + data[0] % 13;
  const std::vector<SseEvent> cut = Decode(input, step);
  if (cut.size() != whole.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (cut[i].event != whole[i].event || cut[i].data != whole[i].data) std::abort();
    // An event holds no more bytes than the body, and no line feed in its name.
    if (whole[i].event.find('\n') != std::string::npos) std::abort();
    if (whole[i].data.size() > size) std::abort();
  }

  namespace anthropic = zedod::platform::anthropic;
  anthropic::Message message;
  for (const SseEvent& ev : whole) {
    auto decoded = anthropic::DecodeStreamEvent(ev.event, ev.data);
    if (!decoded) continue;
    if (!anthropic::Accumulate(message, *decoded)) break;
  }
  (void)anthropic::EncodeMessage(message);
  return 0;
}
