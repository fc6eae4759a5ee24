#include "cli/tui/commands/session_text.h"

#include <fstream>
#include <iterator>

#include "base/text.h"

namespace zedod::cli::tui::core {

std::string ExecName() {
  // The first NUL-terminated field of the command line is the path as the
  // program was started.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  const size_t slash = first.find_last_of('/');
  std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
  return base.empty() ? std::string("zedod") : base;
}

std::string CleanSessionTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  bool space_pending = false;
  auto flush_space = [&] {
    if (space_pending && !out.empty() && out.back() != ' ') out += ' ';
    space_pending = false;
  };
  for (size_t i = 0; i < title.size(); ++i) {
    const auto c = static_cast<unsigned char>(title[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      space_pending = true;
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
    if (c == 0xc2 && i + 1 < title.size()) {
      const auto n = static_cast<unsigned char>(title[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    // U+2028 and U+2029: 0xE2 0x80 0xA8 / 0xA9.
    if (c == 0xe2 && i + 2 < title.size() && static_cast<unsigned char>(title[i + 1]) == 0x80) {
      const auto n = static_cast<unsigned char>(title[i + 2]);
      if (n == 0xa8 || n == 0xa9) {
        i += 2;
        space_pending = true;
        continue;
      }
    }
    flush_space();
    out += static_cast<char>(c);
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace zedod::cli::tui::core
