// Test helpers of the conversation blocks: a forced terminal look that is
// put back afterwards, and plain text of a rendering.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/termquery.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation::testing {

// Forces the terminal's background and colour profile for one scope.
class ForcedLook {
 public:
  ForcedLook(platform::termui::ColorProfile profile, bool dark = true)
      : saved_(platform::termui::TerminalInfo()) {
    platform::termui::ForceTerminalInfo({dark, profile});
  }
  ~ForcedLook() { platform::termui::ForceTerminalInfo(saved_); }
  ForcedLook(const ForcedLook&) = delete;
  ForcedLook& operator=(const ForcedLook&) = delete;

 private:
  platform::termui::TermInfo saved_;
};

// The lines of a rendering without escape sequences.
inline std::vector<std::string> PlainLines(std::string_view rendered) {
  return platform::termui::SplitLines(platform::termui::StripAnsi(rendered));
}

}  // namespace zedod::cli::tui::conversation::testing
