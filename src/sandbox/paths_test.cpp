/*
 * Tests path normalisation, the link boundary decision and glob translation. Tables with made-up
 * hosts pin the pure text rules, scratch folders pin what depends on real links, and the later
 * glob tests compile patterns through GlobRegex and GlobSet to check what they match and not just
 * how they are spelled. The host is passed in as a value, so the macOS rules are exercised on
 * other systems too.
 */
#include "sandbox/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/glob.h"
#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;

// Fields not named here keep their defaults, so nothing from the real process environment gets in.
HostPaths LinuxHost() { return HostPaths{.platform = Platform::kLinux, .home = "/home/u"}; }
HostPaths MacHost() { return HostPaths{.platform = Platform::kDarwin, .home = "/Users/u"}; }

TEST(SandboxPaths, NormalizeWithoutLinks) {
  struct Case {
    std::string path, base;
    HostPaths host;
    std::string want;
  };
  const HostPaths no_home{.platform = Platform::kLinux};
  // Links are left unresolved, so none of these paths has to exist. "../../up" joined to "/w/a"
  // climbs two folders to "/" and gives "/up". "/tmpfoo" stays because the macOS mapping looks at
  // whole components.
  const Case cases[] = {
      {"", "/w", LinuxHost(), ""},
      {"~", "/w", LinuxHost(), "/home/u"},
      {"~/", "/w", LinuxHost(), "/home/u"},
      {"~/a//b/./c", "/w", LinuxHost(), "/home/u/a/b/c"},
      {"~bob/x", "/w", LinuxHost(), "/w/~bob/x"},  // a user name is no home
      {"~", "/w", no_home, "/w/~"},                // unknown home: kept, then relative
      {"../../up", "/w/a", LinuxHost(), "/up"},    // ".." leads above the base
      {"rel/./x/..", "/w", LinuxHost(), "/w/rel"},
      {"/tmp/x", "/w", LinuxHost(), "/tmp/x"},
      {"/tmp/x", "/w", MacHost(), "/private/tmp/x"},
      {"/var", "/w", MacHost(), "/private/var"},
      {"/private/tmp/x", "/w", MacHost(), "/private/tmp/x"},
      {"/tmpfoo", "/w", MacHost(), "/tmpfoo"},
      {"~/x", "/w", MacHost(), "/Users/u/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.path, c.base, false, c.host), c.want) << c.path;
  }
}

TEST(SandboxPaths, NormalizeEmptyBaseUsesCurrentFolder) {
  // NormalizePath asks the system for the base, so the expected value has to be read at run time.
  EXPECT_EQ(NormalizePath("x", "", false, LinuxHost()), fs::current_path().string() + "/x");
}

TEST(SandboxPaths, DarwinMappingIsIdentityOnLinux) {
  for (const char* p : {"/tmp", "/var/x", "/tmpfoo", "/private/tmp"}) {
    EXPECT_EQ(NormalizeDarwinPath(p, Platform::kLinux), p);
  }
  EXPECT_EQ(NormalizeDarwinPath("/tmp", Platform::kDarwin), "/private/tmp");
  EXPECT_EQ(NormalizeDarwinPath("/var/folders/x", Platform::kDarwin), "/private/var/folders/x");
  EXPECT_EQ(NormalizeDarwinPath("/variant", Platform::kDarwin), "/variant");
}

TEST(SandboxPaths, SymlinkBoundaryOnRealFolders) {
  // The last check compares a resolved path with outside.path(), so it holds only while path() has
  // no link in it.
  testing::ScratchDir outside;
  testing::ScratchDir work;
  fs::create_directories(work / "sub/deep");
  fs::create_symlink(outside.path(), work / "out");  // leads elsewhere
  fs::create_symlink(work / "sub", work / "insub");  // leads elsewhere too
  fs::create_directories(work / "real/x");
  fs::create_symlink(work / "real", work / "alias");
  // A Linux host keeps the "/private" mapping out of the comparison, whatever system runs the
  // test.
  const HostPaths host = LinuxHost();

  // A link whose target lies outside the named path keeps its named form.
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary("out", work.path(), host), work / "out");
  // The target, work/sub, is in the same scratch folder but not below work/insub, and only the
  // named path counts.
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary("insub", work.path(), host), work / "insub");
  // Here the link is a middle component: the path resolves to work/real/x, which is outside
  // work/alias/x.
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary("alias/x", work.path(), host), work / "alias/x");
  // A path without links resolves to itself.
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary("sub/deep", work.path(), host),
            work / "sub/deep");
  // Missing paths and globs are never resolved.
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary("missing/x", work.path(), host),
            work / "missing/x");
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary("out/*", work.path(), host), work / "out/*");
  // With the resolution pulled through the resolver, the link stays named.
  EXPECT_EQ(NormalizePath("out", work.path(), true, host), outside.path());
}

