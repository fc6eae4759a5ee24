/*
 * Checks the command tags and environment lists against literal expected strings. The tag tests
 * encode a command, cut the base64 part out by the marker lengths and decode it again, while a
 * table feeds the decoder valid and malformed text directly. The environment tests compare whole
 * lists in order, so an added, dropped or moved variable fails them.
 */
#include "sandbox/command_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

namespace zedod::sandbox {
namespace {

using ::testing::ElementsAreArray;

TEST(SandboxTag, EncodesFirstHundredBytes) {
  const std::string sfx = "_1_2_SBX";
  EXPECT_EQ(CommandTag("ls", sfx), "CMD64_bHM=_END_1_2_SBX");
  EXPECT_EQ(CommandTag("", sfx), "SBX_TAG_1_2_SBX");
  // Bytes 1 to 99 are "a" and byte 100 is the first half of "é", so the limit falls inside the
  // character.
  const std::string long_cmd = std::string(99, 'a') + "é" + std::string(49, 'b');  // 150 bytes
  const std::string tag = CommandTag(long_cmd, sfx);
  // Drops the 6 bytes of "CMD64_" in front and the 4 of "_END" plus the suffix behind. For 100
  // bytes the body is 136 characters ending in "==", so it is the padded decoder that reads it.
  const std::string body = tag.substr(6, tag.size() - 6 - 4 - sfx.size());
  auto decoded = DecodeSandboxedCommand(body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, long_cmd.substr(0, 100));  // cut inside the two-byte "é"
  // Quotes, NUL and line breaks come back byte for byte.
  const std::string odd("a\"b\\c\0d\r\ne\xff", 12);
  // The explicit length of 12 keeps the NUL in the middle and also takes in the literal's own
  // terminator as the last byte.
  const std::string odd_tag = CommandTag(odd, "");
  // With an empty suffix only "CMD64_" and "_END" surround the body, 10 bytes together.
  auto back = DecodeSandboxedCommand(odd_tag.substr(6, odd_tag.size() - 10));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, odd);
}

TEST(SandboxTag, ProcessSuffix) {
  const std::string& sfx = ProcessTagSuffix();
  long long pid = 0, ns = 0;
  ASSERT_TRUE(RE2::FullMatch(sfx, R"(_(\d+)_(\d+)_SBX)", &pid, &ns)) << sfx;
  EXPECT_EQ(pid, ::getpid());
  // The lower bound also checks the unit: a present-day count in seconds, milliseconds or
  // microseconds would be far below it.
  EXPECT_GT(ns, 1'600'000'000'000'000'000LL);
  // Comparing addresses shows that the second call returned the same object, not merely an equal
  // string.
  EXPECT_EQ(&ProcessTagSuffix(), &sfx);  // fixed once
  EXPECT_TRUE(CommandTag("ls").ends_with(sfx));
}

// Worked example for "bHM": the values 27, 7 and 12 give 18 bits, of which the first 16 are "l"
// and "s" and the last 2 are dropped. The long row checks the size rule: 100000 characters of 6
// bits make 75000 bytes.
TEST(SandboxTag, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bHM=", "ls"},  // standard, the second attempt
      {"bHM", "ls"},   // URL-safe without padding, the first
      {"", ""},
      {"-_8", "\xfb\xff"},   // URL-safe alphabet
      {"+/8=", "\xfb\xff"},  // standard alphabet
      {"bH\r\nM", "ls"},
      {"!!!!", std::nullopt},
      {"b", std::nullopt},
      {"bHM==", std::nullopt},
      {std::string("bH\0M", 4), std::nullopt},
      {std::string(100000, 'A'), std::string(75000, '\0')},
  };
  for (const Case& c : cases) {
    auto got = DecodeSandboxedCommand(c.in);
    if (c.want) {
      // The message, with its call to error(), is evaluated only when the assertion fails. The
      // input is cut to 20 characters because one row is 100000 long.
      ASSERT_TRUE(got.has_value()) << c.in.substr(0, 20) << ": " << got.error().What();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << c.in.substr(0, 20);
    }
  }
}

