/*
 * Compresses a whole upload body in memory through one zlib deflate stream.
 */
#include "cli/telemetry/gzip.h"

#include <zlib.h>

#include <climits>

namespace zedod::cli::telemetry {

base::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return base::Fail(base::Errorf("gzip: init failed ({})", rc));
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  std::size_t left = data.size();
  do {
    // avail_in is 32 bits: feed very large inputs in pieces.
    if (z.avail_in == 0 && left > 0) {
      uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
      z.avail_in = piece;
      left -= piece;
    }
    // The resize may move the buffer, so next_out is set again from its new start, past the bytes
    // already written.
    if (z.avail_out == 0) {
      std::size_t used = out.size();
      out.resize(used * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(out.size() - used);
    }
    // Z_FINISH is passed as soon as the last piece is loaded, so an empty input finishes without
    // ever setting avail_in. Z_BUF_ERROR only means that no progress was possible, and the loop
    // goes on.
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(base::Errorf("gzip: deflate failed ({})", rc));
  // Cuts the buffer, sized by an upper bound, to the bytes written.
  out.resize(written);
  return out;
}

}  // namespace zedod::cli::telemetry
