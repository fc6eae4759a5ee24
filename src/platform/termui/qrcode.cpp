/*
 * Turns data into a QR code with an encoder from a shared module, loaded when a code is asked for,
 * and draws it as text. QrModules has the encoder fill a flat buffer and copies that into a grid
 * with a margin; RenderQrCode folds each two grid rows into one line. Failures come back as
 * errors, not as partial codes.
 */
#include "platform/termui/qrcode.h"

#include <cerrno>
#include <cstring>

#include "platform/os/module.h"
#include "platform/termui/qrcode/qrencode_module.h"

namespace zedod::platform::termui {
namespace {

constexpr int kQuietZone = 1;

const os::ModuleSpec kQrencodeModule = {
    .file = "libzedod_qrencode.so",
    .entry = "zedod_qrencode_api",
    .version = ZEDOD_QRENCODE_API_VERSION,
#ifdef ZEDOD_QRENCODE_MODULE_BUILT_AT
    .built_at = ZEDOD_QRENCODE_MODULE_BUILT_AT,
#endif
    .what = "QR encoder",
};

}  // namespace

base::Result<std::vector<std::vector<bool>>> QrModules(std::string_view data) {
  // A first bound that spares loading the module. Shorter data can still be too long, which the
  // encoder reports as ERANGE.
  if (data.size() > 7089) {
    return std::unexpected(base::Error("qr code: data too long"));
  }
  const auto& module = os::LoadModule<ZedodQrencodeApi>(kQrencodeModule);
  if (!module) return std::unexpected(base::Wrap(module.error(), "qr code"));
  const ZedodQrencodeApi& api = **module;
  // The width is known only after encoding, so there is room for the largest code. The encoder
  // packs its rows w apart, hence y * w + x below.
  std::vector<unsigned char> modules(ZEDOD_QR_MAX_WIDTH * ZEDOD_QR_MAX_WIDTH);
  int w = 0;
  if (const int err = api.encode(data.data(), data.size(), modules.data(), &w); err != 0) {
    return std::unexpected(base::Error(std::string("qr code: ") +
                                       (err == ERANGE ? "data too long" : std::strerror(err))));
  }
  // A code 21 modules wide gives a grid of 23; the outer ring keeps its initial false, which is
  // light.
  const int size = w + 2 * kQuietZone;
  std::vector<std::vector<bool>> rows(static_cast<size_t>(size),
                                      std::vector<bool>(static_cast<size_t>(size), false));
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      rows[static_cast<size_t>(y + kQuietZone)][static_cast<size_t>(x + kQuietZone)] =
          modules[static_cast<size_t>(y * w + x)] != 0;
    }
  }
  return rows;
}

base::Result<std::string> RenderQrCode(std::string_view data) {
  auto modules = QrModules(data);
  if (!modules) return std::unexpected(modules.error());
  const auto& m = *modules;
  std::string out;
  for (size_t y = 0; y < m.size(); y += 2) {
    if (y > 0) out.push_back('\n');
    for (size_t x = 0; x < m[y].size(); ++x) {
      const bool top_dark = m[y][x];
      // With 23 rows the last step has y = 22 and no row below; taking that as dark draws the
      // light margin as "▀".
      const bool bottom_dark = y + 1 < m.size() ? m[y + 1][x] : true;
      if (top_dark && bottom_dark) {
        out += " ";
      } else if (top_dark) {
        out += "▄";
      } else if (bottom_dark) {
        out += "▀";
      } else {
        out += "█";
      }
    }
  }
  return out;
}

}  // namespace zedod::platform::termui
