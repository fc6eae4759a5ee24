// Any path: the form the model is shown holds no control byte and reads back
// as the path, alone and after a folder; and any text read back as a path
// other than itself was exactly what the path is shown as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/shown_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zedod::base::PathFromShown;
  using zedod::base::ShowPath;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Text read back as another path is a folder part both share, then
  // exactly the shown form of the rest.
  const std::string back = PathFromShown(input);
  if (back != input) {
    bool explained = false;
    for (size_t i = 0; i <= input.size() && i <= back.size() && !explained; ++i) {
      // A shown form that is not the path itself opens with a quote.
      if ((i > 0 && input[i - 1] != '/') || i == input.size() || input[i] != '"') continue;
      explained = input.substr(0, i) == std::string_view(back).substr(0, i) &&
                  ShowPath(std::string_view(back).substr(i)) == input.substr(i);
    }
    if (!explained) std::abort();
  }
  // A file name holds no NUL.
  if (input.find('\0') != std::string_view::npos) return 0;
  const std::string shown = ShowPath(input);
  for (const unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (PathFromShown(shown) != input) std::abort();
  if (PathFromShown("/proj/" + shown) != "/proj/" + std::string(input)) std::abort();
  return 0;
}
