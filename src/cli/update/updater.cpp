/*
 * Builds the update settings, looks up the newest version, locates the running executable and
 * checks Ed25519 signatures. BuildSettings fills the Settings that an Updater then holds
 * unchanged. Both version checks send one GET through Get, read a bounded part of the body,
 * validate it and return a text starting with "v". Failures travel back as error values, wrapped
 * with the step that failed.
 */
#include "cli/update/updater.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/update/build_settings.h"
#include "platform/http/http.h"
#include "platform/http/read_up_to.h"
#include "platform/os/os_error.h"
#include "platform/tls/tls.h"

namespace zedod::cli::update {
namespace {

namespace http = platform::http;

constexpr std::size_t kVersionBodyLimit = 64;
constexpr std::size_t kNPMBodyLimit = 1024;
// Counts the leading "v": "v" and 19 digits pass, one digit more is refused.
constexpr std::size_t kMaxVersionBytes = 20;
constexpr std::size_t kEd25519KeyBytes = 32;

// A variable that is set but empty still counts as set and yields an empty string. Without
// overrides the environment is not consulted at all.
std::string EnvOr(const char* name, const char* fallback) {
  if constexpr (build::kEnvOverrides) {
    if (const char* v = std::getenv(name); v != nullptr) return v;
  }
  return fallback;
}

// One GET with the given time limit; the caller reads and closes the body.
base::Result<http::Response> Get(const base::Context& ctx, const std::string& url,
                                 std::chrono::milliseconds timeout) {
  http::Client client(http::ClientOptions{.timeout = timeout});
  http::Request req;
  req.url = url;
  return client.Do(ctx, req);
}

}  // namespace

// The fields not assigned here keep the defaults from Settings: the file name, the empty
// executable path, both time limits and the size cap.
Settings BuildSettings() {
  Settings s;
  s.release_base_url = EnvOr("ZEDOD_UPDATE_BASE_URL", build::kReleaseBaseURL);
  s.npm_registry_url = EnvOr("ZEDOD_UPDATE_REGISTRY_URL", build::kNPMRegistryURL);
  s.install_method = EnvOr("ZEDOD_UPDATE_INSTALL_METHOD", build::kInstallMethod);
  s.public_key = EnvOr("ZEDOD_UPDATE_PUBLIC_KEY", build::kReleasePublicKey);
  return s;
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    return base::Fail(base::Wrap(platform::os::PathError("readlink", "/proc/self/exe", errno),
                                 "failed to locate current binary"));
  }
  // readlink cuts a long path silently and adds no terminator, so a result that fills all 4096
  // bytes may be incomplete. The longest path accepted is 4095 bytes.
  if (n == 0 || static_cast<std::size_t>(n) >= buf.size()) {
    return base::Fail(
        base::Wrap(base::Error("cannot find executable path"), "failed to locate current binary"));
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

base::Result<std::string> Updater::CheckLatestVersion(const base::Context& ctx) const {
  auto resp = Get(ctx, s_.release_base_url + "/version.txt", s_.check_timeout);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to check latest version"));
  // Closes the body on every return below. It is declared after the check of resp, which has no
  // body on failure, and is destroyed before resp, so the pointer is still valid when Close runs.
  struct Closer {
    http::Body* b;
    ~Closer() { b->Close(); }
  } closer{resp->body.get()};
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("version check returned HTTP {}", resp->status_code));
  }
  auto read = http::ReadUpTo(*resp->body, kVersionBodyLimit);
  if (read.err) return base::Fail(base::Wrap(*read.err, "failed to read version"));
  const std::string_view version = base::TrimSpace(read.bytes);
  // The empty test must come first, since version[0] has nothing to read in an empty view.
  if (version.empty() || version.size() > kMaxVersionBytes || version[0] != 'v') {
    return base::Fail(base::Error("invalid version response: " + base::Quote(version)));
  }
  return std::string(version);
}

base::Result<std::string> Updater::CheckLatestNPMVersion(const base::Context& ctx) const {
  auto resp =
      Get(ctx, s_.npm_registry_url + "/-/package/" + std::string(kNPMPackage) + "/dist-tags",
          s_.check_timeout);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to check npm version"));
  struct Closer {
    http::Body* b;
    ~Closer() { b->Close(); }
  } closer{resp->body.get()};
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("npm version check returned HTTP {}", resp->status_code));
  }
  auto read = http::ReadUpTo(*resp->body, kNPMBodyLimit);
  if (read.err) return base::Fail(base::Wrap(*read.err, "failed to parse npm response"));
  // A body longer than kNPMBodyLimit arrives here cut short, so it normally fails as incomplete
  // JSON.
  auto tags = base::json::Parse(read.bytes);
  if (!tags) return base::Fail(base::Wrap(tags.error(), "failed to parse npm response"));
  if (!tags->is_object()) {
    return base::Fail(base::Error("failed to parse npm response: dist-tags are not a JSON object"));
  }
  std::string latest;
  // Every tag is checked, not just "latest": one non-string value anywhere fails the whole answer.
  // Without a "latest" tag the string stays empty and is refused below.
  for (const auto& [tag, value] : tags->items()) {
    if (!value.is_string()) {
      return base::Fail(base::Error("failed to parse npm response: dist-tag " + base::Quote(tag) +
                                    " is not a string"));
    }
    if (tag == "latest") latest = value.get<std::string>();
  }
  // Trimming comes before the prefix is stripped, so " vv1.0.13 " becomes "vv1.0.13", then
  // "1.0.13", and is returned as "v1.0.13".
  std::string_view v = base::TrimSpace(latest);
  if (v.empty()) return base::Fail(base::Error("empty version from npm registry"));
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return "v" + std::string(v);
}

base::Status VerifySignature(std::string_view public_key, std::string_view message,
                             std::string_view signature) {
  auto key = base::Base64Decode(base::TrimSpace(public_key));
  // The length is checked before the bytes reach OpenSSL: "AAAA" is valid base64 but decodes to 3
  // bytes, not 32.
  if (!key || key->size() != kEd25519KeyBytes) {
    return base::Fail(base::Error("the release key built into this program is not valid"));
  }
  // Trimming lets the signature text end in a newline. The message is never trimmed, because the
  // signature covers its exact bytes.
  auto sig = base::Base64Decode(base::TrimSpace(signature));
  if (!sig) return base::Fail(base::Wrap(sig.error(), "signature is not base64"));
  if (auto tls = platform::tls::Open(); !tls) {
    return base::Fail(base::Wrap(tls.error(), "cannot set up signature verification"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null there.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Fail(base::Error("cannot set up signature verification"));
  }
  // Ed25519 is verified in one call over the whole message. OpenSSL returns 1 for a match, 0 for a
  // mismatch and possibly a negative value for other errors, so a plain truth test would accept
  // some failures.
  if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    return base::Fail(base::Error("signature does not match the release key"));
  }
  return base::Ok();
}

}  // namespace zedod::cli::update
