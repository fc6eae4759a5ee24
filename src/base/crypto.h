// Cryptographic randomness (the kernel's generator), identifiers, SHA-256,
// a keyed digest for comparisons within the process, base64 and hex (Nettle, far lighter to load at start than OpenSSL).
// Byte strings are std::string.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::base {

// `n` bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Fills `out` from the same source, in place.
Status FillRandom(std::span<unsigned char> out);

// A random version-4 UUID in its canonical lowercase form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". A failure of the random source is
// fatal: the process stops.
std::string NewUUID();

// `n_bytes` random bytes as 2 * n_bytes lowercase hex digits.
Result<std::string> RandomHex(size_t n_bytes);

// `n` characters of `alphabet`, each picked by one random byte taken modulo
// the alphabet's size ("b" + RandomID(8, "0123456789abcdefghijklmnopqrstuvwxyz")).
// An empty alphabet is an error.
Result<std::string> RandomID(size_t n, std::string_view alphabet);

// The SHA-256 digest of `data`: 32 raw bytes, or 64 lowercase hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// A digest of `data` for telling, within this process, whether two
// contents are the same: UMAC-128 (RFC 4418) under a key drawn at random
// once per process, as 32 lowercase hex digits. It is several times faster
// than SHA-256 on large contents, and no one outside the process, who
// never sees the key or a digest, can make two contents agree. Never
// stored or sent: another process digests the same bytes differently.
// Where the random source fails it is the SHA-256 digest instead. Any
// thread.
std::string ContentDigest(std::string_view data);

// Lowercase hex digits, high half of each byte first.
std::string HexEncode(std::string_view data);

// Standard base64 (RFC 4648 alphabet with "=" padding).
std::string Base64Encode(std::string_view data);

// Base64 with the URL-safe alphabet ("-" and "_") and no padding.
std::string Base64RawURLEncode(std::string_view data);

// Reads standard padded base64 as Go's base64.StdEncoding does: "\r" and "\n"
// are skipped anywhere; any other byte outside the alphabet, missing or
// misplaced padding, or data after the padding fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zedod::base
