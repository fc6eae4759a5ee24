// End to end: `zedod update` run on a copy of the binary in a temporary
// folder, against a loopback release location and npm registry, with a
// release key made by the test (the test build reads the ZEDOD_UPDATE_*
// overrides).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/update/test_release.h"
#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using cli::update::testing::ReleaseKey;
using cli::update::testing::ReleaseServer;

std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What shows that a file was neither replaced nor written: its inode, size
// and modification time.
std::tuple<ino_t, off_t, long, long> Identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

TEST(UpdateE2E, InstallsOnlyASignedBuild) {
  Harness h;
  ReleaseKey key;
  const fs::path dir = fs::path(h.home()).parent_path() / "bin";
  fs::create_directories(dir);
  const std::string copy = (dir / "zedod").string();
  // A second name for the binary under test costs nothing and is never
  // written through: an install renames a new file over this name. A copy
  // where linking is not possible.
  std::error_code ec;
  fs::create_hard_link(ZedodBinary(), copy, ec);
  if (ec) fs::copy_file(ZedodBinary(), copy);

  auto update = [&](const ReleaseServer& server, std::string key_text,
                    const std::string& install_method = "") {
    return h.Run({.args = {"update", "ignored"},
                  .env = {{"ZEDOD_UPDATE_BASE_URL", server.BaseUrl()},
                          {"ZEDOD_UPDATE_REGISTRY_URL", server.BaseUrl() + "/npm"},
                          {"ZEDOD_UPDATE_INSTALL_METHOD", install_method},
                          {"ZEDOD_UPDATE_PUBLIC_KEY", std::move(key_text)}},
                  .anthropic = false,
                  .binary = copy});
  };
  const auto before = Identity(copy);
  const std::string fresh = "#!/bin/sh\necho fresh build\n";

  // An npm install is told how; nothing is downloaded.
  ReleaseServer npm;
  npm.Set("/vuvid-oza/npm/-/package/@zadov-oza/zedod-code/dist-tags", R"({"latest":"9.0.0"})");
  auto r = update(npm, key.PublicKey(), "npm");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = r.out.substr(0, r.out.find("New version"));
  EXPECT_TRUE(head.starts_with("Current version: v")) << r.out;
  EXPECT_TRUE(head.ends_with("\nChecking for updates...\n")) << r.out;
  EXPECT_EQ(r.out.substr(head.size()),
            "New version v9.0.0 available.\nRun: npm update -g @zadov-oza/zedod-code\n");

  // Tampered, unsigned, truncated, or a build without a key: refused, the
  // binary as it was and nothing left beside it.
  struct Spoil {
    std::string name;
    std::function<void(ReleaseServer&)> apply;
    std::string err;
    bool keyless = false;
  } spoils[] = {
      {"tampered", [&](ReleaseServer& s) { s.Set(s.Latest(), fresh + "rm -rf ~\n"); },
       "Update failed: download failed verification: its SHA-256 digest does not match the "
       "signed digest\n"},
      {"unsigned", [](ReleaseServer& s) { s.Remove(s.Latest() + ".sha256.sig"); },
       "Update failed: download failed verification: signature: zedod-linux-amd64.sha256.sig "
       "returned HTTP 404\n"},
      {"truncated", [](ReleaseServer& s) { s.Truncate(); },
       "Update failed: failed to write update: "},
      {"keyless", [](ReleaseServer&) {}, "Update failed: this build has no release signing key, ",
       true},
  };
  for (const auto& s : spoils) {
    SCOPED_TRACE(s.name);
    ReleaseServer server;
    server.Publish("v99.0.0", fresh, key);
    s.apply(server);
    r = update(server, s.keyless ? "" : key.PublicKey());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head + "Downloading v99.0.0...\n");
    EXPECT_EQ(r.err.substr(0, s.err.size()), s.err);
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"zedod"});
    EXPECT_EQ(Identity(copy), before);
  }

  // The release server's texts are shown without their control characters:
  // a version text that would clear and recolour the terminal, an npm tag
  // that would retitle it.
  ReleaseServer hostile;
  hostile.Publish("v1\x1b[2J\x1b[31mX\x9b", fresh, key);
  r = update(hostile, "");  // a build without a key stops after the download line
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, head + "Downloading v1^[[2J^[[31mX\xef\xbf\xbd...\n");
  hostile.Set("/vuvid-oza/npm/-/package/@zadov-oza/zedod-code/dist-tags",
              R"({"latest":"9.0.0\u001b]0;owned\u0007\u009b2J"})");
  r = update(hostile, key.PublicKey(), "npm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(head.size()),
            "New version v9.0.0^[]0;owned^G^[[2J available.\nRun: npm update -g "
            "@zadov-oza/zedod-code\n");

  // A signed build is installed in place of the copy.
  ReleaseServer good;
  good.Publish("v99.0.0", fresh, key);
  r = update(good, key.PublicKey());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "Downloading v99.0.0...\nUpdated to v99.0.0. Please restart zedod.\n");
  EXPECT_EQ(r.err, "");
  std::ifstream in(copy, std::ios::binary);
  std::stringstream installed;
  installed << in.rdbuf();
  EXPECT_EQ(installed.str(), fresh);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"zedod"});
}

}  // namespace
}  // namespace zedod::e2e
