/*
 * Holds a large text in the cheapest form that works and gives it back whole on request. The
 * constructor tries a spill file first, then zlib, then plain bytes, and each failure falls
 * through to the next form. Text() looks at the forms in the same order to find which one was
 * used. The original length is recorded whatever the form, because Inflate needs it to size its
 * buffer in one step.
 */
#include "agent/packed_text.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/os/huge_pages.h"

namespace zedod::agent {
namespace {

constexpr std::size_t kPackPiece = std::size_t{1} << 18;

// `text` deflated into pieces of kPackPiece bytes, each filled in place, so
// that no buffer is grown, copied or zeroed on the way; empty when zlib
// fails or the result would not be smaller.
std::vector<std::string> Deflate(std::string_view text) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return {};
  std::vector<std::string> pieces;
  std::size_t fed = 0;
  int rc = Z_OK;
  // Z_BUF_ERROR means that no progress was possible for want of input or room, not that the stream
  // is broken, so the loop goes round and supplies both.
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (z.avail_in == 0 && fed < text.size()) {
      // zlib counts input in a 32-bit field, so a longer text is fed in slices: 5 GiB goes in as
      // 4294967295 bytes and then 1073741825.
      const std::size_t piece = std::min<std::size_t>(text.size() - fed, UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    if (z.total_out >= text.size()) break;  // not worth it
    if (pieces.empty() || pieces.back().size() == kPackPiece) {
      pieces.emplace_back().reserve(kPackPiece);
    }
    std::string& last = pieces.back();
    const std::size_t used = last.size();
    // The bytes already in the piece stay, and deflate writes after them. The new length is the
    // room less what zlib left unused: with 262144 of room and 62144 left over, the piece holds
    // 200000 bytes.
    last.resize_and_overwrite(kPackPiece, [&](char* buf, std::size_t room) {
      z.next_out = reinterpret_cast<Bytef*>(buf + used);
      z.avail_out = static_cast<uInt>(room - used);
      rc = deflate(&z, fed == text.size() ? Z_FINISH : Z_NO_FLUSH);
      return room - z.avail_out;
    });
  }
  deflateEnd(&z);
  // Breaking off early leaves rc short of Z_STREAM_END, so giving up and failing both return no
  // pieces, and the constructor then keeps the plain text.
  if (rc != Z_STREAM_END || z.total_out >= text.size()) return {};
  // The last piece is cut to what it holds when that saves much.
  if (pieces.back().size() < kPackPiece / 2) pieces.back().shrink_to_fit();
  return pieces;
}

// `size` must be the length of the original text, as the output buffer never grows. The pieces
// form one zlib stream cut at arbitrary points, so a single z_stream and a single rc run through
// all of them.
std::string Inflate(const std::vector<std::string>& pieces, std::size_t size) {
  std::string out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  int rc = Z_OK;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t room) {
    platform::os::AdviseHugePages(buf, room);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    for (const std::string& piece : pieces) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      while (rc == Z_OK && z.avail_in > 0) {
        const std::size_t used = z.total_out;
        if (used == room) break;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(room - used, UINT_MAX));
        rc = inflate(&z, Z_NO_FLUSH);
      }
    }
    return static_cast<std::size_t>(z.total_out);
  });
  inflateEnd(&z);
  return out;
}

}  // namespace

// Owns one extent of the spill file. It shares ownership of the file, so the file is still there
// when the destructor drops the extent, and it cannot be copied, since two copies would drop the
// same extent twice.
struct PackedText::Spilled {
  Spilled(std::shared_ptr<platform::os::SpillFile> file, platform::os::SpillFile::Extent extent)
      : file(std::move(file)), extent(extent) {}
  ~Spilled() { file->Drop(extent); }
  Spilled(const Spilled&) = delete;
  Spilled& operator=(const Spilled&) = delete;

  const std::shared_ptr<platform::os::SpillFile> file;
  const platform::os::SpillFile::Extent extent;
};

// A text of 1048575 bytes is kept as it is; from 1048576 on it is spilled or deflated.
PackedText::PackedText(std::string_view text, std::shared_ptr<platform::os::SpillFile> spill)
    : size_(text.size()) {
  if (text.size() < kPackFrom) {
    bytes_.assign(text);
    return;
  }
  if (spill) {
    if (auto put = spill->Put(text)) {
      spilled_ = std::make_unique<Spilled>(std::move(spill), *put);
      return;
    }
  }
  pieces_ = Deflate(text);
  if (pieces_.empty()) bytes_.assign(text);
}

// These are defaulted here and not in the header because destroying the unique_ptr needs the full
// definition of Spilled.
PackedText::PackedText() = default;
PackedText::~PackedText() = default;
PackedText::PackedText(PackedText&&) noexcept = default;
PackedText& PackedText::operator=(PackedText&&) noexcept = default;

std::string PackedText::Text() const {
  if (spilled_) return spilled_->file->Get(spilled_->extent).value_or(std::string());
  return pieces_.empty() ? bytes_ : Inflate(pieces_, size_);
}

// Counts capacities, not lengths, so a half-filled piece that was not cut counts with all it
// reserved. Bytes in a spill file are not counted.
std::size_t PackedText::held() const {
  std::size_t held = bytes_.capacity() + pieces_.capacity() * sizeof(std::string);
  for (const std::string& piece : pieces_) held += piece.capacity();
  return held;
}

}  // namespace zedod::agent
