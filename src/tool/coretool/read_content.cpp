/*
 * Judges a file by its leading bytes: binary or text, a known image type, or a Git LFS pointer.
 * The checks are independent, keep no state and do not copy the data. Their answers can overlap: a
 * PNG also counts as binary, because its first byte is not valid UTF-8.
 */
#include "tool/coretool/read_content.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"

namespace zedod::tool::coretool {
namespace {

constexpr size_t kBinarySampleBytes = 4096;
constexpr size_t kSniffBytes = 512;

// A mask that is not empty must be as long as the pattern, since both are read at the same index.
struct ImageSignature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must equal
  std::string_view type;
};

using namespace std::string_view_literals;

// The image rows of the WHATWG MIME sniffing table.
constexpr std::array<ImageSignature, 8> kImageSignatures{{
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
}};

bool SignatureMatches(std::string_view data, const ImageSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    const unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    // Only the data is masked, so a pattern byte under a zero mask must itself be zero. That lets
    // the four bytes after "RIFF" hold anything.
    if ((static_cast<unsigned char>(data[i]) & mask) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsBinaryContent(std::string_view data) {
  const size_t sample = std::min(data.size(), kBinarySampleBytes);
  if (std::memchr(data.data(), '\0', sample) != nullptr) return true;
  size_t i = 0;
  while (i < sample) {
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    // The view runs past the sample: a three-byte character at offset 4095 is decoded whole, and i
    // ends at 4098.
    const base::DecodedRune r = base::DecodeRune(data.substr(i));
    // The width matters, because a replacement character really present in the text takes three
    // bytes.
    if (r.rune == base::kRuneError && r.width == 1) return true;
    i += static_cast<size_t>(r.width);
  }
  return false;
}

std::string_view SniffImageType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffBytes));
  for (const ImageSignature& sig : kImageSignatures) {
    if (SignatureMatches(data, sig)) return sig.type;
  }
  return {};
}

bool IsGitLFSPointer(std::string_view data) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  constexpr std::string_view kVersion = "version https://git-lfs.github.com/spec/v1";
  // Marks and blanks may come in any order and number, such as mark, space, mark. Each pass
  // removes at least one byte, so the loop ends.
  for (;;) {
    if (data.starts_with(kBOM)) {
      data.remove_prefix(kBOM.size());
    } else if (!data.empty() &&
               (data[0] == ' ' || data[0] == '\t' || data[0] == '\r' || data[0] == '\n')) {
      data.remove_prefix(1);
    } else {
      break;
    }
  }
  return data.starts_with(kVersion);
}

}  // namespace zedod::tool::coretool
