/*
 * Checks the configuration rules, the dependency error values and the search for bwrap. Rule tests
 * are tables whose wanted text is compared exactly, with an empty text meaning valid, so changing
 * a message or the order of checks breaks them. The search and probe tests need no installed
 * bwrap: they write small shell scripts under that name into scratch folders and pass those
 * folders as PATH. The script in the sys folder is rewritten between steps, so those steps depend
 * on their order.
 */
#include "sandbox/validate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

TEST(SandboxValidate, DomainPatterns) {
  struct Case {
    std::string pattern, want;  // want: empty for valid
  };
  // Many of these break more than one rule, and the wanted text shows which is reported. The
  // pattern with a NUL gives its length, 7, since a plain literal would end after the "a".
  const Case cases[] = {
      {"example.com", ""},
      {"*.example.com", ""},
      {"localhost", ""},
      {"10.0.0.1", ""},
      {"My-Host9.Example.COM", ""},
      {"  example.com  ", ""},
      {"*.com", "wildcard TLDs are not allowed"},
      {"*.10.0.0.1", "wildcards cannot target IP addresses"},
      {"*", "wildcards are only allowed as a leading '*.'"},
      {"a.*.com", "wildcards are only allowed as a leading '*.'"},
      {"*.*.example.com", "contains invalid character '*'"},
      {"example.com.", "contains an empty label"},
      {"-a.com", "domain labels must not start or end with '-'"},
      {"a-.com", "domain labels must not start or end with '-'"},
      {"a_b.com", "contains invalid character '_'"},
      {"https://a.com", "must not include a protocol"},
      {"a.com/x", "must not include a path"},
      {"a\\b.com", "must not include a path"},
      {"a.com:80", "must not include a port"},
      {"::1", "must not include a port"},
      {"   ", "must not be empty"},
      {"", "must not be empty"},
      {std::string("a\0b.com", 7), "contains invalid character '\\x00'"},
      {"a\xff.com", "contains invalid character '\xef\xbf\xbd'"},
      {"caf\xc3\xa9.com", "contains invalid character '\xc3\xa9'"},
      {"a'b.com", "contains invalid character '\\''"},
      {std::string(100000, 'a') + ".com", ""},  // no length limit
  };
  for (const Case& c : cases) {
    // Cuts the pattern in a failure message to 40 bytes, because one case is over 100000 long.
    EXPECT_EQ(DomainPatternProblem(c.pattern), c.want) << c.pattern.substr(0, 40);
  }
}

TEST(SandboxValidate, MachPatterns) {
  // A star may stand alone or at the end. "com.**" does end in a star but fails, as its first one
  // is not the last character.
  const std::pair<std::string, std::string> cases[] = {
      {"*", ""},
      {"com.apple.*", ""},
      {"com.apple.fonts", ""},
      {"com.*.fonts", "wildcards are only allowed as a single trailing '*'"},
      {"com.**", "wildcards are only allowed as a single trailing '*'"},
      {"", "must not be empty"},
      {"  ", "must not be empty"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(MachLookupPatternProblem(pattern), want);
}

TEST(SandboxValidate, ConfigFailuresInOrder) {
  struct Case {
    const char* name;
    // Each change is applied to a fresh default Config, which the first case shows to be valid, so
    // a failure can come only from the change.
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"empty", [](Config&) {}, ""},
      {"present empty allowed list", [](Config& c) { c.network.allowed_domains.emplace(); }, ""},
      {"bad allowed", [](Config& c) { c.network.allowed_domains = {{"a.com", "*.com"}}; },
       "sandbox: invalid config: allowed domain \"*.com\": wildcard TLDs are not allowed"},
      {"bad denied", [](Config& c) { c.network.denied_domains = {{"x\ty.com"}}; },
       "sandbox: invalid config: denied domain \"x\\ty.com\": contains invalid character '\\t'"},
      {"blank deny read", [](Config& c) { c.filesystem.deny_read = {"/a", "  "}; },
       "sandbox: invalid config: filesystem path must not be empty"},
      {"domain reported before path",
       [](Config& c) {
         // Both fields are wrong, and the path is set first to show that the order of checks
         // decides, not the order of assignment.
         c.filesystem.allow_write = {""};
         c.network.denied_domains = {{"a.com:1"}};
       },
       "sandbox: invalid config: denied domain \"a.com:1\": must not include a port"},
      {"blank socket", [](Config& c) { c.network.allow_unix_sockets = {"\t"}; },
       "sandbox: invalid config: unix socket path must not be empty"},
      {"mach", [](Config& c) { c.network.allow_mach_lookup = {"a*b"}; },
       "sandbox: invalid config: mach lookup \"a*b\": wildcards are only allowed as a single "
       "trailing '*'"},
      {"port max", [](Config& c) { c.network.http_proxy_port = 65535; }, ""},
      {"port -1", [](Config& c) { c.network.http_proxy_port = -1; },
       "sandbox: invalid config: httpProxyPort must be 1..65535"},
      {"port 65536", [](Config& c) { c.network.http_proxy_port = 65536; },
       "sandbox: invalid config: httpProxyPort must be 1..65535"},
      {"huge socks port", [](Config& c) { c.network.socks_proxy_port = INT64_MAX; },
       "sandbox: invalid config: socksProxyPort must be 1..65535"},
      {"parent http",
       [](Config& c) { c.network.parent_proxy = ParentProxyConfig{.http = "ftp://p:1"}; },
       "sandbox: invalid config: parentProxy.http is not a valid http/https proxy URL"},
      {"parent https",
       [](Config& c) {
         // The http address without a scheme has to pass, or its message would come first and the
         // one for https would never be seen.
         c.network.parent_proxy = ParentProxyConfig{.http = "p:3128", .https = "socks5://x"};
       },
       "sandbox: invalid config: parentProxy.https is not a valid http/https proxy URL"},
      {"parent blank and bypass unchecked",
       [](Config& c) { c.network.parent_proxy = ParentProxyConfig{.http = " ", .no_proxy = "::"}; },
       ""},
      {"rg blank", [](Config& c) { c.ripgrep.command = "  "; },
       "sandbox: invalid config: ripgrep command must not be blank"},
  };
  for (const Case& c : cases) {
    Config config;
    c.change(config);
    const base::Status got = Validate(config);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails. That matters because
      // error() must not be called on a status that holds no error.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().What();
    } else {
      // Stops the test here if there is no error, as the lines below read it.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().What(), c.want) << c.name;
      // The text alone could match by chance, so the cause is checked as well, and checked not to
      // match the other sandbox error.
      EXPECT_TRUE(base::Is(got.error(), kErrInvalidConfig)) << c.name;
      EXPECT_FALSE(base::Is(got.error(), kErrDependencyMissing)) << c.name;
    }
  }
}