TEST(SandboxPaths, ExistingTmpEntryComesOutUnderPrivateOnMac) {
  testing::ScratchDir dir;  // below the real temporary folder
  // The expected value assumes the "/tmp" mapping, which would not apply to a temporary folder
  // elsewhere.
  if (!dir.path().starts_with("/tmp/")) GTEST_SKIP() << "temporary folder is not /tmp";
  HostPaths mac = MacHost();
  // The entry is mapped before links are resolved. Where no such folder exists under "/private",
  // realpath fails and the mapped name is kept; where it does exist, the target is that same name.
  EXPECT_EQ(NormalizePathPreservingSymlinkBoundary(dir.path(), "/", mac), "/private" + dir.path());
}

TEST(SandboxPaths, BoundaryDecision) {
  struct Case {
    const char* named;
    const char* resolved;
    Platform platform;
    bool expands;
  };
  // The "/tmp/x" cases separate the platforms: "/private/tmp/x" is the same place on macOS and a
  // foreign one on Linux. "/private/tmp/xy" shows that the sibling rule holds for the mapped form
  // too.
  const Case cases[] = {
      {"/a/b", "/a/b", Platform::kLinux, false},
      {"/a/b", "/a/b/c", Platform::kLinux, false},
      {"/a/b", "/a/bc", Platform::kLinux, true},  // a sibling sharing a prefix
      {"/a/b", "/a", Platform::kLinux, true},
      {"/a/b/", "/a/b/../b/c", Platform::kLinux, false},  // both cleaned
      {"/tmp/x", "/private/tmp/x", Platform::kDarwin, false},
      {"/tmp/x", "/private/tmp/x/y", Platform::kDarwin, false},
      {"/tmp/x", "/private/tmp/x", Platform::kLinux, true},
      {"/tmp/x", "/private/tmp/xy", Platform::kDarwin, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SymlinkResolutionExpandsBoundary(c.named, c.resolved, c.platform), c.expands)
        << c.named << " -> " << c.resolved;
  }
}

TEST(SandboxPaths, GlobToRegexTable) {
  struct Case {
    std::string glob, regex;
  };
  // Compares spelling, so an equivalent regex written differently fails here. The NUL case needs
  // explicit lengths: 4 bytes in, and 6 out with both anchors.
  const Case cases[] = {
      {"**", "^.*$"},
      {"?", "^[^/]$"},
      {"*", "^[^/]*$"},
      {"a+(b)|c", "^a\\+\\(b\\)\\|c$"},
      {"**/.env", "^(.*/)?\\.env$"},
      {"/p/**/.env", "^/p/(.*/)?\\.env$"},
      {"/p/**", "^/p/.*$"},
      {"x**y", "^x.*y$"},
      {"[ab]{1}^$\\", "^\\[ab\\]\\{1\\}\\^\\$\\\\$"},
      {"a*b?c", "^a[^/]*b[^/]c$"},
      {std::string("n\0x\xff", 4), std::string("^n\0x\xff$", 6)},  // bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(GlobToRegex(c.glob), c.regex) << c.glob;
}

TEST(SandboxPaths, GlobRegexMatchesPaths) {
  struct Case {
    std::string glob, path;
    bool match;
  };
  const Case cases[] = {
      {"/p/**/.env", "/p/.env", true},
      {"/p/**/.env", "/p/a/b/.env", true},
      {"/p/**/.env", "/p/x.env", false},
      {"/p/**/.env", "/q/.env", false},
      {"**/.git/hooks/**", "/r/.git/hooks/pre-commit", true},
      {"**/.git/hooks/**", "/r/.git/hooksy/x", false},
      {"*.txt", "a.txt", true},
      {"*.txt", "d/a.txt", false},
      {"?", "é", false},  // one name character is one byte
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"a.b", "axb", false},
      {"/x/*", "/x/new\nline", true},
      {std::string("/n\0\xff", 4), std::string("/n\0\xff", 4), true},
      {"/deep/" + std::string(5000, 'a') + "/**", "/deep/" + std::string(5000, 'a') + "/z", true},
  };
  for (const Case& c : cases) {
    auto re = GlobRegex::Compile(c.glob);
    // Ends the test before the next line uses a pattern that did not compile, and prints which
    // glob it was.
    ASSERT_TRUE(re.has_value()) << c.glob << ": " << re.error().What();
    EXPECT_EQ(re->Matches(c.path), c.match) << c.glob << " ~ " << c.path;
  }
}

