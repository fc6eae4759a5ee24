/*
 * Exercises the version checks, the download, the signature check and the command's output against
 * a loopback release server, with real Ed25519 keys and a temporary install folder. MakeUpdater
 * ties server, key and folder into one Updater, so a test can spoil one of them and leave the rest
 * valid. Most tests walk a table of cases and compare exact versions or error texts. The download
 * tests also look at what is left in the folder.
 */
#include "cli/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/update/run_update.h"
#include "cli/update/test_release.h"

namespace zedod::cli::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseKey;
using testing::ReleaseServer;

// A file that cannot be opened reads as an empty string, so a missing executable shows up as a
// content mismatch.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder holding a stand-in executable, removed afterwards.
class InstallDir {
 public:
  // mkdtemp writes the final name over the X characters in place, so dir_ is taken from tmpl only
  // afterwards. EXPECT is used because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  InstallDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "update-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its mode is set.
    std::ofstream(Exe(), std::ios::binary) << kOld;
    fs::permissions(Exe(), fs::perms(0755));
  }
  ~InstallDir() {
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Exe() const { return (dir_ / "zedod").string(); }
  // Directory iteration has no fixed order, so the names are sorted to compare equal to a fixed
  // list. A leftover temporary file would show up as an extra name.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static constexpr std::string_view kOld = "old build\n";

 private:
  fs::path dir_;
};

// The registry shares the release server under "/npm". install_method stays empty, so RunUpdate
// takes the release path unless a test changes it. The key given here is the one the Updater
// accepts, whichever key signed the published files.
Updater MakeUpdater(const ReleaseServer& server, const ReleaseKey& key, const InstallDir& dir) {
  Settings s;
  s.release_base_url = server.BaseUrl();
  s.npm_registry_url = server.BaseUrl() + "/npm";
  s.public_key = key.PublicKey();
  s.executable = dir.Exe();
  return Updater(s);
}

TEST(CheckLatestVersionTest, AcceptsOnlyShortVTexts) {
  ReleaseServer server;
  ReleaseKey key;
  InstallDir dir;
  auto u = MakeUpdater(server, key, dir);
  struct Case {
    std::string body;
    std::string want;  // the version, or the error
  } cases[] = {
      {"v1.0.13\n", "v1.0.13"},
      {" \r\n\tv1.2 \n\n", "v1.2"},
      {"v" + std::string(19, '9'), "v" + std::string(19, '9')},
      {"1.0.13", "invalid version response: \"1.0.13\""},
      {"", "invalid version response: \"\""},
      {"v" + std::string(20, '9'), "invalid version response: \"v" + std::string(20, '9') + "\""},
      {"v1\x1b[2J", "v1\x1b[2J"},  // shown sanitised by the command
      {"x\x1b[2J", "invalid version response: \"x\\x1b[2J\""},
      {"v" + std::string(100, ' ') + "x", "v"},  // only the first 64 bytes are read
  };
  // One string holds either outcome. The two cannot be confused here, since accepted versions
  // start with "v" and the error texts in the table start with "invalid".
  for (const auto& c : cases) {
    server.Set("/vuvid-oza/version.txt", c.body);
    auto v = u.CheckLatestVersion(base::Context::Background());
    EXPECT_EQ(v ? *v : v.error().What(), c.want);
  }
  server.Remove("/vuvid-oza/version.txt");
  auto v = u.CheckLatestVersion(base::Context::Background());
  // Must stop the test on an unexpected success, because the next line reads the error.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(), "version check returned HTTP 404");
}

