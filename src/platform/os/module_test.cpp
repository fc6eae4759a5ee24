/*
 * Checks ModulePaths as pure string work, then OpenModule against real files in a temporary
 * folder. The second test hands its file over through built_at, the last place searched, so each
 * case passes by the two places beside the test program first.
 */
#include "platform/os/module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zedod::platform::os {
namespace {

namespace fs = std::filesystem;

TEST(ModulePathsTest, BesideTheProgramThenTheInstalledLayoutThenTheBuildPath) {
  struct Case {
    const char* exe;
    const char* built_at;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           // The folder of /opt/zd/bin/zedod is /opt/zd/bin, and the one above it gives
           // /opt/zd/lib/zedod. For /zedod the parent of the root is the root again, hence
           // /lib/zedod.
           Case{"/opt/zd/bin/zedod",
                "",
                {"/opt/zd/bin/libzedod_x.so", "/opt/zd/lib/zedod/libzedod_x.so"}},
           Case{"/zedod",
                "/b/libzedod_x.so",
                {"/libzedod_x.so", "/lib/zedod/libzedod_x.so", "/b/libzedod_x.so"}},
           Case{"", "/b/libzedod_x.so", {"/b/libzedod_x.so"}},
           Case{"", "", {}},
       }) {
    const ModuleSpec spec = {.file = "libzedod_x.so", .built_at = c.built_at};
    EXPECT_EQ(ModulePaths(c.exe, spec), c.want) << c.exe << " " << c.built_at;
  }
}

// Whatever sits where a module is looked for, opening it fails with an error
// that names the file, and never runs foreign code as the module's table.
TEST(OpenModuleTest, RefusesWhatIsNoMatchingModule) {
  // mkdtemp replaces the X's in place, so the template must be writable and afterwards holds the
  // folder's real name.
  std::string tmpl = (fs::path(::testing::TempDir()) / "os-module-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path zlib = "/lib/x86_64-linux-gnu/libz.so.1";
  // kZlib copies a library that does load, so the refusal has to come from the entry lookup or the
  // version check rather than from dlopen.
  enum class Kind { kNone, kBytes, kZlib };
  struct Case {
    const char* name;
    Kind kind;
    std::string bytes;
    const char* entry;
  };
  const Case cases[] = {
      {"missing", Kind::kNone, "", "zedod_probe_api"},
      {"text", Kind::kBytes, "not a shared object\n", "zedod_probe_api"},
      {"empty", Kind::kBytes, "", "zedod_probe_api"},
      {"truncated header", Kind::kBytes,
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "zedod_probe_api"},
      {"no entry", Kind::kZlib, "", "zedod_probe_api"},
      {"foreign entry", Kind::kZlib, "", "zlibVersion"},  // returns a string, not our table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".so");
    if (c.kind == Kind::kZlib) {
      // The skip ends the whole test, not one case; the zlib cases stand last, so the others have
      // run by then.
      if (!fs::exists(zlib)) GTEST_SKIP() << "no " << zlib;
      fs::copy_file(zlib, path);
    } else if (c.kind == Kind::kBytes) {
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    // The spec keeps only a view of this string, so it needs a name that outlives the OpenModule
    // call.
    const std::string built_at = path.string();
    const ModuleSpec spec = {.file = "libzedod_probe.so",
                             .entry = c.entry,
                             .version = 1,
                             .built_at = built_at,
                             .what = "probe"};
    auto table = OpenModule(spec);
    ASSERT_FALSE(table.has_value());
    const std::string what = table.error().What();
    EXPECT_NE(what.find(built_at), std::string::npos) << what;
    if (c.kind == Kind::kNone) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(what.rfind("libzedod_probe.so not found (looked at ", 0), 0u) << what;
    }
    if (c.kind == Kind::kZlib) EXPECT_EQ(what, built_at + ": not a matching probe");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zedod::platform::os
