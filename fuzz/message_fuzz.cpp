// Any text that reads as a message must write, read back and write again to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "message/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zedod::message;
  auto parsed = UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto first = MarshalJSON(*parsed);
  if (!first) std::abort();  // every input that read must write
  auto again = UnmarshalJSON(*first);
  if (!again) std::abort();
  auto second = MarshalJSON(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