// Builds each expected list by extending `base`, which mirrors how the proxy list starts with the
// sandbox variables. Without ports the two lists are equal.
TEST(SandboxEnv, VariablesByteForByte) {
  const HostPaths host{.platform = Platform::kDarwin, .uid = 501};
  const std::vector<std::string> base = {
      "SANDBOX_RUNTIME=1", "TMPDIR=/private/tmp/zedod-sandbox-501",
      "GOTMPDIR=/private/tmp/zedod-sandbox-501", "TMPPREFIX=/private/tmp/zedod-sandbox-501/zsh"};
  const std::string no_proxy =
      "localhost,127.0.0.1,::1,0.0.0.0,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,"
      "192.168.0.0/16";
  EXPECT_THAT(GenerateSandboxEnvVars(host), ElementsAreArray(base));
  EXPECT_THAT(GenerateProxyEnvVars(std::nullopt, host), ElementsAreArray(base));

  std::vector<std::string> both = base;
  for (const char* v :
       {"HTTP_PROXY=http://127.0.0.1:40001", "HTTPS_PROXY=http://127.0.0.1:40001",
        "http_proxy=http://127.0.0.1:40001", "https_proxy=http://127.0.0.1:40001",
        "RSYNC_PROXY=127.0.0.1:40001", "ALL_PROXY=socks5h://127.0.0.1:40002",
        "all_proxy=socks5h://127.0.0.1:40002", "FTP_PROXY=socks5h://127.0.0.1:40002",
        "GIT_SSH_COMMAND=ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:40002 %h %p'"}) {
    both.push_back(v);
  }
  both.push_back("NO_PROXY=" + no_proxy);
  both.push_back("no_proxy=" + no_proxy);
  EXPECT_THAT(GenerateProxyEnvVars(ProxyPorts{.http = 40001, .socks = 40002}, host),
              ElementsAreArray(both));

  std::vector<std::string> http_only = base;
  for (const char* v : {"HTTP_PROXY=http://127.0.0.1:40001", "HTTPS_PROXY=http://127.0.0.1:40001",
                        "http_proxy=http://127.0.0.1:40001", "https_proxy=http://127.0.0.1:40001",
                        "RSYNC_PROXY=127.0.0.1:40001"}) {
    http_only.push_back(v);
  }
  http_only.push_back("NO_PROXY=" + no_proxy);
  http_only.push_back("no_proxy=" + no_proxy);
  // A SOCKS port of 0 removes ALL_PROXY, all_proxy, FTP_PROXY and GIT_SSH_COMMAND, and leaves the
  // HTTP group untouched.
  EXPECT_THAT(GenerateProxyEnvVars(ProxyPorts{.http = 40001, .socks = 0}, host),
              ElementsAreArray(http_only));

  std::vector<std::string> none = base;
  none.push_back("NO_PROXY=" + no_proxy);
  none.push_back("no_proxy=" + no_proxy);
  // Zero and negative ports both count as unused, yet the no-proxy pair is still there because a
  // ProxyPorts value was passed.
  EXPECT_THAT(GenerateProxyEnvVars(ProxyPorts{.http = 0, .socks = -5}, host),
              ElementsAreArray(none));
}

// On Linux the folder is made from the host's `tmpdir` and `uid`: "/run/t" and 42 give
// "/run/t/zedod-sandbox-42".
TEST(SandboxEnv, LinuxTempFolderFromTmpdir) {
  const HostPaths host{.platform = Platform::kLinux, .tmpdir = "/run/t", .uid = 42};
  EXPECT_THAT(GenerateSandboxEnvVars(host),
              ElementsAreArray({"SANDBOX_RUNTIME=1", "TMPDIR=/run/t/zedod-sandbox-42",
                                "GOTMPDIR=/run/t/zedod-sandbox-42",
                                "TMPPREFIX=/run/t/zedod-sandbox-42/zsh"}));
}

}  // namespace
}  // namespace zedod::sandbox
