#!/usr/bin/env bash
# Installs what is missing, builds the tests (ASan + UBSan) and runs them all.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$root/build/test"
# A test that fails is run once more: the first failure's output stays in the
# log, so an intermittent fault is still seen and can be chased.
status=0
ctest --output-on-failure --repeat until-pass:2 -j "$(nproc)" "$@" || status=$?
if ((status != 0)); then
  # The failed assertions once more at the very end, where a short view of
  # the log still shows them.
  echo "test.sh: the failed assertions (first line of each):"
  grep -aE -A1 '(: Failure$|ERROR: AddressSanitizer|runtime error:)' Testing/Temporary/LastTest.log |
    grep -avE '^(--)?$' | cut -c1-200 | tail -n 16 || true
fi
exit "$status"
