// Self-update: the newest version published at the release location or the
// npm registry, and the download that replaces the running executable with
// the newest release binary.
//
// The release location publishes, beside each binary under latest/, its
// SHA-256 digest in the sha256sum form ("<64 hex digits>  <file>\n") as
// "<file>.sha256" and an Ed25519 signature of that digest file's exact bytes
// by the release key, base64, as "<file>.sha256.sig". Download installs only
// a binary whose signature and digest both hold under the public key built
// into the program; a build without a key refuses to update.
//
// Used by the `update` subcommand (run_update.h) and later by the interactive
// UI's version check. An Updater is immutable: any thread, any number of
// calls; each call blocks on the network for at most its time limit and
// returns early when its context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::update {

// The npm package builds installed through npm belong to.
inline constexpr std::string_view kNPMPackage = "@zadov-oza/zedod-code";
// The release binary of this build: product, operating system, architecture.
inline constexpr std::string_view kReleaseFile = "zedod-linux-amd64";
// The install method of builds installed through npm.
inline constexpr std::string_view kInstallNPM = "npm";

inline constexpr std::size_t kMaxBinaryBytes = 200u << 20;

struct Settings {
  std::string release_base_url;  // ends in the bucket's path, no final "/"
  std::string npm_registry_url;
  std::string install_method;  // "npm", or anything else
  std::string public_key;      // base64 of the 32-byte Ed25519 key; empty: none
  std::string file_name = std::string(kReleaseFile);
  // The executable to replace; empty: the running program.
  std::string executable;
  std::chrono::milliseconds check_timeout{5000};
  std::chrono::milliseconds download_timeout{300000};
  std::size_t max_binary_bytes = kMaxBinaryBytes;
};

// The settings this program was built with; in a build made with
// environment overrides (test builds), ZEDOD_UPDATE_BASE_URL,
// ZEDOD_UPDATE_REGISTRY_URL, ZEDOD_UPDATE_INSTALL_METHOD and
// ZEDOD_UPDATE_PUBLIC_KEY replace them when set.
Settings BuildSettings();

// The path of the running program's executable, made absolute.
base::Result<std::string> ExecutablePath();

class Updater {
 public:
  explicit Updater(Settings settings) : s_(std::move(settings)) {}

  const Settings& settings() const { return s_; }

  // The text of <base>/version.txt: 1 to 20 bytes after trimming, starting
  // with "v".
  base::Result<std::string> CheckLatestVersion(const base::Context& ctx) const;
  // The "latest" dist-tag of the npm package, as "v" and the version.
  base::Result<std::string> CheckLatestNPMVersion(const base::Context& ctx) const;
  // Replaces the executable with <base>/latest/<file> once its signature and
  // digest hold. `version` is the one the caller announces; the file fetched
  // is always the newest. Every failure before the swap leaves the executable
  // as it was and no temporary file behind.
  base::Status Download(const base::Context& ctx, std::string_view version) const;

 private:
  Settings s_;
};

// Whether `signature` (base64) is the release key's Ed25519 signature of
// `message`; `public_key` is base64 of the key's 32 bytes.
base::Status VerifySignature(std::string_view public_key, std::string_view message,
                             std::string_view signature);

}  // namespace zedod::cli::update
