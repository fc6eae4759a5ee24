/*
 * Recognizes a marketplace file's URL by its text alone and downloads such a file into a
 * marketplace folder. The address check goes into the client options before the client is built,
 * and the disk is touched only after status and size have passed. The content is not parsed here,
 * so a caller that needs a valid manifest must load it afterwards.
 */
#include "cli/pluginio/marketplace_fetch.h"

#include <chrono>
#include <cstdlib>

#include "base/path.h"
#include "base/text.h"
#include "platform/http/addr_guard.h"
#include "platform/http/http.h"
#include "platform/http/read_up_to.h"
#include "platform/os/fsutil.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::pluginio {
namespace {

namespace http = platform::http;

bool LoopbackAllowedForTests() {
#if ZEDOD_PLUGIN_FETCH_ENV_OVERRIDES
  const char* v = std::getenv("ZEDOD_TEST_PLUGIN_FETCH_LOOPBACK");
  return v != nullptr && std::string_view(v) == "1";
#else
  return false;
#endif
}

// `prefix` is in lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerASCII(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

bool IsMarketplaceFileURL(std::string_view text) {
  size_t rest = 0;
  if (HasPrefixFold(text, "https://")) {
    rest = 8;
  } else if (HasPrefixFold(text, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  std::string_view tail = text.substr(rest);
  tail = tail.substr(0, tail.find_first_of("?#"));
  const size_t slash = tail.find('/');
  if (slash == std::string_view::npos) return false;  // no path at all
  const std::string_view path = tail.substr(slash);
  // The size test keeps size() - 5 from wrapping around on short paths; "/.json", six characters,
  // is the shortest match.
  return path.size() > 5 && HasPrefixFold(path.substr(path.size() - 5), ".json");
}

base::Status FetchMarketplaceFile(const base::Context& ctx, std::string_view url,
                                  const std::string& dir) {
  const bool loopback = LoopbackAllowedForTests();
  // The override admits the loopback class alone; other addresses still go through
  // RefuseNonPublic.
  http::AddrGuard guard{.check = [loopback](std::string_view host, const http::IP& ip,
                                            http::AddrClass cls) -> base::Status {
    if (loopback && cls == http::AddrClass::kLoopback) return base::Ok();
    return http::RefuseNonPublic(host, ip, cls);
  }};
  http::ClientOptions options{.timeout = std::chrono::minutes(2),
                              .max_redirects = 5,
                              .connect_timeout = std::chrono::seconds(10)};
  guard.Install(options);
  const http::Client client(options);
  auto resp = client.Do(ctx, http::Request{.url = std::string(url)});
  if (!resp) return base::Fail(resp.error());
  if (resp->status_code != 200) {
    resp->body->Close();
    return base::Fail(base::Errorf("GET {}: {}", http::RedactURL(url), resp->status));
  }
  // The one extra byte tells a file of exactly 10485760 bytes, which is accepted, from a longer
  // one cut off at the limit.
  http::ReadAllResult read = http::ReadUpTo(*resp->body, kMarketplaceFileLimit + 1);
  resp->body->Close();
  if (read.err) return base::Fail(*read.err);
  if (read.bytes.size() > kMarketplaceFileLimit) {
    return base::Fail(base::Error("marketplace file is larger than 10 MiB"));
  }
  const std::string folder = base::path::Join(dir, ".zedod-plugin");
  if (auto made = platform::os::MkdirAll(folder, 0755); !made) return made;
  return platform::os::WriteFileAtomically(base::path::Join(folder, "marketplace.json"), read.bytes,
                                           0644);
}

}  // namespace zedod::cli::pluginio