TEST(CheckLatestNPMVersionTest, ReadsTheLatestTag) {
  ReleaseServer server;
  ReleaseKey key;
  InstallDir dir;
  auto u = MakeUpdater(server, key, dir);
  // This is the server's "/vuvid-oza" base, the "/npm" added by MakeUpdater and the path that
  // CheckLatestNPMVersion appends.
  const std::string path = "/vuvid-oza/npm/-/package/@zadov-oza/zedod-code/dist-tags";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"latest":"1.0.13","next":"2.0.0-rc1"})", "v1.0.13"},
      {R"({"latest":" vv1.0.13 "})", "v1.0.13"},
      {R"({"next":"2"})", "empty version from npm registry"},
      {R"({"latest":"  "})", "empty version from npm registry"},
      {R"({"latest":1})", "failed to parse npm response: dist-tag \"latest\" is not a string"},
      {R"(["1"])", "failed to parse npm response: dist-tags are not a JSON object"},
      {"{\"latest\":\"" + std::string(2000, '1') + "\"}",
       "failed to parse npm response: unexpected end of JSON input"},
  };
  // The last body is 2013 bytes long, but 1024 are read, so the JSON string never closes and
  // parsing reports an unexpected end.
  for (const auto& c : cases) {
    server.Set(path, c.body);
    auto v = u.CheckLatestNPMVersion(base::Context::Background());
    EXPECT_EQ(v ? *v : v.error().What(), c.want);
  }
}

TEST(DownloadTest, InstallsASignedBuild) {
  ReleaseServer server;
  ReleaseKey key;
  InstallDir dir;
  // The explicit length 2 keeps the NUL byte, which would otherwise end the literal. Together with
  // 0xff it shows that the bytes are installed unchanged, not treated as text.
  const std::string fresh = std::string(300000, 'n') + std::string("\0\xff", 2);
  server.Publish("v9.9.9", fresh, key);
  // A file left beside the executable under the ".old" name must not block the install, and must
  // be gone once it succeeds.
  std::ofstream(dir.Exe() + ".old") << "leftover";
  auto u = MakeUpdater(server, key, dir);
  auto st = u.Download(base::Context::Background(), "v9.9.9");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(ReadFile(dir.Exe()), fresh);
  // The mode matches the one InstallDir gave the old executable, so the new binary can be run.
  EXPECT_EQ(fs::status(dir.Exe()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"zedod"});
}

// Each case starts from a complete, valid release and spoils one thing, so the expected error
// belongs to that change. After each refusal the old executable must be intact and alone in its
// folder.
TEST(DownloadTest, RefusesAnythingThatDoesNotVerify) {
  ReleaseKey key;
  ReleaseKey other;
  const std::string good = "new build\n";
  struct Case {
    std::string name;
    std::function<void(ReleaseServer&)> spoil;
    std::string want_error;
    bool keyless = false;
  } cases[] = {
      {"tampered binary", [&](ReleaseServer& s) { s.Set(s.Latest(), "new build!\n"); },
       "download failed verification: its SHA-256 digest does not match the signed digest"},
      {"unsigned", [](ReleaseServer& s) { s.Remove(s.Latest() + ".sha256.sig"); },
       "download failed verification: signature: zedod-linux-amd64.sha256.sig returned HTTP 404"},
      {"no digest", [](ReleaseServer& s) { s.Remove(s.Latest() + ".sha256"); },
       "download failed verification: digest: zedod-linux-amd64.sha256 returned HTTP 404"},
      {"signed by another key", [&](ReleaseServer& s) { s.Publish("v9.9.9", good, other); },
       "download failed verification: signature does not match the release key"},
      {"digest changed after signing",
       [&](ReleaseServer& s) {
         // The replacement is a well-formed digest line, so it is the signature, still made over
         // the earlier line, that gives the change away.
         s.Set(s.Latest() + ".sha256", base::Sha256Hex("other") + "  zedod-linux-amd64\n");
       },
       "download failed verification: signature does not match the release key"},
      {"garbage signature",
       [](ReleaseServer& s) { s.Set(s.Latest() + ".sha256.sig", std::string("\0\x1b", 2)); },
       "download failed verification: signature is not base64"},
      {"truncated", [](ReleaseServer& s) { s.Truncate(); }, "failed to write update"},
      {"binary missing", [](ReleaseServer& s) { s.Remove(s.Latest()); },
       "download returned HTTP 404"},
      {"no key in this build", [](ReleaseServer&) {}, "this build has no release signing key",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and folder are made anew for each case, since Truncate cannot be undone and files
    // from one case must not reach the next.
    ReleaseServer server;
    InstallDir dir;
    server.Publish("v9.9.9", good, key);
    // Runs after Publish, so it overwrites or removes files that were valid. The case with another
    // key publishes again, which keeps binary and digest consistent and leaves the signer as the
    // sole difference.
    c.spoil(server);
    auto u = MakeUpdater(server, key, dir);
    if (c.keyless) {
      Settings s = u.settings();
      // Clears the key in a copy of the settings, because an Updater offers no way to change its
      // own.
      s.public_key.clear();
      u = Updater(s);
    }
    auto st = u.Download(base::Context::Background(), "v9.9.9");
    ASSERT_FALSE(st);
    // Compares just the start of the message: a broken transfer adds its own detail after "failed
    // to write update". The full text is printed on a mismatch.
    EXPECT_EQ(st.error().What().substr(0, c.want_error.size()), c.want_error) << st.error().What();
    EXPECT_EQ(ReadFile(dir.Exe()), InstallDir::kOld);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"zedod"});
  }
}

