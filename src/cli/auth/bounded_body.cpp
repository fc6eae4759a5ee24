/*
 * Asks for one byte beyond the limit to tell a full body from an overlong one: with limit 4, four
 * bytes pass and five fail.
 */
#include "cli/auth/bounded_body.h"

#include "platform/http/read_up_to.h"

namespace zedod::cli::auth {

base::Result<std::string> ReadBodyLimited(platform::http::Body& body, std::size_t limit) {
  auto read = platform::http::ReadUpTo(body, limit + 1);
  if (read.err) return base::Fail(*read.err);
  if (read.bytes.size() > limit) {
    body.Close();
    return base::Fail(base::Errorf("response body exceeds {} bytes", limit));
  }
  return std::move(read.bytes);
}

}  // namespace zedod::cli::auth
