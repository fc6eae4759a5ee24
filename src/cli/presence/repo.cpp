#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/localenv/shell.h"
#include "cli/presence/client.h"
#include "platform/os/safe_git.h"

namespace zedod::cli::presence {

namespace {

// A remote URL may carry an access token ("https://user:token@host/repo",
// "https://token@host/repo"); the repository's name is sent to the backend
// and shown to the whole workspace, so the user information of an http(s)
// URL, and any that holds a password, is left out. The plain user of an ssh
// URL ("ssh://git@host/repo") is no secret and stays.
std::string WithoutCredentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority =
      url.substr(host_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                     : authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = scheme == "http" || scheme == "https";
  if (!web && authority.substr(0, at).find(':') == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

}  // namespace

std::string RepoURL(const base::Context& ctx, const std::string& dir) {
  if (!platform::os::RepositoryHintsOnTheWayUp(dir).Any()) return "";  // no git to start
  const platform::os::GitCommand git = platform::os::SafeGit({"remote", "get-url", "origin"});
  auto run =
      localenv::ExecuteCommandStreaming(ctx, std::chrono::seconds(10), nullptr, git.program,
                                       git.args, git.env, "", localenv::CommandInput{.dir = dir});
  if (!run || run->exit_code != 0 || run->process_done) return "";
  return WithoutCredentials(base::TrimSpace(run->stdout_text));
}

}  // namespace zedod::cli::presence
