// Channel prompts: parsing the wrapper and its attributes, and the display.
#include "cli/tui/core/channel.h"

#include "base/text.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {
constexpr std::string_view kChannelOpenTag = "<channel ";
constexpr std::string_view kChannelCloseTag = "</channel>";
}  // namespace

// Works through the text from the left: the name is all that stands before the next '=', the value
// what stands between the double quotes after it, and the remainder is trimmed for the next pass.
// Since only '=' ends a name, x b="1" yields the single key "x b".
std::map<std::string, std::string> ParseXMLAttrs(std::string_view text) {
  std::map<std::string, std::string> attrs;
  std::string_view rest = base::TrimSpace(text);
  while (!rest.empty()) {
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view name = base::TrimSpace(rest.substr(0, eq));
    std::string_view value = base::TrimSpace(rest.substr(eq + 1));
    if (!value.starts_with('"')) break;
    value.remove_prefix(1);
    const size_t close = value.find('"');
    if (close == std::string_view::npos) break;
    attrs[std::string(name)] = std::string(value.substr(0, close));
    rest = base::TrimSpace(value.substr(close + 1));
  }
  return attrs;
}

std::optional<ChannelMessage> ParseChannelMessage(std::string_view text) {
  // The opening tag is 9 bytes with its trailing space, so 8 bytes or fewer cannot hold it, and a
  // bare "<channel>" is refused.
  if (text.size() <= 8 || !text.starts_with(kChannelOpenTag)) return std::nullopt;
  // Searched from the end so that content which itself quotes the closing tag is kept whole; text
  // after the last one is dropped.
  const size_t close = text.rfind(kChannelCloseTag);
  if (close == std::string_view::npos) return std::nullopt;
  const size_t gt = text.find('>');
  // A first '>' at or past the closing tag means the opening tag was never ended, so there is no
  // content to cut out.
  if (gt == std::string_view::npos || gt >= close) return std::nullopt;
  ChannelMessage m;
  m.attrs = ParseXMLAttrs(text.substr(kChannelOpenTag.size(), gt - kChannelOpenTag.size()));
  if (auto it = m.attrs.find("source"); it != m.attrs.end()) m.source = it->second;
  m.content = std::string(text.substr(gt + 1, close - gt - 1));
  return m;
}

std::string FormatChannelDisplay(std::string_view text) {
  const std::optional<ChannelMessage> m = ParseChannelMessage(text);
  if (!m) return platform::termui::Sanitize(text);
  std::string prefix;
  if (m->source == "weixin") {
    prefix = "[WeChat] ";
  } else if (!m->source.empty()) {
    prefix = "[" + m->source + "] ";
  }
  // Prefix and content are cleaned together because the source name also comes from the prompt's
  // text.
  return platform::termui::Sanitize(prefix + m->content);
}

}  // namespace zedod::cli::tui::core
