// OpenSSL is a module of its own (libzedod_tls.so), opened by the first use of
// TLS or of a release signature: the real binary, copied into an installed
// layout (bin/zedod and lib/zedod/libzedod_tls.so), checks an update's
// signature through the module found there; a damaged module there refuses
// the update with an error that names it, and installs nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/update/test_release.h"
#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using cli::update::testing::ReleaseKey;
using cli::update::testing::ReleaseServer;

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TlsModuleE2E, InstalledLayoutChecksAnUpdateThroughTheModuleFoundThere) {
  Harness h;
  const fs::path built = fs::path(ZedodBinary()).parent_path() / "libzedod_tls.so";
  ASSERT_TRUE(fs::exists(built)) << built;
  const fs::path prefix = fs::path(h.home()) / "opt";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "lib" / "zedod");
  const fs::path binary = prefix / "bin" / "zedod";
  const fs::path module = prefix / "lib" / "zedod" / "libzedod_tls.so";
  // A second name for the binary under test, never written through: an
  // install renames a new file over it. A copy where linking is not possible.
  std::error_code ec;
  fs::create_hard_link(ZedodBinary(), binary, ec);
  if (ec) fs::copy_file(ZedodBinary(), binary);
  const auto original = fs::file_size(binary);

  ReleaseKey key;
  const std::string fresh = "#!/bin/sh\necho fresh build\n";
  struct Case {
    const char* name;
    bool real_module;  // else a file that is no shared object
    int status;
    const char* want;  // in the error output, or the last line of the output
  };
  for (const Case& c : {Case{"damaged", false, 1,
                             "Update failed: download failed verification: cannot set up signature "
                             "verification: TLS: "},
                        Case{"real", true, 0, "Updated to v99.0.0. Please restart zedod.\n"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(module);
    if (c.real_module) {
      fs::copy_file(built, module);
    } else {
      std::ofstream(module) << "not a shared object\n";
    }
    ReleaseServer server;
    server.Publish("v99.0.0", fresh, key);
    // The loader reports every library it maps, with its path.
    auto r = h.Run({.args = {"update", "ignored"},
                    .env = {{"ZEDOD_UPDATE_BASE_URL", server.BaseUrl()},
                            {"ZEDOD_UPDATE_REGISTRY_URL", server.BaseUrl() + "/npm"},
                            {"ZEDOD_UPDATE_INSTALL_METHOD", ""},
                            {"ZEDOD_UPDATE_PUBLIC_KEY", key.PublicKey()},
                            {"LD_DEBUG", "libs"}},
                    .anthropic = false,
                    .binary = binary.string()});
    EXPECT_EQ(r.status, c.status) << r.err.substr(0, 4000);
    if (!c.real_module) {
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err.substr(0, 4000);
      EXPECT_NE(r.err.find(module.string()), std::string::npos) << "the module is not named";
      EXPECT_EQ(fs::file_size(binary), original) << "the binary was replaced";
      continue;
    }
    EXPECT_TRUE(r.out.ends_with(c.want)) << r.out;
    EXPECT_NE(r.err.find("calling init: " + module.string()), std::string::npos)
        << "the installed module was not the one opened";
    EXPECT_EQ(FileText(binary), fresh);
  }
}

}  // namespace
}  // namespace zedod::e2e
