/*
 * Builds the whole file in memory by appending each header field in file order, with numbers split
 * into bytes by shifts so the result is little-endian on any host.
 */
#include "cli/voice/wav.h"

namespace zedod::cli::voice {
namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

}  // namespace

std::string BuildWAV16LE(std::string_view pcm, uint32_t sample_rate) {
  // Clearing the lowest bit keeps whole two-byte samples: 3 bytes become 2.
  const auto data_len = static_cast<uint32_t>(pcm.size() & ~std::size_t{1});
  std::string out;
  out.reserve(kWavHeaderSize + data_len);
  out += "RIFF";
  // The RIFF size leaves out its own tag and length field: 44 - 8 = 36.
  PutU32(out, data_len + 36);
  out += "WAVE";
  out += "fmt ";
  PutU32(out, 16);
  PutU16(out, 1);  // PCM
  PutU16(out, 1);  // mono
  PutU32(out, sample_rate);
  PutU32(out, sample_rate * 2);
  PutU16(out, 2);   // block align
  PutU16(out, 16);  // bits per sample
  out += "data";
  PutU32(out, data_len);
  out.append(pcm.substr(0, data_len));
  return out;
}

}  // namespace zedod::cli::voice
