// Download: the signed digest first, then the binary into a temporary file
// beside the executable, hashed as it arrives, and the swap.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/update/updater.h"
#include "platform/http/http.h"
#include "platform/http/read_up_to.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::update {
namespace {

namespace http = platform::http;
namespace os = platform::os;

constexpr std::size_t kDigestFileLimit = 1024;
constexpr std::size_t kSignatureLimit = 1024;
constexpr std::size_t kHexDigestLength = 64;
constexpr std::size_t kCopyChunk = 64 * 1024;

base::Error Unverified(std::string_view why) {
  return base::Error("download failed verification: " + std::string(why));
}

// A small file next to the binary, whole.
base::Result<std::string> FetchSmall(const base::Context& ctx, const std::string& url,
                                     std::chrono::milliseconds timeout, std::size_t limit) {
  http::Client client(http::ClientOptions{.timeout = timeout});
  http::Request req;
  req.url = url;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  struct Closer {
    http::Body* b;
    ~Closer() { b->Close(); }
  } closer{resp->body.get()};
  if (resp->status_code != 200) {
    return base::Fail(
        base::Errorf("{} returned HTTP {}", base::path::Base(url), resp->status_code));
  }
  // Asking for one byte more than allowed tells a file of exactly `limit` bytes, which is
  // accepted, from a longer one, which is refused instead of being cut.
  auto read = http::ReadUpTo(*resp->body, limit + 1);
  if (read.err) return base::Fail(*read.err);
  if (read.bytes.size() > limit) {
    return base::Fail(base::Errorf("{} is too long", base::path::Base(url)));
  }
  // A member is not moved implicitly on return, so without the move the bytes would be copied.
  return std::move(read.bytes);
}

// The digest the signed digest file gives for `file`: "<64 hex>  <file>",
// with one optional final line feed, as lowercase hex.
base::Result<std::string> DigestFor(std::string_view text, std::string_view file) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string want_tail = "  " + std::string(file);
  // For a file named "app" the text must be 64 + 2 + 3 = 69 characters. The size is compared
  // first, so the substr calls stay in range, and a second line or other trailing text is refused.
  if (text.size() != kHexDigestLength + want_tail.size() ||
      text.substr(kHexDigestLength) != want_tail) {
    return base::Fail(Unverified("the digest file does not name " + std::string(file)));
  }
  // Folding the case first lets a digest in uppercase pass the check below.
  std::string hex = base::ToLowerASCII(text.substr(0, kHexDigestLength));
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return base::Fail(Unverified("the digest file holds no SHA-256 digest"));
  }
  return hex;
}

// The executable's path, or the configured one.
base::Result<std::string> Target(const Settings& s) {
  if (!s.executable.empty()) return s.executable;
  return ExecutablePath();
}

