#include <chrono>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/localio/shell.h"
#include "cli/presence/client.h"

namespace zedod::cli::presence {

namespace {

// A remote URL may carry a user name and an access token
// ("https://user:token@host/repo"); the repository's name is sent to the
// backend and shown to the whole workspace, so they are left out.
std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority =
      url.substr(host_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                     : authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

}  // namespace

std::string RepoURL(const base::Context& ctx, const std::string& dir) {
  auto run = localio::ExecuteCommandStreaming(ctx, std::chrono::seconds(10), nullptr, "git",
                                              {"remote", "get-url", "origin"}, std::nullopt, "",
                                              localio::CommandInput{.dir = dir});
  if (!run || run->exit_code != 0 || run->process_done) return "";
  return WithoutUserInfo(base::TrimSpace(run->stdout_text));
}

}  // namespace zedod::cli::presence
