// The plain C interface of libzedod_qrencode.so, libqrencode behind a table
// of functions, opened by qrcode.cpp on the first QR code drawn (a login
// link). Both sides include this header; the module exports
// zedod_qrencode_api() and nothing else. Any thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a member below changes; the loader refuses another version.
#define ZEDOD_QRENCODE_API_VERSION 1

// The width in modules of the largest code (version 40).
#define ZEDOD_QR_MAX_WIDTH 177

typedef struct ZedodQrencodeApi {
  int version;
  // Encodes `size` bytes at `data` as 8-bit data at error-correction level L
  // in the smallest version that holds them. On success returns 0, sets
  // *width and writes width * width modules row by row into `modules`
  // (1 for dark, 0 for light), which holds ZEDOD_QR_MAX_WIDTH squared bytes.
  // On failure returns the system error number (ERANGE: the data does not
  // fit any version).
  int (*encode)(const char* data, size_t size, unsigned char* modules, int* width);
} ZedodQrencodeApi;

const ZedodQrencodeApi* zedod_qrencode_api(void);

#ifdef __cplusplus
}
#endif
