// libzedod_qrencode.so: libqrencode behind the plain C interface of
// qrencode_module.h.
#include "platform/termui/qrcode/qrencode_module.h"

#include <qrencode.h>

#include <cerrno>
#include <climits>

namespace {

int Encode(const char* data, size_t size, unsigned char* modules, int* width) {
  // The library takes the length as an int, so a larger size must be turned away before the cast.
  if (size > INT_MAX) return ERANGE;
  QRcode* code = QRcode_encodeData(static_cast<int>(size),
                                   reinterpret_cast<const unsigned char*>(data), 0, QR_ECLEVEL_L);
  // Zero means success to the caller, so a null code with errno unset becomes EINVAL.
  if (code == nullptr) return errno != 0 ? errno : EINVAL;
  const int w = code->width;
  if (w <= 0 || w > ZEDOD_QR_MAX_WIDTH) {
    QRcode_free(code);
    return ERANGE;
  }
  // Only the lowest bit of a libqrencode module tells dark from light.
  for (int i = 0; i < w * w; ++i) modules[i] = code->data[i] & 1;
  *width = w;
  QRcode_free(code);
  return 0;
}

const ZedodQrencodeApi kApi = {ZEDOD_QRENCODE_API_VERSION, &Encode};

}  // namespace

// C linkage keeps the name unmangled, so it matches the entry name the loader is given.
extern "C" __attribute__((visibility("default"))) const ZedodQrencodeApi* zedod_qrencode_api(void) {
  return &kApi;
}
