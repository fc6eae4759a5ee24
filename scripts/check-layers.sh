#!/usr/bin/env bash
# Layers only look down: no file of a shared package (everything under src/
# but cli/ and the program's main.cpp) may include a header from cli/, the
# local environment above them. Tests and their helpers may use the real
# implementations from above, so they are left out: *_test.cpp and *_test.h,
# headers named test_*.h or *_test_*.h, and the test-only src/testkit/.
# Within the terminal UI, the panels, the commands and the plugin manager
# build on the UI core, never the other way: no header under cli/tui/core/
# may include one of theirs (the core's .cpp files may reach them). The
# session assembly (cli/session/) serves both hosts and includes neither.
# Prints each offending line and fails; run by CTest as "layering".
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
hits="$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/' src |
  grep -vE '^src/(cli/|main\.cpp:|testkit/)' |
  grep -vE '^([^:]*/)?([^/:]*_test\.(cpp|h)|test_[^/:]*\.h|[^/:]*_test_[^/:]*\.h):' || true)"
# The tools sit below the permission engine and the agent that call them.
tool_hits="$(grep -rnE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](permission|agent)/' src/tool |
  grep -vE '^([^:]*/)?([^/:]*_test\.(cpp|h)|test_[^/:]*\.h|[^/:]*_test_[^/:]*\.h):' || true)"
# The UI core's headers stay below the panels, commands and plugin manager.
tui_hits=""
if [[ -d src/cli/tui/core ]]; then
  tui_hits="$(grep -rnE --include='*.h' --include='*.hpp' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/tui/(panels|commands|pluginmgr)/' \
    src/cli/tui/core || true)"
fi
# The session's assembly sits below both hosts that call it.
session_hits="$(grep -rnE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/(tui|headless)/' src/cli/session || true)"
status=0
if [[ -n "$session_hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: the session assembly includes a host above it" >&2
  done <<<"$session_hits"
  status=1
fi
if [[ -n "$hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: a shared package includes cli/" >&2
  done <<<"$hits"
  status=1
fi
if [[ -n "$tool_hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: a tool includes a layer above it" >&2
  done <<<"$tool_hits"
  status=1
fi
if [[ -n "$tui_hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: a UI core header includes a panel, command or plugin-manager header" >&2
  done <<<"$tui_hits"
  status=1
fi
exit "$status"
