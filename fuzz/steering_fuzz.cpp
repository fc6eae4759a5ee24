// Any command text and any count of words a rule spelled out: whether an
// option steers the command elsewhere is read the same from every spelling
// of the same words (an empty quote pair before each word changes none), and
// spelling out more words never finds more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "permission/bashperm/steering.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// The byte offsets just past each word of `text`, words split at blanks.
std::vector<size_t> WordEnds(std::string_view text) {
  std::vector<size_t> ends;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!Blank(text[i]) && (i + 1 == text.size() || Blank(text[i + 1]))) ends.push_back(i + 1);
  }
  return ends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zedod::permission::bashperm::SteersBeyond;
  if (size == 0) return 0;
  const std::string_view command(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<size_t> ends = WordEnds(command);
  // The same words, each opened by ''.
  std::string quoted;
  for (size_t i = 0; i < command.size(); ++i) {
    if (!Blank(command[i]) && (i == 0 || Blank(command[i - 1]))) quoted += "''";
    quoted += command[i];
  }
  const std::vector<size_t> quoted_ends = WordEnds(quoted);
  if (quoted_ends.size() != ends.size()) std::abort();
  // Spelled out: none, then one word more each time, up to a count from the
  // first byte.
  const size_t most = std::min<size_t>(ends.size(), data[0] % 16);
  bool before = SteersBeyond(command, 0);
  if (SteersBeyond(quoted, 0) != before) std::abort();
  for (size_t k = 0; k < most; ++k) {
    const bool now = SteersBeyond(command, ends[k]);
    if (SteersBeyond(quoted, quoted_ends[k]) != now) std::abort();
    if (now && !before) std::abort();
    before = now;
  }
  return 0;
}
