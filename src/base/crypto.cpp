/*
 * Draws random bytes from the kernel and shapes them into identifiers, hashes byte strings through
 * Nettle, and converts bytes to and from hex and base64. FillRandom is the one source of
 * randomness: RandomBytes wraps it in a string, which the UUID, hex and ID makers then reshape.
 * Its failure travels back to the caller as an error, except that NewUUID aborts and ContentDigest
 * turns to SHA-256. Beyond constant tables, the only state kept between calls is ContentDigest's
 * key, so no function needs another to be called first.
 */
#include "base/crypto.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>
#include <nettle/umac.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zedod::base {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Go's CorruptInputError.
Error CorruptInput(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

constexpr unsigned char kNotBase64 = 0xFF;

// Built at compile time: 'A' maps to 0, 'a' to 26, '0' to 52 and '/' to 63. Values stop at 63, so
// kNotBase64 cannot clash with one. '=' and newlines keep that marker too, which is why
// Base64Decode tests for them separately.
constexpr std::array<unsigned char, 256> MakeDecodeMap() {
  std::array<unsigned char, 256> map{};
  map.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
  return map;
}
constexpr std::array<unsigned char, 256> kDecodeMap = MakeDecodeMap();

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Straight from the kernel's generator: OpenSSL's would first seed and set up
// its own, which costs more than a whole short run needs.
Status FillRandom(std::span<unsigned char> out) {
  // One call may deliver fewer bytes than asked, so each pass continues at `done`. An empty span
  // skips the loop and succeeds.
  for (size_t done = 0; done < out.size();) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(got);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = FillRandom({reinterpret_cast<unsigned char*>(out.data()), n}); !st) {
    return Fail(st.error());
  }
  return out;
}

std::string NewUUID() {
  auto bytes = RandomBytes(16);
  if (!bytes) {
    std::fprintf(stderr, "fatal: new UUID: %s\n", bytes.error().What().c_str());
    std::abort();
  }
  std::string& b = *bytes;
  // Both lines replace only the high bits: here 0xAB becomes 0x4B, and in the next 0xFF becomes
  // 0xBF. The other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    // `i` counts hex digits, not characters written, so the dashes give groups of 8, 4, 4, 4 and
    // 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

Result<std::string> RandomHex(size_t n_bytes) {
  auto bytes = RandomBytes(n_bytes);
  if (!bytes) return bytes;
  return HexEncode(*bytes);
}

Result<std::string> RandomID(size_t n, std::string_view alphabet) {
  if (alphabet.empty()) return Fail(Error("random id: empty alphabet"));
  auto id = RandomBytes(n);
  if (!id) return id;
  // The cast keeps the byte in 0..255 where char is signed: 0xFF gives 255 % 36 = 3, not the
  // remainder of a huge widened value. The check for an empty alphabet above prevents a division
  // by zero.
  for (char& c : *id) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return id;
}

std::string Sha256(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), Bytes(data));
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&ctx, digest.size(), Bytes(digest));
  return digest;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string ContentDigest(std::string_view data) {
  struct Key {
    bool drawn = false;
    umac128_ctx ctx{};  // keyed, with the fixed nonce set
  };
  // Initialised once, even if several threads arrive together, and only read afterwards. A failed
  // draw leaves `drawn` false for good, so one process never mixes the two kinds of digest.
  static const Key key = [] {
    Key k;
    std::array<unsigned char, UMAC_KEY_SIZE> bytes{};
    if (!FillRandom(bytes)) return k;
    umac128_set_key(&k.ctx, bytes.data());
    // The nonce only hides a digest from one who sees it; none leaves here.
    const std::array<unsigned char, UMAC128_DIGEST_SIZE> nonce{};
    umac128_set_nonce(&k.ctx, nonce.size(), nonce.data());
    k.drawn = true;
    return k;
  }();
  if (!key.drawn) return Sha256Hex(data);
  // Hashing changes the context, nonce included, so each call works on its own copy. That keeps
  // equal contents at equal digests and lets threads share the key.
  umac128_ctx ctx = key.ctx;
  umac128_update(&ctx, data.size(), Bytes(data));
  std::string digest(UMAC128_DIGEST_SIZE, '\0');
  umac128_digest(&ctx, digest.size(), Bytes(digest));
  return HexEncode(digest);
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    // Without the cast a byte such as 0xAB could be negative, and the shift would give an index
    // outside the digits.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), Bytes(data));
  return out;
}

std::string Base64RawURLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  // One quantum of up to four characters at a time.
  while (si < src.size()) {
    std::array<unsigned char, 4> quantum{};
    size_t len = 4;
    bool padded = false;
    for (size_t j = 0; j < 4;) {
      if (si == src.size()) {
        if (j == 0) return out;  // only newlines were left
        // `j` counts only alphabet characters, while `si` also passes newlines. For "AAAAA" the
        // input ends with si = 5 and j = 1, so the error names byte 4.
        return Fail(CorruptInput(si - j));
      }
      const char in = src[si++];
      const unsigned char value = kDecodeMap[static_cast<unsigned char>(in)];
      if (value != kNotBase64) {
        quantum[j++] = value;
        continue;
      }
      if (IsNewline(in)) continue;
      // One character carries six bits, too few for a byte, so padding needs at least two before
      // it. `si` has already moved on, hence the minus one.
      if (in != '=' || j < 2) return Fail(CorruptInput(si - 1));
      // Padding: "==" after two characters, "=" after three.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Fail(CorruptInput(si));  // data after the padding
      len = j;
      padded = true;
      break;
    }
    // Absent characters are still zero in `quantum`. "Zg==" gives 25 and 32, so v is 6684672 and v
    // >> 16 is 102, 'f'; with len 2 only that byte is written.
    const uint32_t v = (uint32_t{quantum[0]} << 18) | (uint32_t{quantum[1]} << 12) |
                       (uint32_t{quantum[2]} << 6) | uint32_t{quantum[3]};
    out.push_back(static_cast<char>(v >> 16));
    if (len >= 3) out.push_back(static_cast<char>(v >> 8));
    if (len == 4) out.push_back(static_cast<char>(v));
    if (padded) break;
  }
  return out;
}

}  // namespace zedod::base
