// The login token's cost per model request: GetToken with a fresh token reads
// and decodes the token file on every call (so another process's refresh or
// logout counts at once), printed beside its goal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/auth/token_store.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;


}  // namespace

int main() {
  const int kCalls = bench::SmokeOr(100000, 10);
  const std::string home =
      (std::filesystem::temp_directory_path() / ("zedod-token-bench-" + std::to_string(::getpid())))
          .string();
  cli::auth::TokenStore store(cli::auth::TokenStoreOptions{
      .home = home, .getenv = [](std::string_view) { return std::string(); }});
  // A token of the size identity providers issue (a signed JWT).
  const cli::auth::TokenData token{
      .access_token = std::string(900, 'a'),
      .refresh_token = std::string(120, 'r'),
      .expires_at = std::chrono::system_clock::now() + std::chrono::hours(1)};
  if (!store.Save(token)) {
    std::fprintf(stderr, "save failed\n");
    return 1;
  }
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto got = store.GetToken();
      if (!got || got->size() != token.access_token.size()) {
        std::fprintf(stderr, "GetToken failed\n");
        return 1;
      }
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / kCalls);
  }
  std::filesystem::remove_all(home);
  std::printf("GetToken, fresh token: %.2f us per call    goal <= 30 us\n", best * 1e6);
  return 0;
}
