/*
 * Pins the macOS profile text, and the arguments and environment of the wrapped command. Whole
 * profiles are compared with golden files; smaller cases look for single lines or compare the
 * positions of two, because a later rule beats an earlier one. The profile tests use a fixed tag,
 * folder and host, so their text is the same on every run, while the wrapping test works in a
 * scratch folder. The sandbox tool itself is not run, so the tests do not need macOS.
 */
#include "sandbox/seatbelt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sandbox/command_env.h"
#include "sandbox/protected_paths.h"
#include "sandbox/test_support.h"
#include "testkit/paths/paths.h"

namespace zedod::sandbox {
namespace {

// A macOS host with a working folder that does not exist here, so the
// profile depends on nothing of this machine.
const HostPaths kMac{.platform = Platform::kDarwin, .home = "/Users/u", .uid = 501};
// Relative config paths resolve against this folder: "." becomes /Users/u/proj. Expected lines
// below spell it out, so a change here must reach them and the golden files.
const std::string kCwd = "/Users/u/proj";
// Holds no quote or backslash, so expected lines can paste it in unescaped; the case on tag
// escaping brings its own tag.
const std::string kTag = "CMD64_ZWNobyBoaQ_END_1_2_SBX";

// getline drops the line break and a final one adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& profile) {
  std::vector<std::string> out;
  std::istringstream in(profile);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The golden file `name` under testdata; ZEDOD_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = zedod::testkit::SourceDir() + "/src/sandbox/testdata/" + name;
  // The temporary stream closes at the end of this statement, so the new text is on disk before it
  // is read back below, and an update run compares the file with itself.
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
  std::ifstream f(path);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(f.good()) << path;
  const std::string want(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(got, want) << name;
}

TEST(SandboxSeatbelt, EmptyConfigGolden) {
  const std::string p = GenerateSeatbeltProfile(kTag, kCwd, std::nullopt, Config{}, kMac);
  ExpectGolden("profile_empty.sbpl", p);
  const auto lines = Lines(p);
  // Stops the test here on a short profile, as the fixed indexes below would run past the end.
  ASSERT_GT(lines.size(), 110u);
  EXPECT_EQ(lines[0], "(version 1)");
  EXPECT_EQ(lines[1], "(deny default (with message \"" + kTag + "\"))");
  EXPECT_EQ(lines[2], "; LogTag: " + kTag);
  EXPECT_EQ(lines[3], "(allow process-exec)");
  // Indexes 104 to 106 pin the step from mach lookups to file rules: the broad read allow must
  // come before the .env deny, or it would cancel it.
  EXPECT_EQ(lines[104], "(allow mach-lookup (global-name \"com.apple.system.notification_center\"))");
  EXPECT_EQ(lines[105], "(allow file-read*)");
  EXPECT_EQ(lines[106], "(deny file-read* (subpath \"/Users/u/proj/.env\") (with message \"" + kTag +
                            "\"))");
  // Without proxy ports the network is left open, by three allows that carry no address.
  EXPECT_TRUE(p.ends_with("(deny file-link (with message \"" + kTag +
                          "\"))\n(allow network-outbound)\n(allow network-inbound)\n"
                          "(allow network-bind)\n"));
  // Ports 0 and 0 count as none.
  EXPECT_EQ(GenerateSeatbeltProfile(kTag, kCwd, ProxyPorts{}, Config{}, kMac), p);
}

TEST(SandboxSeatbelt, FullConfigGolden) {
  Config c;
  // Exceptions nest both ways: ~/secret/ok is allowed inside a denied folder, /tmp/out/keep denied
  // inside an allowed one. Each takes effect only if its rule follows the wider one.
  c.filesystem.deny_read = {"~/secret", "/"};
  c.filesystem.allow_read = {"~/secret/ok"};
  c.filesystem.allow_write = {"/tmp/out", "build/**/*.o"};
  c.filesystem.deny_write = {"/tmp/out/keep", "src/*.lock"};
  c.network.allow_local_binding = true;
  c.network.allow_unix_sockets = {"/var/run/x.sock"};
  c.network.allow_mach_lookup = {"*", "com.example.", "com.example.*"};
  c.enable_weaker_network_isolation = true;
  c.allow_pty = true;
  ExpectGolden("profile_full.sbpl",
               GenerateSeatbeltProfile(kTag, kCwd, ProxyPorts{.http = 3128, .socks = 1080}, c, kMac));
}

// Compares whole lines, so a rule with one clause more or less does not count as found.
bool Has(const std::string& profile, const std::string& line) {
  const auto lines = Lines(profile);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SandboxSeatbelt, RuleCases) {
  // Closes both the message clause and the rule around it, so the expected text before it leaves
  // its rule open.
  const std::string deny_msg = " (with message \"" + kTag + "\"))";
  {  // only a SOCKS port, no local binding
    // The HTTP port stays 0 and must add no rule; ends_with also shows that nothing follows the
    // three SOCKS lines.
    const auto p = GenerateSeatbeltProfile(kTag, kCwd, ProxyPorts{.socks = 1080}, Config{}, kMac);
    EXPECT_TRUE(p.ends_with("(allow network-bind (local ip \"localhost:1080\"))\n"
                            "(allow network-inbound (local ip \"localhost:1080\"))\n"
                            "(allow network-outbound (remote ip \"localhost:1080\"))\n"))
        << p.substr(p.size() - 300);
    // This line would open every destination, not just the proxy's port.
    EXPECT_FALSE(Has(p, "(allow network-outbound)"));
  }
  {  // "/" denied for reading keeps the root literal readable
    Config c;
    c.filesystem.deny_read = {"/"};
    const auto p = GenerateSeatbeltProfile(kTag, kCwd, std::nullopt, c, kMac);
    // The searched text spans two lines, which proves that the allow comes directly after the deny
    // it narrows.
    EXPECT_NE(p.find("(deny file-read* (subpath \"/\")" + deny_msg + "\n(allow file-read* (literal \"/\"))\n"),
              std::string::npos);
    EXPECT_TRUE(Has(p, "(allow file-read-metadata (vnode-type DIRECTORY))"));
  }
  {  // mach patterns
    Config c;
    c.network.allow_mach_lookup = {"com.x.*", "*", "a\"b"};
    const auto p = GenerateSeatbeltProfile(kTag, kCwd, std::nullopt, c, kMac);
    // The star goes but the dot stays, so com.x.* covers names under com.x. and not com.xy.
    EXPECT_TRUE(Has(p, "(allow mach-lookup (global-name-prefix \"com.x.\"))"));
    EXPECT_TRUE(Has(p, "(allow mach-lookup)"));
    EXPECT_TRUE(Has(p, "(allow mach-lookup (global-name \"a\\\"b\"))"));
  }
  {  // quotes and backslashes: escaped in paths, only quotes in regexes
    Config c;
    c.filesystem.deny_read = {"/a\"b\\c", "/g\"\\*"};
    const auto p = GenerateSeatbeltProfile(kTag, kCwd, std::nullopt, c, kMac);
    EXPECT_TRUE(Has(p, "(deny file-read* (subpath \"/a\\\"b\\\\c\")" + deny_msg)) << p;
    // The expected regex comes from GlobToRegex itself, so this case checks the escaping alone,
    // not the glob translation.
    const std::string re = GlobToRegex("/g\"\\*");
    std::string want_re;
    for (char ch : re) want_re += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_TRUE(Has(p, "(deny file-read* (regex #\"" + want_re + "\")" + deny_msg)) << p;
  }
  {  // a tag with a quote and a backslash
    const std::string tag = "t\"a\\g";
    const auto p = GenerateSeatbeltProfile(tag, kCwd, std::nullopt, Config{}, kMac);
    EXPECT_TRUE(Has(p, "(deny default (with message \"t\\\"a\\\\g\"))"));
    // The comment line carries the tag raw; only the quoted messages need escapes.
    EXPECT_TRUE(Has(p, "; LogTag: t\"a\\g"));
    EXPECT_TRUE(Has(p, "(deny file-link (with message \"t\\\"a\\\\g\"))"));
  }
  {  // .env denies follow an AllowRead over the project; mandatory denies follow AllowWrite
    Config c;
    c.filesystem.allow_read = {"."};
    c.filesystem.allow_write = {"."};
    const auto lines = Lines(GenerateSeatbeltProfile(kTag, kCwd, std::nullopt, c, kMac));
    // A line that is not there gets the index lines.size(), past every real one.
    const auto at = [&](const std::string& l) {
      return std::find(lines.begin(), lines.end(), l) - lines.begin();
    };
    EXPECT_LT(at("(allow file-read* (subpath \"/Users/u/proj\"))"),
              at("(deny file-read* (subpath \"/Users/u/proj/.env\")" + deny_msg));
    const auto vscode = at("(deny file-write* (subpath \"/Users/u/proj/.vscode\")" + deny_msg);
    // Proves the deny is present; a missing one would still pass the order check that follows.
    EXPECT_LT(vscode, static_cast<long>(lines.size()));
    EXPECT_LT(at("(allow file-write* (subpath \"/Users/u/proj\"))"), vscode);
  }
}

TEST(SandboxSeatbelt, WrapCommandDarwin) {
  testing::ScratchDir dir;
  // The uid must be the real one: the temporary folder is refused when its owner differs from
  // host.uid.
  const HostPaths host{.platform = Platform::kLinux, .home = dir / "home", .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  ::setenv("TMPDIR", "/elsewhere", 1);
  // TMPDIR is unset right after the call, before an ASSERT can return early and leave it set for
  // later tests.
  auto w = WrapCommandDarwin(base::Context::Background(), "echo hi", dir.path(),
                             ProxyPorts{.http = 3128}, Config{}, host);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(w.has_value()) << w.error().What();
  EXPECT_EQ(w->program, "/usr/bin/sandbox-exec");
  ASSERT_EQ(w->args.size(), 5u);
  EXPECT_EQ(w->args[0], "-p");
  EXPECT_EQ(w->args[1], GenerateSeatbeltProfileForCommand("echo hi", dir.path(),
                                                          ProxyPorts{.http = 3128}, Config{}, host));
  // The command stays one argument, so bash does the word splitting.
  EXPECT_EQ(std::vector<std::string>(w->args.begin() + 2, w->args.end()),
            (std::vector<std::string>{"/bin/bash", "-c", "echo hi"}));
  // The sandbox's value wins over the process's, and appears once.
  EXPECT_EQ(std::count_if(w->env.begin(), w->env.end(),
                          [](const std::string& e) { return e.starts_with("TMPDIR="); }),
            1);
  EXPECT_NE(std::find(w->env.begin(), w->env.end(), "TMPDIR=" + GetSandboxTempDir(host)),
            w->env.end());
  EXPECT_NE(std::find(w->env.begin(), w->env.end(), "HTTP_PROXY=http://127.0.0.1:3128"),
            w->env.end());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The other inputs are usable, so the ended context is what makes this fail.
  EXPECT_FALSE(WrapCommandDarwin(ctx, "x", dir.path(), std::nullopt, Config{}, host).has_value());
}

}  // namespace
}  // namespace zedod::sandbox