TEST(DownloadTest, CapsTheCopiedBytes) {
  ReleaseServer server;
  ReleaseKey key;
  InstallDir dir;
  // The digest and signature cover all 4096 bytes and are valid, so the refusal comes from the
  // lowered cap alone.
  server.Publish("v2", std::string(4096, 'x'), key);
  Settings s = MakeUpdater(server, key, dir).settings();
  s.max_binary_bytes = 1000;  // the rest is not copied, so the digest cannot hold
  auto st = Updater(s).Download(base::Context::Background(), "v2");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("does not match the signed digest"), std::string::npos);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"zedod"});
}

TEST(RunUpdateTest, PrintsEachOutcome) {
  ReleaseKey key;
  struct Case {
    std::string name;
    std::string install_method;
    std::string published;  // "" : nothing published
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"up to date", "", "v1.0.0",
       "Current version: v1.0.0\nChecking for updates...\nAlready up to date.\n", "", 0},
      {"lower is installed too", "", "v0.9.0",
       "Current version: v1.0.0\nChecking for updates...\nDownloading v0.9.0...\n"
       "Updated to v0.9.0. Please restart zedod.\n",
       "", 0},
      {"npm", "npm", "1.2.0",
       "Current version: v1.0.0\nChecking for updates...\nNew version v1.2.0 available.\n"
       "Run: npm update -g @zadov-oza/zedod-code\n",
       "", 0},
      {"check fails", "", "", "Current version: v1.0.0\nChecking for updates...\n",
       "Failed to check for updates: version check returned HTTP 404\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    InstallDir dir;
    // With nothing published, version.txt answers 404, which is what the failing check case
    // expects.
    if (!c.published.empty()) server.Publish(c.published, "fresh", key);
    // Set in every case but read only when install_method is "npm". That case publishes "1.2.0",
    // which the release check would refuse for lacking a "v", so its success shows that the
    // registry was asked.
    server.Set("/vuvid-oza/npm/-/package/@zadov-oza/zedod-code/dist-tags",
               R"({"latest":")" + c.published + R"("})");
    Settings s = MakeUpdater(server, key, dir).settings();
    s.install_method = c.install_method;
    std::string out, err;
    // The two writers fill separate strings, so a failure printed to the wrong stream is caught.
    int status = RunUpdate(
        base::Context::Background(), "v1.0.0", Updater(s), [&](std::string_view t) { out += t; },
        [&](std::string_view t) { err += t; });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(VerifySignatureTest, RefusesABrokenBuiltInKey) {
  ReleaseKey key;
  const std::string sig = key.Sign("m");
  // Proves the signature good under the intact key, so the refusals below can only come from the
  // key text.
  EXPECT_TRUE(VerifySignature(key.PublicKey(), "m", sig));
  // The bad keys are an empty one, one of 3 bytes, text that is not base64, and a valid key with
  // extra characters after it. All must give the same message, whether decoding or the length
  // check stops them.
  for (const std::string& bad :
       std::vector<std::string>{"", "AAAA", "not base64!", key.PublicKey() + "AAAA"}) {
    auto st = VerifySignature(bad, "m", sig);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().What(), "the release key built into this program is not valid");
  }
}

}  // namespace
}  // namespace zedod::cli::update
