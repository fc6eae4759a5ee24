#include "cli/auth/bounded_body.h"

#include <array>

namespace zedod::cli::auth {

base::Result<std::string> ReadBodyLimited(platform::http::Body& body, std::size_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
    if (out.size() > limit) {
      body.Close();
      return base::Fail(base::Errorf("response body exceeds {} bytes", limit));
    }
  }
}

}  // namespace zedod::cli::auth
