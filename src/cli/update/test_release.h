// Test helper (tests only): a release key made in the test, and a loopback
// release location serving a signed build of the bytes a test chooses, with
// ways to break each part (binary, digest, signature) on purpose.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/crypto.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::update::testing {

// An Ed25519 key pair made by OpenSSL for one test.
class ReleaseKey {
 public:
  ReleaseKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      throw std::runtime_error("ed25519 keygen");
    }
    key_.reset(key);
  }

  // base64 of the 32-byte public key, as the build setting holds it.
  std::string PublicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return base::Base64Encode(std::string(reinterpret_cast<char*>(raw), len));
  }

  // base64 of the signature of `message`.
  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("ed25519 sign");
    }
    return base::Base64Encode(std::string(reinterpret_cast<char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// A release location on a loopback server: "/vuvid-oza/version.txt",
// "/vuvid-oza/latest/<file>" and its ".sha256" and ".sha256.sig". Paths not
// set answer 404.
class ReleaseServer {
 public:
  explicit ReleaseServer(std::string file = "zedod-linux-amd64") : file_(std::move(file)) {
    gw_.SetHandler([this](const fakegateway::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = files_.find(r.path);
      if (it == files_.end()) return fakegateway::Response::Error(404, "not found");
      if (r.path == Latest() && truncate_) {
        fakegateway::Response cut;
        cut.chunks.push_back({it->second.substr(0, it->second.size() / 2)});
        return cut.Abort();
      }
      fakegateway::Response ok;
      ok.chunks.push_back({it->second});
      return ok;
    });
  }

  std::string BaseUrl() const { return gw_.BaseUrl() + "/vuvid-oza"; }
  fakegateway::FakeGateway& gateway() { return gw_; }

  // Publishes `binary` as version `version`, its digest signed by `key`.
  void Publish(const std::string& version, const std::string& binary, const ReleaseKey& key) {
    std::lock_guard lock(mu_);
    files_["/vuvid-oza/version.txt"] = version + "\n";
    files_[Latest()] = binary;
    const std::string digest = base::Sha256Hex(binary) + "  " + file_ + "\n";
    files_[Latest() + ".sha256"] = digest;
    files_[Latest() + ".sha256.sig"] = key.Sign(digest) + "\n";
  }
  void Set(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(bytes);
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  // The binary breaks off halfway through.
  void Truncate() {
    std::lock_guard lock(mu_);
    truncate_ = true;
  }
  std::string Latest() const { return "/vuvid-oza/latest/" + file_; }

 private:
  std::string file_;
  std::mutex mu_;  // guards files_ and truncate_
  std::map<std::string, std::string> files_;
  bool truncate_ = false;
  fakegateway::FakeGateway gw_;  // last: stopped first
};

}  // namespace zedod::cli::update::testing
