// The one way a settings file is changed: EditSettingsFile reads the file as
// a raw JSON object (so keys this program does not model survive), lets the
// caller change it, and writes it back atomically, sorted and indented by two
// spaces with a final newline, all under an advisory lock on the file's
// folder that serialises every read-change-write of that folder's settings
// files across threads and processes (no file is added to the project).
//
// Used by the rule writer (persist.h), the local sandbox section writer
// (sandbox_local.h) and every later writer of settings files (plugins, MCP
// servers). Blocks while another writer holds the folder; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"

namespace zedod::config {

// Changes `object` (the file's top-level object) in place; returns whether
// the file must be written. An error is returned by EditSettingsFile as is.
using SettingsEdit = std::function<base::Result<bool>(base::json::Json& object)>;

struct SettingsEditOptions {
  // A file that cannot be read (other than a missing one), is not valid JSON
  // or does not hold an object: true ends the edit without a change and
  // without an error; false fails with an error naming the file. Either way
  // the file stays as it was.
  bool skip_unusable = false;
  // Failures to serialise or write are returned as "marshal settings: ..."
  // and "write settings: ..." (true) or unchanged (false).
  bool wrap_write_errors = true;
  // A file holding only white space starts as an empty object (true) or
  // counts as not valid JSON (false).
  bool blank_is_empty = false;
};

// A missing file and a file holding `null` start as an empty object. The
// folder is created (0755) when missing; the file is written through the
// file system's atomic writer when it has one (mode 0600), else WriteFile.
base::Status EditSettingsFile(const Env& env, std::string_view path, const SettingsEdit& edit,
                              const SettingsEditOptions& options = {});

// The text a settings file is written as: `edited` with sorted keys, indented
// by two spaces, with a final newline, <, > and & escaped. Every value left
// as it was read from `original_text` (whose parse is `original`) keeps its
// integers exactly as written, however long; other numbers take their
// shortest form.
base::Result<std::string> MarshalSettings(const base::json::Json& edited,
                                          const base::json::Json& original,
                                          std::string_view original_text);

}  // namespace zedod::config
