// End to end: `zedod update` run on a copy of the binary in a temporary
// folder, against a loopback release location and npm registry, with a
// release key made by the test (the test build reads the ZEDOD_UPDATE_*
// overrides).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/update/test_release.h"
#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using cli::update::testing::ReleaseKey;
using cli::update::testing::ReleaseServer;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = h_.Run({.args = {"--version"}, .anthropic = false});
    ASSERT_EQ(v.status, 0);
    version_ = v.out.substr(0, v.out.find('\n'));
    dir_ = fs::path(h_.home()).parent_path() / "bin";
    fs::create_directories(dir_);
    copy_ = (dir_ / "zedod").string();
    fs::copy_file(ZedodBinary(), copy_);
    fs::permissions(copy_, fs::perms(0755));
  }

  RunResult Update(const ReleaseServer& server, const std::string& install_method = "") {
    return h_.Run({.args = {"update", "ignored"},
                   .env = {{"ZEDOD_UPDATE_BASE_URL", server.BaseUrl()},
                           {"ZEDOD_UPDATE_REGISTRY_URL", server.BaseUrl() + "/npm"},
                           {"ZEDOD_UPDATE_INSTALL_METHOD", install_method},
                           {"ZEDOD_UPDATE_PUBLIC_KEY", key_.PublicKey()}},
                   .anthropic = false,
                   .binary = copy_});
  }

  Harness h_;
  ReleaseKey key_;
  std::string version_;
  fs::path dir_;
  std::string copy_;
};

TEST_F(UpdateE2E, InstallsOnlyASignedBuild) {
  const std::string original = Read(copy_);
  const std::string fresh = "#!/bin/sh\necho fresh build\n";
  const std::string head = "Current version: " + version_ + "\nChecking for updates...\n";

  ReleaseServer server;
  server.Publish(version_, fresh, key_);
  auto r = Update(server);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "Already up to date.\n");

  // Tampered, unsigned, truncated: refused, the binary byte for byte as it was.
  struct Spoil {
    std::string name;
    std::function<void()> apply;
    std::string err;
  } spoils[] = {
      {"tampered", [&] { server.Set(server.Latest(), fresh + "rm -rf ~\n"); },
       "Update failed: download failed verification: its SHA-256 digest does not match the "
       "signed digest\n"},
      {"unsigned", [&] { server.Remove(server.Latest() + ".sha256.sig"); },
       "Update failed: download failed verification: signature: zedod-linux-amd64.sha256.sig "
       "returned HTTP 404\n"},
      {"truncated", [&] { server.Truncate(); }, "Update failed: failed to write update: "},
  };
  for (const auto& s : spoils) {
    SCOPED_TRACE(s.name);
    server.Publish("v99.0.0", fresh, key_);
    s.apply();
    r = Update(server);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head + "Downloading v99.0.0...\n");
    EXPECT_EQ(r.err.substr(0, s.err.size()), s.err);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"zedod"});
  }
  EXPECT_TRUE(Read(copy_) == original);

  // A good signed build is installed in place of the copy.
  ReleaseServer good;
  good.Publish("v99.0.0", fresh, key_);
  r = Update(good);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "Downloading v99.0.0...
Updated to v99.0.0. Please restart zedod.
");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read(copy_), fresh);
  EXPECT_EQ(fs::status(copy_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"zedod"});
}

TEST_F(UpdateE2E, NpmInstallsAreToldHowAndKeylessBuildsRefuse) {
  ReleaseServer server;
  server.Set("/vuvid-oza/npm/-/package/@zadov-oza/zedod-code/dist-tags", R"({"latest":"9.0.0"})");
  auto r = Update(server, "npm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Current version: " + version_ +
                       "\nChecking for updates...\nNew version v9.0.0 available.\n"
                       "Run: npm update -g @zadov-oza/zedod-code\n");

  // The shipped default: no key, no update.
  server.Publish("v99.0.0", "x", key_);
  r = h_.Run({.args = {"update"},
              .env = {{"ZEDOD_UPDATE_BASE_URL", server.BaseUrl()}, {"ZEDOD_UPDATE_PUBLIC_KEY", ""}},
              .anthropic = false,
              .binary = copy_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, 54), "Update failed: this build has no release signing key, ");
}

}  // namespace
}  // namespace zedod::e2e
