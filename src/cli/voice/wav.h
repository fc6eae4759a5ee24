// The WAV file a recording is sent as: a 44-byte RIFF header for signed
// 16-bit little-endian mono PCM, then the samples. Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zedod::cli::voice {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr std::size_t kWavHeaderSize = 44;

// `pcm` (a trailing odd byte dropped) behind its header.
std::string BuildWAV16LE(std::string_view pcm, uint32_t sample_rate);

}  // namespace zedod::cli::voice
