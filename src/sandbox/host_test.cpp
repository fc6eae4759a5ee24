/*
 * Tables of inputs and expected results pin down the host and address functions, with one loop per
 * table and the input printed when a row fails. They cover accepted spellings together with the
 * nearest rejected ones, so a limit moved by one shows up as a failing row.
 */
#include "sandbox/host.h"

#include <gtest/gtest.h>

namespace zedod::sandbox {
namespace {

TEST(SandboxHost, CanonicalForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Example.COM.", "example.com"},
      {"  api.example.com\t", "api.example.com"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"1", "0.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"10.0x10203", "10.1.2.3"},
      {"0xffffffff", "255.255.255.255"},
      {"1.2.3.4.", "1.2.3.4"},
      {"1.2.3.4.5", "1.2.3.4.5"},    // five parts: a name
      {"1.2.3.256", "1.2.3.256"},    // a part over its limit: a name
      {"256.1", "256.1"},            // 2 parts, first over 255
      {"1.16777216", "1.16777216"},  // second part over 24 bits
      {"1.2.65536", "1.2.65536"},    // third part over 16 bits
      {"08.1.1.1", "08.1.1.1"},      // 8 is no octal digit
      {"0x", "0x"},
      {"0x100000000", "0x100000000"},  // over 32 bits
      {"4294967296", "4294967296"},
      {"99999999999999999999999999", "99999999999999999999999999"},
      {"1..2", "1..2"},
      {"-1", "-1"},
      {"+1", "+1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},  // one zero word stays
      {"::", "::"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::0001", "fe80::1"},
      {"[Host.Example]", "host.example"},
      {"[", ""},
      {".", ""},
      {"..", "."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalizeHost(c.in), c.want) << c.in;
}

// The largest accepted value, 4294967295, appears in decimal, hexadecimal and octal, and the next
// one up is refused. The last row is 2^64 + 1, which would wrap round to 1 if the range were
// checked only after the final digit.
TEST(SandboxHost, IPv4Parts) {
  struct Case {
    const char* in;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0u},
      {"00", 0u},
      {"010", 8u},
      {"0x10", 16u},
      {"0Xff", 255u},
      {"4294967295", 4294967295u},
      {"0xffffffff", 4294967295u},
      {"037777777777", 4294967295u},
      {"4294967296", std::nullopt},
      {"040000000000", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"0x1g", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1_0", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551617", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIPv4Part(c.in), c.want) << c.in;
}

// Hosts are held as std::string because one row contains a NUL byte; its length is passed
// explicitly, since a plain literal would end at the NUL.
TEST(SandboxHost, ValidHosts) {
  struct Case {
    std::string host;
    bool valid;
  };
  // Being valid here does not mean being resolvable: "..." and "-x" pass because only the length
  // and the characters are checked. The rows of 255 and 256 bytes sit on either side of the length
  // limit.
  const Case cases[] = {
      {"example.com", true},
      {"a_b-c.D9", true},
      {"...", true},
      {"-x", true},
      {"[::1]", true},
      {"::1", true},
      {"[::1", true},
      {"::1]", true},
      {"127.0.0.1", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {std::string(100000, 'a'), false},
      {"", false},
      {" example.com", false},
      {"example.com\n", false},
      {"ex ample.com", false},
      {std::string("a\0b", 3), false},
      {"a\r\nHost: evil", false},
      {"a\x7f", false},
      {"a/b", false},
      {"a\\b", false},
      {"fe80::1%eth0", false},
      {"[fe80::1%25eth0]", false},
      {"exämple.com", false},
      {"\xff\xfe", false},
      {"a:b", false},  // a colon only inside an address
      {"*.example.com", false},
  };
  // The message is cut to 40 bytes so that a failure of the longest row does not print 100000
  // characters.
  for (const Case& c : cases) EXPECT_EQ(IsValidHost(c.host), c.valid) << c.host.substr(0, 40);
}

// Both sides are canonicalised before they are compared, so "127.1" as a pattern matches the host
// "0x7f.1". The pattern "*." loses its trailing dot and becomes "*", which is then compared as a
// plain name and does not equal "x".
TEST(SandboxHost, DomainMatching) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "badexample.com", false},
      {"*.EXAMPLE.com.", "API.Example.COM.", true},
      {"Example.COM.", "example.com", true},
      {"example.com", "EXAMPLE.COM.", true},
      {"example.com", "api.example.com", false},
      {"127.0.0.1", "127.1", true},
      {"127.1", "0x7f.1", true},
      {"[::1]", "::1", true},
      {"::1", "[::1]", true},
      {"*.1.2.3", "4.1.2.3", false},  // a wildcard never matches an address
      {"*", "anything", false},
      {"*", "*", true},  // compared like a name
      {"*.", "x", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchDomain(c.pattern, c.host), c.match) << c.pattern << " ~ " << c.host;
  }
}

TEST(SandboxHost, Prefixes) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},        {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},  {"0.0.0.0/0", "8.8.8.8", true},
      {"fd00::/8", "fd12::1", true},           {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true}, {"::/0", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto p = ParseIPPrefix(c.prefix);
    auto ip = ParseIPLiteral(c.ip);
    // This has to be an ASSERT, which leaves the test on failure, because the next line
    // dereferences both optionals.
    ASSERT_TRUE(p && ip) << c.prefix << " " << c.ip;
    EXPECT_EQ(p->Contains(*ip), c.inside) << c.prefix << " " << c.ip;
  }
  // The address part goes through the strict parser, so the shortened "10.0.0/8" is refused
  // although the lenient notation would accept three parts.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "x/8", "10.0.0.0/-1", "::/129",
                          "10.0.0/8", "/8"}) {
    EXPECT_FALSE(ParseIPPrefix(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zedod::sandbox
