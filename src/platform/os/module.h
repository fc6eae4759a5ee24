// Parts of the program that only a few runs need (the PDF reader, the syntax
// highlighter, audio capture, ...) are shared modules, libzedod_<name>.so,
// opened on first use so that no other run pays for loading their libraries.
//
// A module exports one C function returning a table of function pointers
// whose first member is `int version`; the loader compares it with the
// version the caller was built against. No C++ type or exception crosses a
// module's boundary. The module is looked for beside the running program,
// then in the installed layout (<prefix>/lib/zedod beside <prefix>/bin), then
// at its build path when the caller was given one (test and bench programs,
// which run from other folders of the build tree).
//
// Callers: each module's one loader (read_pdf.cpp, highlight.cpp, ...), which
// opens it once and keeps the result for the life of the process. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::platform::os {

struct ModuleSpec {
  std::string_view file;      // "libzedod_pdf.so"
  std::string_view entry;     // the exported function returning the table
  int version = 0;            // the table's expected first member
  std::string_view built_at;  // the build path, or empty
  std::string_view what;      // for errors: "PDF reader"
};

// The places looked at, in order, for a program at `executable` (empty when
// unknown: then only the build path).
std::vector<std::string> ModulePaths(std::string_view executable, const ModuleSpec& spec);

// Opens the first module found and returns its table. Errors: "<file> not
// found (looked at <paths>)", the loader's own message for a file that is no
// loadable module, "<path>: not a matching <what>" for a wrong table. The
// module stays loaded for the life of the process.
base::Result<const void*> OpenModule(const ModuleSpec& spec);

// OpenModule once per table type, on first call; the result, table or error,
// is kept for the life of the process. Each table type has one spec.
template <class Table>
const base::Result<const Table*>& LoadModule(const ModuleSpec& spec) {
  static const base::Result<const Table*> table = [&]() -> base::Result<const Table*> {
    auto opened = OpenModule(spec);
    if (!opened) return base::Fail(opened.error());
    return static_cast<const Table*>(*opened);
  }();
  return table;
}

}  // namespace zedod::platform::os