// A set of globs answers for each path what each glob alone answers.
TEST(SandboxPaths, GlobSetMatchesAsEachGlob) {
  // A glob's position in this list is the number the set reports when it matches.
  const std::vector<std::string> globs = {"/p/**/.env",
                                          "/p/**/.env.*",
                                          "**/.git/hooks/**",
                                          "*.txt",
                                          "?",
                                          "[ab]",
                                          "/x/*",
                                          std::string("/n\0\xff", 4),
                                          "/deep/" + std::string(5000, 'a') + "/**"};
  // Mixes hits, near misses, bytes that are not valid UTF-8, a folder name of 100000 bytes and the
  // empty path.
  const std::vector<std::string> paths = {"/p/.env",
                                          "/p/a/b/.env.local",
                                          "/p/x.env",
                                          "/r/.git/hooks/pre-commit",
                                          "a.txt",
                                          "d/a.txt",
                                          "\xc3\xa9",
                                          "[ab]",
                                          "/x/new\nline",
                                          std::string("/n\0\xff", 4),
                                          std::string("/p/\xff\xfe/.env"),
                                          "/deep/" + std::string(5000, 'a') + "/z",
                                          "/p/" + std::string(100000, 'x') + "/.env",
                                          ""};
  std::vector<GlobRegex> compiled;
  std::vector<const GlobRegex*> pointers;
  for (const std::string& g : globs) compiled.push_back(*GlobRegex::Compile(g));
  // Pointers are taken only once the vector is full, as growing it could move the elements and
  // leave earlier pointers dangling.
  for (const GlobRegex& g : compiled) pointers.push_back(&g);
  auto set = GlobSet::Compile(pointers);
  ASSERT_TRUE(set.has_value()) << set.error().What();
  auto again = GlobSet::Compile(pointers);  // from the cache
  ASSERT_TRUE(again.has_value());
  size_t hits = 0;
  for (const std::string& p : paths) {
    std::vector<int> want;
    // The single patterns are the reference. Their indexes come out in rising order, and the set
    // has to report the same order.
    for (size_t i = 0; i < compiled.size(); ++i) {
      if (compiled[i].Matches(p)) want.push_back(static_cast<int>(i));
    }
    hits += want.size();
    for (const GlobSet* s : {&*set, &*again}) {
      // The leftover value shows that Match replaces the contents: for a path without hits the
      // result must be empty and not {99}.
      std::vector<int> got = {99};
      // True is expected for paths without a hit as well, so the return value does not say whether
      // something matched.
      ASSERT_TRUE(s->Match(p, got)) << p.substr(0, 80);
      EXPECT_EQ(got, want) << p.substr(0, 80);
    }
  }
  // Guards against a pass in which both sides agree only because neither matches anything.
  EXPECT_GE(hits, 8u);
}

TEST(SandboxPaths, GlobPatternDetection) {
  for (const char* g : {"*", "a?", "x[1]", "**/.env"}) EXPECT_TRUE(IsGlobPattern(g)) << g;
  // A closing bracket alone does not make a pattern, nor does a leading "~" or ".".
  for (const char* p : {"", "/a/b", "~/x", ".env", "a]"}) EXPECT_FALSE(IsGlobPattern(p)) << p;
}

}  // namespace
}  // namespace zedod::sandbox
