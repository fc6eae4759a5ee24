// Prompts that arrived through a remote channel (such as WeChat): the
// channel's plain-text wrapper ("<channel source=\"weixin\" ...>text</channel>"),
// its attributes, and the form in which the UI shows such a prompt.
//
// Called by the update loop, the history view and the session pickers when
// they show a prompt; the text sent to the agent stays as it came.
//
// THREAD-SAFETY: pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zedod::cli::tui::core {

struct ChannelMessage {
  std::string source;                        // the "source" attribute; empty when missing
  std::string content;                       // between the opening and the last closing tag
  std::map<std::string, std::string> attrs;  // every attribute of the opening tag
};

// The channel prompt in `text`, or none when it is not one.
std::optional<ChannelMessage> ParseChannelMessage(std::string_view text);
// name="value" pairs separated by white space; values are literal up to the
// next double quote. Reading stops at the first malformed pair; what was
// read before it stays. A later equal name replaces an earlier one.
std::map<std::string, std::string> ParseXMLAttrs(std::string_view text);
// A channel prompt as "[WeChat] content" (source "weixin"), "[source]
// content" or the bare content; any other text unchanged. Control and escape
// characters show in caret form: the content comes from outside.
std::string FormatChannelDisplay(std::string_view text);

}  // namespace zedod::cli::tui::core