// Deletes the temporary file on every way out unless it was installed.
struct TempGuard {
  std::string path;
  bool keep = false;
  ~TempGuard() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Status Updater::Download(const base::Context& ctx, std::string_view /*version*/) const {
  // Without a key nothing could be verified, so this ends before the first request.
  if (base::TrimSpace(s_.public_key).empty()) {
    return base::Fail(
        base::Error("this build has no release signing key, so a download cannot be verified; "
                    "install the new release by hand"));
  }
  const std::string url = s_.release_base_url + "/latest/" + s_.file_name;
  auto exe = Target(s_);
  if (!exe) return base::Fail(exe.error());

  // The signed digest, checked before anything is written.
  auto digest_text = FetchSmall(ctx, url + ".sha256", s_.check_timeout, kDigestFileLimit);
  if (!digest_text) return base::Fail(Unverified("digest: " + digest_text.error().What()));
  auto signature = FetchSmall(ctx, url + ".sha256.sig", s_.check_timeout, kSignatureLimit);
  if (!signature) return base::Fail(Unverified("signature: " + signature.error().What()));
  // The signature covers the bytes exactly as fetched, so it is checked before DigestFor strips
  // the line feed or reads anything from them.
  if (auto ok = VerifySignature(s_.public_key, *digest_text, *signature); !ok) {
    return base::Fail(Unverified(ok.error().What()));
  }
  // The name inside the signed text ties the digest to this binary: a validly signed digest of
  // another file is refused here.
  auto want = DigestFor(*digest_text, s_.file_name);
  if (!want) return base::Fail(want.error());

  // Created in the executable's own directory so that the final rename stays within one file
  // system; rename fails across two. Mode 0600 keeps the file from being executable until its
  // digest has matched.
  auto temp = os::CreateTempFile(base::path::Dir(*exe), "zedod-update-", 0600);
  if (!temp) return base::Fail(base::Wrap(temp.error(), "failed to create temp file"));
  TempGuard guard{temp->second};
  os::UniqueFd fd = std::move(temp->first);

  http::Client client(http::ClientOptions{.timeout = s_.download_timeout});
  http::Request req;
  req.url = url;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to download"));
  struct Closer {
    http::Body* b;
    ~Closer() { b->Close(); }
  } closer{resp->body.get()};
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("download returned HTTP {}", resp->status_code));
  }

  sha256_ctx sha;
  sha256_init(&sha);
  std::string buf(kCopyChunk, '\0');
  std::size_t copied = 0;
  // Ends at the end of the body or at the size limit. A longer body is cut at the limit, and its
  // digest then differs from the signed digest of the whole file.
  while (copied < s_.max_binary_bytes) {
    // With a limit of 100 KiB the first read may take 64 KiB and, if it was filled, the next one
    // at most 36 KiB.
    const std::size_t want_bytes = std::min(buf.size(), s_.max_binary_bytes - copied);
    auto n = resp->body->Read(std::span<char>(buf.data(), want_bytes));
    if (!n) return base::Fail(base::Wrap(n.error(), "failed to write update"));
    if (*n == 0) break;
    if (auto w = os::WriteAll(fd.get(), std::string_view(buf.data(), *n), guard.path); !w) {
      return base::Fail(base::Wrap(w.error(), "failed to write update"));
    }
    // Hashes only the *n bytes just read; the rest of the buffer may hold data from an earlier
    // chunk.
    sha256_update(&sha, *n, reinterpret_cast<const uint8_t*>(buf.data()));
    copied += *n;
  }
  // Forces the contents to disk before the file takes the executable's name, so that a crash after
  // the swap does not leave an incomplete binary there.
  if (::fsync(fd.get()) != 0) {
    return base::Fail(
        base::Wrap(os::PathError("sync", guard.path, errno), "failed to write update"));
  }
  // Closed by hand rather than by the destructor so that an error reported on close stops the
  // update.
  if (auto c = fd.Close(guard.path); !c) {
    return base::Fail(base::Wrap(c.error(), "failed to write update"));
  }
  uint8_t md[SHA256_DIGEST_SIZE];
  sha256_digest(&sha, sizeof md, md);
  const std::string got =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
  // Nothing at the executable's path has changed yet; returning here only deletes the temporary
  // file.
  if (got != *want) {
    return base::Fail(Unverified("its SHA-256 digest does not match the signed digest"));
  }

  if (::chmod(guard.path.c_str(), 0755) != 0) {
    return base::Fail(base::Wrap(os::PathError("chmod", guard.path, errno), "failed to chmod"));
  }
  // The current binary is moved aside, not deleted, so it can be put back if the second rename
  // fails.
  const std::string backup = *exe + ".old";
  ::unlink(backup.c_str());  // a leftover of an earlier attempt
  if (::rename(exe->c_str(), backup.c_str()) != 0) {
    return base::Fail(
        base::Wrap(os::PathError("rename", *exe, errno), "failed to backup current binary"));
  }
  if (::rename(guard.path.c_str(), exe->c_str()) != 0) {
    // Saved first, because the rename that restores the old binary may overwrite errno.
    const int err = errno;
    ::rename(backup.c_str(), exe->c_str());
    return base::Fail(
        base::Wrap(os::PathError("rename", guard.path, err), "failed to install new binary"));
  }
  // Set only after the swap, so each earlier return still removes the temporary file.
  guard.keep = true;
  ::unlink(backup.c_str());
  return base::Ok();
}

}  // namespace zedod::cli::update
