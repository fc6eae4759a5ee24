#!/usr/bin/env bash
# Layers only look down: no file of a shared package (everything under src/
# but cli/ and the program's main.cpp) may include a header from cli/, the
# local environment above them. Tests and their helpers may use the real
# implementations from above, so they are left out: *_test.cpp and *_test.h,
# headers named test_*.h or *_test_*.h, and the test-only src/testkit/.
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
status=0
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
exit "$status"
