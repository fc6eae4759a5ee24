#include "agent/packed_text.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace zedod::agent {
namespace {

constexpr std::size_t kPackPiece = std::size_t{1} << 18;

// `text` deflated, grown a piece at a time so that no buffer of the text's
// own size is made; empty when zlib fails or the result would not be smaller.
std::string Deflate(std::string_view text) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return {};
  std::string out;
  std::size_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (z.avail_in == 0 && fed < text.size()) {
      const std::size_t piece = std::min<std::size_t>(text.size() - fed, UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    if (out.size() >= text.size()) break;  // not worth it
    const std::size_t used = z.total_out;
    out.resize(used + kPackPiece);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(kPackPiece);
    rc = deflate(&z, fed == text.size() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(z.total_out);
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END || out.size() >= text.size()) return {};
  out.shrink_to_fit();
  return out;
}

std::string Inflate(std::string_view packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::size_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < packed.size()) {
      const std::size_t piece = std::min<std::size_t>(packed.size() - fed, UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    const std::size_t used = z.total_out;
    const std::size_t room = std::min<std::size_t>(out.size() - used, UINT_MAX);
    if (room == 0) break;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

PackedText::PackedText(std::string_view text) : size_(text.size()) {
  if (text.size() >= kPackFrom) {
    bytes_ = Deflate(text);
    packed_ = !bytes_.empty();
  }
  if (!packed_) bytes_.assign(text);
}

std::string PackedText::Text() const { return packed_ ? Inflate(bytes_, size_) : bytes_; }

}  // namespace zedod::agent
