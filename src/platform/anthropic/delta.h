// The quick reading of a content_block_delta event, the stream's most common
// event by far (a large tool input arrives in tens of thousands of them).
// Called by DecodeStreamEvent on the stream's reading thread.
#pragma once

#include <string_view>

#include "platform/anthropic/anthropic.h"

namespace zedod::platform::anthropic {

// Fills `e`'s index, delta_type and delta_text from a content_block_delta
// payload carrying a text, thinking, signature or input_json delta, without
// building its JSON value (`e.data` stays null: folding such a delta needs
// nothing else). Returns false, leaving `e` alone, for every other payload,
// for one over 64 KiB, and for any text it does not read exactly as the full
// decoder would (invalid UTF-8, a lone surrogate escape, an index that is not
// a plain integer, a byte-order mark, nesting near the full decoder's
// limit): the caller then decodes it in full, which accepts or refuses it.
bool DecodeTextDelta(std::string_view data, StreamEvent& e);

// The full decoding of any event, which DecodeStreamEvent falls back to:
// whatever DecodeTextDelta reads, this reads the same.
base::Result<StreamEvent> DecodeStreamEventInFull(std::string_view name, std::string_view data);

}  // namespace zedod::platform::anthropic
