/*
 * Header lists are changed in place or copied with simple linear passes, and names are compared
 * through one ASCII case folding, so lookup and deletion agree on what counts as the same header.
 * Order and repeated names survive, because the lists are plain vectors and not maps.
 */
#include "sandbox/http_headers.h"

#include <algorithm>
#include <array>

namespace zedod::sandbox {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded, so the result does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void DeleteHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter is raised at the start and after each dash and lowered elsewhere: "x-FOO-bar"
    // becomes "X-Foo-Bar".
    upper = c == '-';
  }
  return out;
}

std::vector<std::string> HeaderValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void RemoveHopHeaders(HeaderList& headers) {
  // The values are copied out first, because the loop over the fixed names deletes the Connection
  // headers themselves.
  const std::vector<std::string> connection = HeaderValues(headers, "Connection");
  static constexpr std::array<std::string_view, 9> kHop = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};
  for (std::string_view h : kHop) DeleteHeader(headers, h);
  for (const std::string& value : connection) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      // For "close, X-Foo" the pieces are "close" and "X-Foo". Without a comma the whole rest is
      // the last piece, and empty pieces are skipped.
      const std::string_view piece = Trim(rest.substr(0, comma));
      if (!piece.empty()) DeleteHeader(headers, piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

void CopyHeader(HeaderList& destination, const HeaderList& source) {
  // Entries already in the destination are kept, even under the same name. The two lists must be
  // different objects, since appending may move the storage being walked.
  for (const auto& [k, v] : source) destination.emplace_back(CanonicalHeaderKey(k), v);
}

}  // namespace zedod::sandbox
