#include "platform/termui/qrcode.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>

namespace zedod::platform::termui {
namespace {

constexpr int kQuietZone = 1;

}  // namespace

base::Result<std::vector<std::vector<bool>>> QrModules(std::string_view data) {
  if (data.size() > 7089) {
    return std::unexpected(base::Error("qr code: data too long"));
  }
  QRcode* code =
      QRcode_encodeData(static_cast<int>(data.size()),
                        reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_L);
  if (code == nullptr) {
    const int err = errno;
    return std::unexpected(base::Error(std::string("qr code: ") +
                                       (err == ERANGE ? "data too long" : std::strerror(err))));
  }
  const int w = code->width;
  const int size = w + 2 * kQuietZone;
  std::vector<std::vector<bool>> rows(static_cast<size_t>(size),
                                      std::vector<bool>(static_cast<size_t>(size), false));
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      rows[static_cast<size_t>(y + kQuietZone)][static_cast<size_t>(x + kQuietZone)] =
          (code->data[y * w + x] & 1) != 0;
    }
  }
  QRcode_free(code);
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
