// Any model text rendered as Markdown: the renderer must not crash (deep
// quotes and lists, wide tables, long lines included), and what it draws may
// hold no escape sequence but SGR and no control character but line feed and
// tab, whatever the text held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/termui/markdown.h"
#include "platform/termui/termquery.h"
#include "platform/termui/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace termui = zedod::platform::termui;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const termui::MarkdownRenderer wrapped(termui::UiMarkdownStyle(), 60);
  static const termui::MarkdownRenderer cell(termui::TableCellMarkdownStyle(), 0);
  const termui::TermInfo info{.dark_background = size % 2 == 0,
                              .profile = termui::ColorProfile::kTrueColor};
  for (const termui::MarkdownRenderer* r : {&wrapped, &cell}) {
    auto out = r->RenderFor(info, text);
    if (!out) std::abort();
    if (termui::SanitizeKeepSgr(*out) != *out) std::abort();
  }
  return 0;
}
