// Any tool-call argument text, streamed in pieces: after every piece, what
// the streaming reader answers (one argument's value, all arguments, the
// questions of a question call) equals the readings of the whole text so far.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/tui/conversation/helpers.h"
#include "cli/tui/conversation/streamed_args.h"
#include "cli/tui/conversation/tool_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace conversation = zedod::cli::tui::conversation;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // At most 64 pieces, of sizes drawn from the first byte.
  const size_t step = std::max<size_t>(text.size() / 64 + 1, data[0] % 7 + 1);
  constexpr std::array<std::string_view, 4> kKeys = {"command", "file_path", "question", "a"};
  conversation::StreamedArgs args;
  for (size_t at = 0, n = 0; at < text.size(); at += step, ++n) {
    args.Append(text.substr(at, step));
    const std::string_view key = kKeys[n % kKeys.size()];
    if (args.Arg(key) != conversation::ExtractArgRaw(args.Text(), key)) std::abort();
    if (args.AllArgs() != conversation::ExtractAllArgs(args.Text())) std::abort();
    if (args.Questions() != conversation::CountQuestions(args.Text())) std::abort();
  }
  return 0;
}
