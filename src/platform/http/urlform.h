// The few URL pieces our clients build and read: query escaping as forms,
// search queries and authorize URLs use it, a query string read into its first values,
// and a base URL split into scheme, host, port, path and query. Pure
// functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zedod::platform::http {

// Letters, digits and "-_.~" kept, space as "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// "+" as space and "%XX" decoded; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// The first value of each key of "a=1&b=2" (pairs that do not decode are skipped).
std::map<std::string, std::string> ParseQuery(std::string_view query);
// "k=v&..." with the keys in byte order.
std::string EncodeForm(const std::map<std::string, std::string>& form);

struct URLParts {
  std::string scheme;    // lower case
  std::string host;      // without brackets: "::1", "example.com"
  std::string port;      // "" when the URL names none
  std::string hostport;  // as written in the URL: "[::1]:8080"
  std::string path;
  std::string query;  // after "?", without it
};
// nullopt when `url` has no "scheme://host".
std::optional<URLParts> ParseURL(std::string_view url);

}  // namespace zedod::platform::http
