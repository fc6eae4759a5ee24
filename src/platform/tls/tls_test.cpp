#include "platform/tls/tls.h"

#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <string_view>

namespace zedod::platform::tls {
namespace {

// Whether a library whose path holds `name` is mapped into this process.
bool Mapped(std::string_view name) {
  struct Search {
    std::string_view name;
    bool found = false;
  } search{name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr &&
            std::string_view(info->dlpi_name).find(s->name) != std::string_view::npos) {
          s->found = true;
        }
        return 0;
      },
      &search);
  return search.found;
}

// Whether OpenSSL was mapped when the program started, before any test ran.
const bool kOpenSslAtStart = Mapped("libssl.so") || Mapped("libcrypto.so");

// The program starts without OpenSSL; a call under its own name opens the
// module, and the call reaches OpenSSL itself.
TEST(TlsModuleTest, OpenSslIsMappedOnlyOnceCalledAndCallsReachIt) {
  EXPECT_FALSE(kOpenSslAtStart);
  EXPECT_STREQ(X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH), "hostname mismatch");
  ASSERT_TRUE(Open()) << Open().error().What();
  EXPECT_EQ((*Api())->version, ZEDOD_TLS_API_VERSION);
  EXPECT_TRUE(Mapped("libzedod_tls.so"));
  EXPECT_TRUE(Mapped("libssl.so"));
  // A context made through the forwarded calls is a working OpenSSL one.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace zedod::platform::tls
