// The files of the prompt library compiled into the program.
//
// Every file under src/prompt/text (one built-in text or template per file,
// named "<name>.md") and under src/prompt/variants ("<scheme>/<name>.md", the
// per-vendor overrides) is embedded byte for byte when the program is built.
// Only the prompt library reads them; the table is constant.
#pragma once

#include <span>
#include <string_view>

namespace zedod::prompt {

struct EmbeddedFile {
  std::string_view path;  // relative to src/prompt, e.g. "text/tool_read.md"
  std::string_view data;  // the file's bytes
};

// All embedded files, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace zedod::prompt
