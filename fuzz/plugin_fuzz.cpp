// Any plugin.json, marketplace.json or hooks.json text: the decoders and the
// validators must not crash and must refuse text that is not JSON; a
// marketplace source read must write back to a source that reads the same,
// and a plugin id must split and join back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "plugin/manifest.h"
#include "plugin/plugin_hooks.h"
#include "plugin/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plugin = zedod::plugin;
  namespace json = zedod::base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool is_json = json::Check(text).has_value();

  auto manifest = plugin::DecodeManifest(text);
  if (manifest) {
    if (!is_json) std::abort();
    (void)manifest->UnsupportedFieldWarnings();
  }
  (void)plugin::ValidateManifestData(text, "/p/.zedod-plugin/plugin.json");

  auto market = plugin::DecodeMarketplaceManifest(text);
  if (market) {
    if (!is_json) std::abort();
    for (const auto& entry : market->plugins) (void)plugin::ParsePluginSource(entry.source);
  }
  (void)plugin::ValidateMarketplaceData(text, "/m/.zedod-plugin/marketplace.json");

  auto hooks = plugin::ParseHooksJSON(text);
  if (hooks && !is_json) std::abort();

  auto source = plugin::ParseMarketplaceSource(text);
  if (source) {
    json::Writer w;
    plugin::WriteJSON(w, *source);
    auto written = std::move(w).Finish();
    if (!written) std::abort();
    auto back = plugin::ParseMarketplaceSource(*written);
    if (!back || !(*back == *source)) std::abort();
  }

  const plugin::Identifier id = plugin::ParseIdentifier(text);
  if (id.marketplace.empty() && text.find('@') == std::string_view::npos &&
      plugin::FormatIdentifier(id.name, id.marketplace) != text) {
    std::abort();
  }
  if (!id.marketplace.empty() && plugin::FormatIdentifier(id.name, id.marketplace) != text) {
    std::abort();
  }
  (void)plugin::SanitizeID(text);
  return 0;
}
