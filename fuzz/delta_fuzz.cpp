// Any content_block_delta payload: the quick reading agrees with the full
// decoder. Whatever it reads, the full decoder reads with the same index,
// delta type and text, and the event decodes exactly when the full decoder
// decodes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/anthropic/anthropic.h"
#include "platform/anthropic/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace anthropic = zedod::platform::anthropic;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kName = "content_block_delta";
  const auto full = anthropic::DecodeStreamEventInFull(kName, input);
  anthropic::StreamEvent quick;
  if (anthropic::DecodeTextDelta(input, quick)) {
    if (!full || quick.index != full->index || quick.delta_type != full->delta_type ||
        quick.delta_text != full->delta_text) {
      std::abort();
    }
  }
  const auto event = anthropic::DecodeStreamEvent(kName, input);
  if (event.has_value() != full.has_value()) std::abort();
  if (event && (event->index != full->index || event->delta_type != full->delta_type ||
                event->delta_text != full->delta_text)) {
    std::abort();
  }
  return 0;
}
