// Reading any text must not crash, must fail exactly where Go's scanner finds
// a syntax error (with its text) and otherwise only for a wrong type or block
// kind; any text that reads as a message must write, read back and write
// again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "message/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zedod::message;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = UnmarshalJSON(text);
  const auto checked = zedod::base::json::Check(text);
  const bool syntax = !checked;
  if (syntax && (parsed || parsed.error().What() != checked.error().What())) std::abort();
  if (!parsed) {
    // Valid JSON fails only for what it holds, never for how it is written.
    const std::string why = parsed.error().What();
    if (!syntax && !why.starts_with("json: cannot unmarshal ") &&
        !why.starts_with("unknown content block type: ")) {
      std::abort();
    }
    return 0;
  }
  auto first = MarshalJSON(*parsed);
  if (!first) std::abort();  // every input that read must write
  auto again = UnmarshalJSON(*first);
  if (!again) std::abort();
  auto second = MarshalJSON(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
