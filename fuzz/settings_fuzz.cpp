// Any settings file text: reading must not crash, must refuse text that is not
// JSON, and must read the same text to the same record every time; any record
// read must fold with others, yield its hook settings, and fold to a fixed
// point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = zedod::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = config::Parse(text);
  if (!zedod::base::json::Check(text) && parsed) std::abort();
  if (!parsed) return 0;
  auto again = config::Parse(text);
  if (!again || !(*again == *parsed)) std::abort();
  const config::Settings merged = config::Merge({&*parsed, &*again});
  (void)merged.HookSettings();
  // Folding is idempotent: a folded record folded alone stays as it is.
  const config::Settings alone = config::Merge({&*parsed});
  if (!(config::Merge({&alone}) == alone)) std::abort();
  return 0;
}