TEST(SandboxValidate, DependencyErrorText) {
  EXPECT_EQ(DependencyErrorText({}), "");
  // Naming a tool without an error or a warning gives nothing to report.
  EXPECT_EQ(DependencyErrorText({.tool = "x"}), "");
  EXPECT_EQ(DependencyErrorText({.errors = {"bwrap not found"}}),
            "sandbox: dependency missing: bwrap not found");
  // The parts come in a fixed order: the tool, then the errors, then the warnings.
  EXPECT_EQ(DependencyErrorText({.tool = "bwrap", .errors = {"a", "b"}, .warnings = {"w"}}),
            "sandbox: dependency missing: bwrap: a: b: w");
  const base::Error err = MakeDependencyError({.errors = {"bwrap not found"}});
  // The cause has to be found through a further layer of wrapping, since callers may add their own
  // context.
  EXPECT_TRUE(base::Is(base::Wrap(err, "start"), kErrDependencyMissing));
  EXPECT_FALSE(base::Is(err, kErrInvalidConfig));
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(base::As<DependencyError>(err), nullptr);
  EXPECT_EQ(base::As<DependencyError>(err)->errors.size(), 1u);
}

// A fake bwrap script that fails the way a blocked namespace does.
void WriteScript(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. The script is thus fully written
  // before it is run, and Linux refuses to execute a file that is still open for writing. The mode
  // is set afterwards because a newly created file has no execute bit.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

TEST(SandboxValidate, FindsBwrapOutsideTheWorkingFolder) {
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "proj/bin");
  std::filesystem::create_directories(dir / "sys");
  WriteScript(dir / "proj/bin/bwrap", "exit 0");
  WriteScript(dir / "sys/bwrap", "exit 0");
  const std::string proj = dir / "proj";
  // The working folder's own copy and relative entries are skipped.
  EXPECT_EQ(FindBwrap(":bin:" + proj + "/bin:" + dir.path() + "/sys", proj), dir / "sys/bwrap");
  // With the project's copy as the only one on PATH, nothing is found; the search does not fall
  // back to it.
  EXPECT_EQ(FindBwrap(proj + "/bin", proj), "");
  // The same file is accepted once the working folder is elsewhere, so it was its place that ruled
  // it out above and not the file.
  EXPECT_EQ(FindBwrap(proj + "/bin", dir / "other"), proj + "/bin/bwrap");
  EXPECT_EQ(FindBwrap(dir / "proj2", ""), "");  // a prefix of a name is no parent
  EXPECT_EQ(FindBwrap("", proj), "");
  // Every absolute folder lies below "/", so treating it like a project folder would rule out all
  // of PATH.
  EXPECT_EQ(FindBwrap(dir / "sys", "/"), dir / "sys/bwrap");

  // The folder does not exist, so the check ends before a probe is started and gives this one
  // error.
  const DependencyCheck missing = CheckDependencies(dir / "none", proj);
  EXPECT_EQ(missing.errors, std::vector<std::string>{"bwrap not found"});

  // Rewriting the file keeps its execute bit. The message goes to the error output, the only
  // stream the probe collects, and the line break echo adds is trimmed before the comparison
  // below.
  WriteScript(dir / "sys/bwrap", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1");
  const DependencyCheck failed = CheckDependencies(dir / "sys", proj);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0], dir / "sys/bwrap" +
                                  std::string(" probe failed: bwrap: No permissions to create new "
                                              "namespace"));
  // The script succeeds only when its first four arguments are exactly these and exits with 3
  // otherwise, so this pins the probe's command line. The command true itself is never run here.
  WriteScript(dir / "sys/bwrap", "[ \"$1 $2 $3 $4\" = '--ro-bind / / true' ] || exit 3");
  EXPECT_TRUE(CheckDependencies(dir / "sys", proj).errors.empty());
}

}  // namespace
}  // namespace zedod::sandbox
