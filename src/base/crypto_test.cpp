/*
 * Checks the random functions by size, pattern and distinctness, and SHA-256, hex and base64
 * against fixed answers. ContentDigest has a key that differs between processes, so its results
 * are compared only with one another. The base64 tests also pin the byte offset in each error
 * message. No test depends on state left by another.
 */
#include "base/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zedod::base {
namespace {

using testing::MatchesRegex;

TEST(RandomTest, SizesAndShapes) {
  const auto bytes = RandomBytes(32);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
  // Two independent draws of 256 bits agree with negligible probability, so equality would mean
  // that the buffer was not really filled.
  EXPECT_NE(*bytes, *RandomBytes(32));
  EXPECT_EQ(RandomBytes(0).value(), "");
  // Past the most the kernel hands out in one call (32 MiB - 1): filled to
  // the end, not just up to the first short read.
  const auto big = RandomBytes(33u << 20);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 33u << 20);
  // RandomBytes starts from a string of zeros, so a fill that stopped early would leave this tail
  // all zero.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));

  EXPECT_THAT(RandomHex(16).value(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(RandomHex(4).value(), MatchesRegex("[0-9a-f]{8}"));
  EXPECT_THAT(RandomID(8, "0123456789abcdefghijklmnopqrstuvwxyz").value(),
              MatchesRegex("[0-9a-z]{8}"));
  // Any byte modulo 1 is 0, so a one-character alphabet makes the result certain.
  EXPECT_EQ(RandomID(5, "x").value(), "xxxxx");
  EXPECT_FALSE(RandomID(5, "").has_value());
}

TEST(RandomTest, RandomIDUsesTheWholeAlphabet) {
  // 36 * 100 draws leave a given character out with probability about 1e-12.
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string id = RandomID(3600, alphabet).value();
  // Equal sets show two things at once: no character is left out, and none comes from outside the
  // alphabet.
  EXPECT_EQ(std::set<char>(id.begin(), id.end()), std::set<char>(alphabet.begin(), alphabet.end()));
}

TEST(NewUUIDTest, IsCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    EXPECT_THAT(
        id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string in;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hello world\n", "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447"},
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      // Many blocks: the bulk path of the compression function.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in.substr(0, 16);
    // Encoding the raw digest must match Sha256Hex. The message shows only the first 16 bytes, so
    // the million-byte case stays readable.
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex) << c.in.substr(0, 16);
    EXPECT_EQ(Sha256(c.in).size(), 32u);
  }
}

// The same bytes always give the same digest, on any thread; contents that
// differ in one byte anywhere, in their length or only by NUL bytes never
// share one. The large ones span many of the hash's 1 KiB blocks.
TEST(ContentDigestTest, TellsContentsApart) {
  std::string big(3 << 20, 'x');
  // The letter advances by 7919 % 26 = 15 each step: a, p, e, t and so on. As 1024 is not a
  // multiple of 26, neighbouring 1 KiB blocks hold different bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7919 % 26);
  std::vector<std::string> contents = {"", std::string(1, '\0'), std::string(2, '\0'), "a", "b",
                                       "\xff\xfe invalid UTF-8", big, big + std::string(1, '\0'),
                                       big.substr(0, big.size() - 1)};
  // The first byte, both sides of the first block boundary, the middle and the last byte.
  for (size_t at : {size_t{0}, size_t{1023}, size_t{1024}, big.size() / 2, big.size() - 1}) {
    std::string changed = big;
    // Flips a single bit, the smallest change possible: 'a' (0x61) becomes 0x60.
    changed[at] ^= 1;
    contents.push_back(std::move(changed));
  }
  std::set<std::string> digests;
  for (const std::string& content : contents) {
    const std::string digest = ContentDigest(content);
    // The pattern must match the whole string, so the 64 digits of the SHA-256 fallback would fail
    // here.
    EXPECT_THAT(digest, MatchesRegex("[0-9a-f]{32}"));
    std::string from_thread;
    // Joining before the comparison makes the thread's write to `from_thread` visible and free of
    // a race.
    std::thread([&] { from_thread = ContentDigest(content); }).join();
    EXPECT_EQ(from_thread, digest);
    digests.insert(digest);
  }
  // A set drops duplicates, so one shared digest would make it smaller than the list. This needs
  // every entry in `contents` to be distinct.
  EXPECT_EQ(digests.size(), contents.size());
}

TEST(HexEncodeTest, LowercaseHighNibbleFirst) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(HexEncode("Hello Gopher!"), "48656c6c6f20476f7068657221");
}

TEST(Base64Test, EncodesRFC4648Vectors) {
  struct Case {
    std::string raw;
    std::string std;
    std::string raw_url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"sure.", "c3VyZS4=", "c3VyZS4"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-"},
      {"\x14\xfb\x9c\x03\xd9", "FPucA9k=", "FPucA9k"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64RawURLEncode(c.raw), c.raw_url);
    // Only the padded form is read back: Base64Decode refuses '-', '_' and missing padding.
    EXPECT_EQ(Base64Decode(c.std).value(), c.raw) << c.std;
  }
  // Long enough to span more than one internal chunk.
  std::string big(7 * 1024 * 1024 + 1, 'x');
  // Every seventh byte becomes the low eight bits of its index. The size leaves a remainder of 2
  // modulo 3, so the long input also ends in padding.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(big)).value(), big);
}

TEST(Base64Test, DecodeSkipsNewlines) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // Newlines fall inside a quantum, between the two padding characters and after them, each
  // skipped at a different place in the decoder.
  EXPECT_EQ(Base64Decode("Zm\n9vYg=\n=\n").value(), "foob");
  EXPECT_EQ(Base64Decode("\n").value(), "");
  EXPECT_EQ(Base64Decode("AAA=\n").value(), std::string(2, '\0'));
}

TEST(Base64Test, DecodeRejectsCorruptInputAtGoOffsets) {
  struct Case {
    std::string in;
    int offset;
  };
  // Offsets follow the kind of fault. A stray character is named itself ("A=AA", 1), an unfinished
  // quantum by its start ("AAAAAA", 4), a missing second '=' by the end of input ("AA=", 3), and
  // data after the padding by its first byte ("AA==A", 4).
  const Case cases[] = {
      {"!!!!", 0}, {"====", 0},  {"x===", 1},     {"=AAA", 0},      {"A=AA", 1},
      {"AA=A", 2}, {"AA==A", 4}, {"AAA=AAAA", 4}, {"AAAAA", 4},     {"AAAAAA", 4},
      {"A=", 1},   {"A==", 1},   {"AA=", 3},      {"AAAAAA=", 7},   {"YWJjZA=====", 8},
      {"A!\n", 1}, {"A=\n", 1},  {"Zm9v-_8", 4},  {"Zm9v Zg==", 4},
  };
  for (const Case& c : cases) {
    const auto got = Base64Decode(c.in);
    // PrintToString escapes the newlines in some inputs, so a failure message stays on one line.
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.in);
    EXPECT_EQ(got.error().What(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace zedod::base
